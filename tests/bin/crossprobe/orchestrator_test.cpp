// The orchestrator's failure paths, run as the real executable.
#include "bin/crossprobe/process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace crossprobe::testing {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// With no file space at all the host dies on its first line, before it can
// write its ready file; the orchestrator reports the host's end and leaves
// nothing running. The endpoint is shown exactly as given.
TEST(Orchestrator, FailsWhenTheHostEndsBeforeItsReadyFile) {
  Scratch scratch;
  const std::string endpoint = "http://127.0.0.1:9/ ";
  Outcome o = run("/usr/bin/prlimit",
                  {"prlimit", "--fsize=0", "--core=0", exe(), "--endpoint", endpoint},
                  scratch.env(), 30s);
  EXPECT_TRUE(o.exit.exited);
  EXPECT_EQ(o.exit.code, 1);
  EXPECT_EQ(o.out, "server=" + endpoint + "\n");
  EXPECT_EQ(o.err, "Error: \"Host 提前退出: signal: 25 (SIGXFSZ)\"\n");
  EXPECT_TRUE(exists(scratch.log_dir() + "/crossprobe-one-time-host.log"));
  EXPECT_FALSE(exists(scratch.log_dir() + "/crossprobe-one-time-controller.log"));
  EXPECT_TRUE(wait_until_no_process_with(scratch.log_dir_entry(), 5s));
}

}  // namespace
}  // namespace crossprobe::testing
