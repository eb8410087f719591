// Child processes of the orchestrator: started from an argument vector (no
// shell ever sees the arguments), with redirected standard streams, and always
// reaped: a handle that goes away with its child still running kills it and
// waits for it, so no way out of the orchestrator leaves a child behind. A
// child also asks the kernel to kill it when the orchestrator dies, and a stop
// signal to the orchestrator kills and reaps every child before the
// orchestrator ends by that signal.
#pragma once

#include "protocol/error.hpp"

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace crossprobe::driver {

// How a child ended, as the wait reported it.
struct ExitStatus {
  int raw = 0;  // the wait status
  bool success() const;
};

// "exit status: 0", "signal: 9 (SIGKILL)", with " (core dumped)" when a core
// file was written, and the texts for stopped and continued children.
std::string exit_status_text(const ExitStatus& status);

// Where a standard stream of the child goes; -1 keeps the orchestrator's own.
struct ChildStreams {
  int out = -1;
  int err = -1;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  // Runs in the orchestrator once the child's process id is known and before
  // the child's program starts; a failure kills the child and fails the start.
  using BeforeProgram = std::function<Result<void, IoError>(pid_t)>;

  // Starts `program` with `args` (argument 0 included). The descriptors in
  // `streams` become the child's standard output and error; everything else
  // the orchestrator holds is closed in the child.
  static Result<ChildProcess, IoError> start(const std::string& program,
                                             const std::vector<std::string>& args,
                                             ChildStreams streams,
                                             const BeforeProgram& before_program = {});

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }

  // The exit status if the child has ended, without waiting.
  Result<std::optional<ExitStatus>, IoError> try_wait();
  // Waits for the child to end.
  Result<ExitStatus, IoError> wait();
  // Forced kill and wait, for a child that is no longer wanted. A child that
  // has already been waited for is left alone.
  void kill_and_reap();

 private:
  // Looks at (or waits for) the child's end; an ended child is reaped.
  Result<std::optional<ExitStatus>, IoError> collect(bool block);

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

// On SIGINT, SIGTERM and SIGHUP: kill and reap every child still running,
// then end this process by the same signal. Installed once by the
// orchestrator; the signals must reach only the thread that starts children.
void stop_children_on_signals();
// Those three signals, for the threads that must not take them.
sigset_t stop_signal_set();

// The path of the running program.
Result<std::string, IoError> own_executable_path();

}  // namespace crossprobe::driver
