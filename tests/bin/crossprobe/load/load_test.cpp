// The whole run, again and again, on a machine whose cores are kept busy.
#include "bin/crossprobe/process.hpp"

#include <gtest/gtest.h>

#include <sys/prctl.h>

namespace crossprobe::testing {
namespace {

// One spinning process per core, each ending by itself after `limit` and
// with this process at the latest.
class BusyCores {
 public:
  explicit BusyCores(Clock::duration limit) {
    long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (cores < 1) cores = 1;
    for (long i = 0; i < cores; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        auto end = Clock::now() + limit;
        volatile unsigned long spin = 0;
        while (Clock::now() < end) {
          for (int k = 0; k < 100000; ++k) spin = spin + 1;
        }
        ::_exit(0);
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyCores() {
    for (pid_t p : pids_) ::kill(p, SIGKILL);
    for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
  }
  std::size_t count() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

TEST(WholeRunUnderLoad, PassesTwentyTimesInARow) {
  Scratch scratch;
  BusyCores load(10min);
  ASSERT_GT(load.count(), 0u);
  for (int run_index = 1; run_index <= 20; ++run_index) {
    Outcome o = run(exe(), {exe()}, scratch.env(), 120s);
    ASSERT_TRUE(o.exit.exited && o.exit.code == 0)
        << "run " << run_index << ": status " << o.exit.code << " signal " << o.exit.signal << "\n"
        << o.out << o.err << folder_dump(scratch.log_dir());
    std::vector<std::string> lines = lines_of(o.out);
    ASSERT_EQ(lines.size(), 5u) << "run " << run_index << "\n" << o.out;
    EXPECT_EQ(lines.back(), "ALL_PASS logs=" + scratch.log_dir());
    ASSERT_TRUE(wait_until_no_process_with(scratch.log_dir_entry(), 2s)) << "run " << run_index;
  }
}

}  // namespace
}  // namespace crossprobe::testing
