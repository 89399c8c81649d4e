#include "vx/base/secret_bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>

namespace vx {
namespace {

static_assert(!std::is_copy_constructible_v<SecretBytes>, "key material is never copied implicitly");

TEST(SecretBytes, MoveLeavesTheSourceEmptyAndKeepsTheBytes) {
  SecretBytes key(Bytes{1, 2, 3});
  SecretBytes moved = std::move(key);
  EXPECT_TRUE(key.empty());  // NOLINT(bugprone-use-after-move): that is the point
  EXPECT_EQ(Bytes(moved.view().begin(), moved.view().end()), (Bytes{1, 2, 3}));
}

TEST(SecretBytes, TakeWipesTheSourceVector) {
  Bytes plain{9, 9, 9, 9};
  const std::uint8_t* storage = plain.data();
  SecretBytes key = SecretBytes::take(plain);
  EXPECT_EQ(key.size(), 4u);
  EXPECT_TRUE(plain.empty());
  // The source keeps its capacity; what it held there is now zeros.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(storage[i], 0) << i;
}

TEST(SecretBytes, WipeClearsTheWholeCapacity) {
  Bytes buffer{7, 7, 7, 7, 7, 7};
  buffer.resize(2);
  const std::uint8_t* storage = buffer.data();
  wipe(buffer);
  EXPECT_EQ(buffer.size(), 2u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(storage[i], 0) << i;
}

TEST(SecretBytes, CloneIsIndependent) {
  SecretBytes key(Bytes{5, 6});
  SecretBytes copy = key.clone();
  key.clear();
  EXPECT_TRUE(key.empty());
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy[1], 6);
}

// The kernel's flags for the mapping that holds `address` ("rd wr mr mw me dd ..."), from
// /proc/self/smaps; empty when no mapping holds it.
std::string mapping_flags(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t from = 0;
    std::uintptr_t to = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> from >> dash >> to && dash == '-') {
      inside = from <= at && at < to;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line.substr(8);
    }
  }
  return {};
}

TEST(SecretBytes, KeyMaterialIsLeftOutOfCoreDumps) {
  if (!kSecretsOnOwnPages) GTEST_SKIP() << "under AddressSanitizer key material is ordinary heap memory";
  const SecretBytes key(Bytes(32, 0x5A));
  const std::string flags = mapping_flags(key.data());
  ASSERT_FALSE(flags.empty()) << "no mapping found for the key's bytes";
  EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
  // Plain bytes are not: the check tells the two apart.
  const Bytes plain(32, 0x5A);
  EXPECT_EQ(mapping_flags(plain.data()).find(" dd"), std::string::npos);
}

}  // namespace
}  // namespace vx
