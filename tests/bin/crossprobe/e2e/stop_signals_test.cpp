// The orchestrator stopped by a signal at several moments of a run: a stop
// signal ends it by that signal after it has stopped and reaped its
// children, and a kill leaves its children to the kernel, which ends them.
// Either way no process of the run is left. The test process takes in every
// orphan of the run, so a child that the orchestrator stopped but did not
// reap, or that it left running, is seen here.
#include "bin/crossprobe/process.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace crossprobe::testing {
namespace {

// Waits (bounded) until the text appears in the file.
bool wait_for_text(const std::string& path, const std::string& text, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (read_file(path).find(text) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

struct Moment {
  const char* name;
  bool silent_server;  // the run goes to a server that never answers, so its waits are long
  // What must have happened before the signal, in the scratch log folder.
  std::function<bool(const Scratch&, Child&)> reached;
};

const Moment kMoments[] = {
    // The server child is up and the first host is being started.
    {"server_started", false,
     [](const Scratch&, Child& run) {
       auto line = run.read_line(10s);
       return line && line->starts_with("server=");
     }},
    // The first host has announced itself.
    {"first_host_announced", false,
     [](const Scratch& s, Child&) {
       return wait_for_text(s.log_dir() + "/crossprobe-one-time-host.log", "HOST_READY", 10s);
     }},
    // The second mode's controller is under way, the server child serving.
    {"second_controller_running", false,
     [](const Scratch& s, Child&) {
       return wait_for_text(s.log_dir() + "/crossprobe-permanent-controller.log", "stage=controller_resolve_start",
                            20s);
     }},
    // The host waits at the server; the orchestrator pauses before the controller.
    {"pause_before_controller", true,
     [](const Scratch& s, Child&) {
       return wait_for_text(s.log_dir() + "/crossprobe-one-time-host.log", "HOST_READY", 10s);
     }},
    // Host and controller both wait at the server; the orchestrator waits for the host.
    {"waiting_for_children", true,
     [](const Scratch& s, Child&) {
       return wait_for_text(s.log_dir() + "/crossprobe-one-time-controller.log", "stage=controller_resolve_start",
                            10s);
     }},
};

struct StopCase {
  std::string name;
  int signal;
  const Moment* moment;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

std::vector<StopCase> stop_cases() {
  std::vector<StopCase> out;
  for (const Moment& m : kMoments) {
    for (auto [sig, name] : {std::pair{SIGTERM, "term"}, std::pair{SIGINT, "int"}, std::pair{SIGKILL, "kill"}}) {
      out.push_back({std::string(name) + "_at_" + m.name, sig, &m});
    }
  }
  out.push_back({"hup_at_waiting_for_children", SIGHUP, &kMoments[4]});
  return out;
}

class StoppedOrchestrator : public ::testing::TestWithParam<StopCase> {};

TEST_P(StoppedOrchestrator, LeavesNoProcessOfTheRun) {
  const StopCase& c = GetParam();
  LeftoverChildren leftovers;
  Scratch scratch;
  std::optional<SilentListener> silent;
  std::vector<std::string> argv{exe()};
  if (c.moment->silent_server) {
    silent.emplace();
    argv.insert(argv.end(), {"--endpoint", silent->url()});
  }
  Child run = Child::spawn(exe(), argv, scratch.env());
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(c.moment->reached(scratch, run)) << "the moment never came\n" << folder_dump(scratch.log_dir());
  ASSERT_TRUE(run.running()) << "the run ended before the signal";
  // Some child of the run is alive at the moment of the signal.
  EXPECT_GT(processes_with_env_entry(scratch.log_dir_entry()).size(), 1u);

  run.kill(c.signal);
  Outcome o = run.finish(10s);
  EXPECT_FALSE(o.exit.timed_out);
  EXPECT_FALSE(o.exit.exited) << "status " << o.exit.code;
  EXPECT_EQ(o.exit.signal, c.signal) << "the orchestrator must end by the signal it got";
  if (c.signal == SIGKILL) {
    // Its children come to this process, and the kernel ends them.
    EXPECT_TRUE(wait_until_no_process_with(scratch.log_dir_entry(), 20s))
        << processes_with_env_entry(scratch.log_dir_entry()).size() << " processes left";
    (void)leftovers.take();
  } else {
    // Every child was reaped before the orchestrator ended.
    EXPECT_EQ(leftovers.take(), std::vector<std::string>{});
    EXPECT_TRUE(processes_with_env_entry(scratch.log_dir_entry()).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Moments, StoppedOrchestrator, ::testing::ValuesIn(stop_cases()),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

}  // namespace
}  // namespace crossprobe::testing
