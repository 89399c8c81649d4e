#include "vx/base/secret_bytes.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vx
