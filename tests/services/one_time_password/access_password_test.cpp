/*
 * Checks how a password and a context string become a 32-byte secret, and which error comes back
 * when the password is refused. A table of passwords covers the acceptance rules. Further tests
 * compare secrets across contexts and against a direct libsodium computation, which pins the salt
 * and cost settings. The last test fixes the wording of the errors and whether they expose an
 * underlying cause.
 */
#include "services/one_time_password/access_password.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <string>

namespace crossprobe {
namespace {

// Here n counts copies of unit, not bytes: repeat(cjk, 8) is 8 characters but 24 bytes, which lets
// the table tell the two measures apart.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

std::string cat(std::string a, std::string_view b, std::string_view c = {}) {
  a.append(b);
  a.append(c);
  return a;
}

using E = AccessPasswordError;

// The rules are checked before the (costly) derivation, so a refused
// password costs nothing; an accepted one derives 32 bytes.
TEST(AccessPassword, RulesBeforeDerivation) {
  const std::string cjk = "密";  // 3 bytes, one character
  // Some rows isolate one rule. The all-blank password has 10 characters, so its length cannot be
  // the reason for refusal. The hyphenated row is 30 characters long but holds 26 symbols once its
  // hyphens are dropped, and is still refused as a one-time password. Swapping the last of 26 A's
  // for a B, or putting in an I, O, 0 or 1, makes the same length acceptable.
  struct Case {
    std::string name;
    std::string password;
    std::optional<E::Code> error;  // none: accepted
  } cases[] = {
      {"leading blank", " abcdefgh", E::SurroundingWhitespace},
      {"trailing tab", "abcdefgh\t", E::SurroundingWhitespace},
      {"trailing line feed", "abcdefgh\n", E::SurroundingWhitespace},
      {"leading ideographic space", "\u3000abcdefgh", E::SurroundingWhitespace},
      {"trailing no-break space", "abcdefgh\u00a0", E::SurroundingWhitespace},
      {"all blank", "          ", E::SurroundingWhitespace},
      {"inner blank", "abcd efgh", std::nullopt},
      {"empty", "", E::InvalidLength},
      {"7 characters", "abcdefg", E::InvalidLength},
      {"8 characters", "abcdefgh", std::nullopt},
      {"64 characters", repeat("x", 64), std::nullopt},
      {"65 characters", repeat("x", 65), E::InvalidLength},
      {"7 CJK characters (21 bytes)", repeat(cjk, 7), E::InvalidLength},
      {"8 CJK characters (24 bytes)", repeat(cjk, 8), std::nullopt},
      {"64 CJK characters (192 bytes)", repeat(cjk, 64), std::nullopt},
      {"65 CJK characters", repeat(cjk, 65), E::InvalidLength},
      {"26 upper-case A", repeat("A", 26), E::OneTimePasswordFormat},
      {"26 lower-case a", repeat("a", 26), E::OneTimePasswordFormat},
      {"grouped with hyphens", "AAAAA-AAAAA-AAAAA-AAAAA-AAAAAA", E::OneTimePasswordFormat},
      {"mixed code symbols", "ABCDEFGHJKLMNPQRSTUVWXYZ26", E::OneTimePasswordFormat},
      {"last two bits set", cat(repeat("A", 25), "B"), std::nullopt},
      {"holds an I", cat(repeat("A", 25), "I"), std::nullopt},
      {"holds an O", cat("O", repeat("A", 25)), std::nullopt},
      {"holds a 0", cat(repeat("A", 12), "0", repeat("A", 13)), std::nullopt},
      {"holds a 1", cat(repeat("A", 12), "1", repeat("A", 13)), std::nullopt},
      {"27 symbols", repeat("A", 27), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = derive_access_password_secret(c.password, "ed25519-sha256:host");
    if (c.error) {
      // ASSERT rather than EXPECT, because the next line reads error(), which is meaningful only
      // on a failed result.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().code, *c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().debug();
      EXPECT_EQ(r->size(), 32u) << c.name;
    }
  }
}

TEST(AccessPassword, LengthErrorNamesItsBounds) {
  auto r = derive_access_password_secret("short", "ctx");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), E::invalid_length(8, 64));
  EXPECT_EQ(r.error().debug(), "InvalidLength { minimum: 8, maximum: 64 }");
  EXPECT_EQ(r.error().display(), "长期密码长度必须为 8 到 64 个字符");
}

TEST(AccessPassword, DerivationIsDeterministicAndSaltedByContext) {
  const std::string password = "correct-horse-battery";
  auto a = derive_access_password_secret(password, "ed25519-sha256:host-one").value();
  auto b = derive_access_password_secret(password, "ed25519-sha256:host-one").value();
  auto c = derive_access_password_secret(password, "ed25519-sha256:host-two").value();
  // An empty context is accepted and still gives a secret of its own, different from that of a
  // named host.
  auto empty = derive_access_password_secret(password, "").value();
  EXPECT_TRUE(a.equals(b.span()));
  EXPECT_FALSE(a.equals(c.span()));
  EXPECT_FALSE(a.equals(empty.span()));
}

// The fixed parameters, recomputed here with the library's raw Argon2id call:
// the salt is the first 16 bytes of SHA-256(prefix || context).
TEST(AccessPassword, UsesTheFixedArgon2idParameters) {
  const std::string password = "pa55word-for-tests";
  const std::string context = "ed25519-sha256:ctx";
  std::string salted = cat(std::string(kAccessPasswordSaltPrefix), context);
  unsigned char digest[32];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(salted.data()), salted.size());
  unsigned char expected[32];
  // The raw call reads only crypto_pwhash_SALTBYTES (16) bytes from digest, so passing the whole
  // hash uses its first half. The cost is 2 passes, and the memory limit is given in bytes: 19456
  // * 1024 = 19922944. Changing any of these values changes the secret derived from the same
  // password.
  ASSERT_EQ(crypto_pwhash_argon2id(expected, 32, password.data(), password.size(), digest, 2, 19456 * 1024,
                                   crypto_pwhash_argon2id_ALG_ARGON2ID13),
            0);
  auto derived = derive_access_password_secret(password, context).value();
  EXPECT_TRUE(derived.equals(std::span<const std::uint8_t>(expected, 32)));
}

TEST(AccessPassword, ErrorForms) {
  EXPECT_EQ(E(E::SurroundingWhitespace).display(), "长期密码首尾不能包含空格");
  EXPECT_EQ(E(E::OneTimePasswordFormat).display(), "长期密码不能使用临时验证码的格式");
  E derivation = E::derivation("out of memory");
  EXPECT_EQ(derivation.debug(), "Derivation(\"out of memory\")");
  EXPECT_EQ(derivation.display(), "长期密码派生失败: out of memory");
  EXPECT_EQ(derivation.source(), nullptr);
  E protection = E::protection(SecretProtectionError::Unavailable);
  // Must stop the test on null, since the next line dereferences source().
  ASSERT_NE(protection.source(), nullptr);
  // Built from the cause's own text, so rewording SecretProtectionError does not break this check.
  EXPECT_EQ(protection.display(), cat("长期密码系统保护失败: ", protection.source()->display()));
}

}  // namespace
}  // namespace crossprobe
