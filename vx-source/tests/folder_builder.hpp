// Hand-made container and certs folders for the source tests: small valid-looking files
// that each test breaks in one way.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vx/base/bytes.hpp"
#include "vx/base/hex.hpp"
#include "vx/fixtures/temp_dir.hpp"
#include "vx/source/container_folder.hpp"

namespace vx::source::testing {

inline constexpr const char* kSpid = "00112233445566778899aabbccddeeff00112233";
inline constexpr const char* kIrkHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
inline constexpr const char* kIrkText = "oKGio6SlpqeoqaqrrK2urw==\n";  // kIrkHex in Base64

inline Bytes bytes(std::string_view hex_text) {
  auto decoded = hex::decode(hex_text);
  EXPECT_TRUE(decoded.has_value()) << hex_text;
  return decoded.value_or(Bytes{});
}

// A scalar of 20 21 .. 3f behind a 04 20 pair, inside a SEQUENCE long enough for the scan.
inline Bytes fake_private_key() {
  Bytes der = bytes(
      "3027"
      "020101"
      "0420");
  for (std::uint8_t i = 0; i < 32; ++i) der.push_back(static_cast<std::uint8_t>(0x20 + i));
  der.push_back(0x00);
  der.push_back(0x00);
  return der;
}
inline std::string fake_scalar_hex() { return hex::encode(ByteView(fake_private_key()).subspan(7, 32)); }

inline Bytes fake_cert(std::uint8_t fill) { return {0x30, 0x03, fill, fill, fill}; }

inline void write_file(const std::filesystem::path& path, ByteView content) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << path;
}
inline void write_file(const std::filesystem::path& path, std::string_view text) {
  write_file(path, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

class FolderTest : public ::testing::Test {
 protected:
  fixtures::TempDir temp{"vx-source-test"};
  CertBundle certs{fake_cert(0x0C), fake_cert(0x0D)};

  // "{temp}/{name}" holding the three files of a good container.
  std::filesystem::path good_container(const std::string& name = std::string("0000000042-") + kSpid) {
    const auto folder = temp.path() / name;
    std::filesystem::create_directories(folder);
    write_file(folder / kIrkFile, std::string_view(kIrkText));
    write_file(folder / kPrivateKeyFile, fake_private_key());
    write_file(folder / kDeviceCertFile, fake_cert(0x0E));
    return folder;
  }
};

}  // namespace vx::source::testing
