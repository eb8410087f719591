#include "bin/crossprobe/child_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace crossprobe::driver {

bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

namespace {
std::string signal_text(int sig) {
  std::string out = std::to_string(sig);
  if (const char* abbrev = ::sigabbrev_np(sig)) {
    out += " (SIG";
    out += abbrev;
    out += ')';
  }
  return out;
}
}  // namespace

std::string exit_status_text(const ExitStatus& status) {
  int s = status.raw;
  if (WIFEXITED(s)) return "exit status: " + std::to_string(WEXITSTATUS(s));
  if (WIFSIGNALED(s)) {
    std::string out = "signal: " + signal_text(WTERMSIG(s));
    if (WCOREDUMP(s)) out += " (core dumped)";
    return out;
  }
  if (WIFSTOPPED(s)) return "stopped (not terminated) by signal: " + signal_text(WSTOPSIG(s));
  if (WIFCONTINUED(s)) return "continued (WIFCONTINUED)";
  return "unrecognised wait status: " + std::to_string(s);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

Result<ChildProcess, IoError> ChildProcess::start(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  ChildStreams streams) {
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return IoError(rc, "start child");
  if (streams.out >= 0) posix_spawn_file_actions_adddup2(&actions, streams.out, STDOUT_FILENO);
  if (streams.err >= 0) posix_spawn_file_actions_adddup2(&actions, streams.err, STDERR_FILENO);

  // The child starts with default signal actions, the broken-pipe signal
  // included; the program sets its own again.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return IoError(rc, "start child " + program);
  ChildProcess child;
  child.pid_ = pid;
  return child;
}

Result<std::optional<ExitStatus>, IoError> ChildProcess::try_wait() {
  if (status_) return status_;
  for (;;) {
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = ExitStatus{raw};
      return status_;
    }
    if (r == 0) return std::optional<ExitStatus>{};
    if (errno == EINTR) continue;
    return IoError::last("check child " + std::to_string(pid_));
  }
}

Result<ExitStatus, IoError> ChildProcess::wait() {
  if (status_) return *status_;
  for (;;) {
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, 0);
    if (r == pid_) {
      status_ = ExitStatus{raw};
      return *status_;
    }
    if (r < 0 && errno == EINTR) continue;
    return IoError::last("wait for child " + std::to_string(pid_));
  }
}

void ChildProcess::kill_and_reap() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  for (;;) {
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, 0);
    if (r == pid_) {
      status_ = ExitStatus{raw};
      return;
    }
    if (r < 0 && errno == EINTR) continue;
    return;  // not our child any more: nothing left to reap
  }
}

Result<std::string, IoError> own_executable_path() {
  std::string path(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return IoError::last("find own executable");
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace crossprobe::driver
