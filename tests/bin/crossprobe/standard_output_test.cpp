// Progress lines on a redirected standard output: they reach the reader at
// once, and a reader that has gone away fails the role instead of killing it.
#include "bin/crossprobe/process.hpp"

#include <gtest/gtest.h>

namespace crossprobe::testing {
namespace {

struct ClosedPipeCase {
  const char* name;
  std::vector<std::string> args;
};

class ClosedStandardOutput : public ::testing::TestWithParam<ClosedPipeCase> {};

// A role whose first line meets a pipe without a reader ends with status 1
// and the write error, not with the broken-pipe signal.
TEST_P(ClosedStandardOutput, EndsTheRoleWithStatusOne) {
  Scratch scratch;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  std::vector<std::string> argv{exe()};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  Child c = Child::spawn(exe(), argv, scratch.env(), Stream::from_fd(p[1]), Stream::pipe());
  ::close(p[1]);
  ASSERT_TRUE(c.started());
  Outcome o = c.finish(30s);
  EXPECT_TRUE(o.exit.exited) << "ended by signal " << o.exit.signal;
  EXPECT_EQ(o.exit.code, 1);
  EXPECT_EQ(o.err.rfind("Error: Os { code: 32, message: \"Broken pipe\"", 0), 0u) << o.err;
}

INSTANTIATE_TEST_SUITE_P(
    Roles, ClosedStandardOutput,
    ::testing::Values(ClosedPipeCase{"controller",
                                     {"--role", "controller", "--endpoint", "http://127.0.0.1:9",
                                      "--device-code", "123456789", "--mode", "one-time"}}),
    [](const ::testing::TestParamInfo<ClosedPipeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace crossprobe::testing
