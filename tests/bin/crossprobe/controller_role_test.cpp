// The controller refuses a device code that is not nine digits before it
// sends anything.
#include "bin/crossprobe/process.hpp"

#include <gtest/gtest.h>

namespace crossprobe::testing {
namespace {

// Each case runs the real controller against a listening endpoint and checks that a malformed code
// ends it by exit status, exact output and an untouched listener.
struct CodeCase {
  // Also becomes the test's name suffix, so it must be unique and hold only ASCII letters, digits
  // or underscores.
  const char* name;
  std::string code;
};

// Without this, GoogleTest would print a failing case as raw bytes.
void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }

class RefusedDeviceCode : public ::testing::TestWithParam<CodeCase> {};

TEST_P(RefusedDeviceCode, FailsBeforeAnyRequest) {
  Scratch scratch;
  SilentListener server;
  Outcome o = run(exe(),
                  {exe(), "--role", "controller", "--endpoint", server.url(), "--device-code", GetParam().code,
                   "--mode", "one-time"},
                  scratch.env(), 30s);
  EXPECT_TRUE(o.exit.exited);
  EXPECT_EQ(o.exit.code, 1);
  // The stage line precedes the code check, so it appears even for a refused code.
  EXPECT_EQ(o.out, "stage=controller_resolve_start\n");
  EXPECT_EQ(o.err, "Error: InvalidDeviceCode\n");
  // The error text alone would not rule out a connection made before the refusal.
  EXPECT_FALSE(server.connection_waiting());
}

INSTANTIATE_TEST_SUITE_P(
    Codes, RefusedDeviceCode,
    ::testing::Values(CodeCase{"eight_digits", "12345678"}, CodeCase{"ten_digits", "1234567890"},
                      CodeCase{"letter", "12345678x"}, CodeCase{"empty", ""},
                      CodeCase{"underscore_separator", "123_456_789"},
                      CodeCase{"full_width_digits", "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95"
                                                    "\xef\xbc\x96\xef\xbc\x97\xef\xbc\x98\xef\xbc\x99"}),
    [](const ::testing::TestParamInfo<CodeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace crossprobe::testing
