// A test suite's folder with a test PKI made once for the whole suite (making one takes a
// while): `class CliStation : public SuitePki<CliStation>` with
// `static constexpr const char* kFolderName = "vx-cli";`.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <vx/fixtures/temp_dir.hpp>
#include <vx/fixtures/test_pki.hpp>

namespace vx::cli::testing {

template <class Suite>
class SuitePki : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fixtures::TempDir(Suite::kFolderName);
    auto pki = fixtures::make_certs_folder(dir_->path() / "certs");
    ASSERT_TRUE(pki.has_value()) << pki.error();
    pki_ = new fixtures::TestPki(std::move(*pki));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
    pki_ = nullptr;
    dir_ = nullptr;
  }
  static std::string certs() { return pki_->certs_dir.string(); }

  static inline fixtures::TempDir* dir_ = nullptr;
  static inline fixtures::TestPki* pki_ = nullptr;
};

}  // namespace vx::cli::testing
