/*
 * Checks that moving a SecretString clears the source's own storage, by construction and by
 * assignment, and that SecretBytes equality depends on both content and length.
 */
#include "protocol/secret.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace crossprobe {
namespace {

bool all_zero(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

TEST(SecretString, MovedFromShortTextLeavesNoBytesBehind) {
  SecretString a("short-secret");  // fits the object's own buffer
  SecretString b(std::move(a));
  EXPECT_EQ(b, "short-secret");
  EXPECT_TRUE(a.empty());
  // Scans the capacity, not the size: the size is zero after the move, so a scan by size would
  // look at no byte and pass.
  EXPECT_TRUE(all_zero(a.str().data(), a.str().capacity()));

  SecretString c("other");
  SecretString d("tiny-key");
  c = std::move(d);
  EXPECT_EQ(c, "tiny-key");
  EXPECT_TRUE(all_zero(d.str().data(), d.str().capacity()));
}

TEST(SecretBytes, EqualsComparesContentAndLength) {
  SecretBytes a = SecretBytes::from_text("abc");
  EXPECT_TRUE(a.equals(SecretBytes::from_text("abc").span()));
  EXPECT_FALSE(a.equals(SecretBytes::from_text("abd").span()));
  EXPECT_FALSE(a.equals(SecretBytes::from_text("ab").span()));
  EXPECT_TRUE(SecretBytes().equals(SecretBytes().span()));
}

}  // namespace
}  // namespace crossprobe
