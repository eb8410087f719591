#include "bin/crossprobe/child_process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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

namespace {

// The children still running, for the stop-signal handler. A child is entered
// while every signal is blocked, and left out again only once it has ended
// and before it is reaped, so the handler never signals a process id that
// the system may already have given to someone else.
constexpr std::size_t kChildSlots = 16;
std::atomic<pid_t> running_children[kChildSlots];
static_assert(std::atomic<pid_t>::is_always_lock_free);

void remember_child(pid_t pid) {
  for (auto& slot : running_children) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
  // More children than slots never happens; the kernel still ends this one
  // with the orchestrator.
}

void forget_child(pid_t pid) {
  for (auto& slot : running_children) {
    pid_t held = pid;
    if (slot.compare_exchange_strong(held, 0)) return;
  }
}

extern "C" void stop_children_and_end(int sig) {
  for (auto& slot : running_children) {
    if (pid_t pid = slot.load(); pid > 0) ::kill(pid, SIGKILL);
  }
  for (auto& slot : running_children) {
    if (pid_t pid = slot.load(); pid > 0) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  // End by the same signal, so whoever sent it sees it as the cause: the
  // signal is blocked while its handler runs, and is taken with its default
  // action as soon as it is unblocked.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + sig);
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// A descriptor of the orchestrator as a standard stream of the child: kept
// open across the program's start.
int put_on(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0);
  return ::dup2(fd, target) == target ? 0 : -1;
}

// Between fork and the program's start only async-signal-safe calls: the
// orchestrator has threads, and one of them may have held a lock at the fork.
[[noreturn]] void become_child(pid_t parent, const char* program, char* const* argv,
                               ChildStreams streams, int go, int report) {
  auto fail = [report](int error) {
    while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };
  // The kernel kills this child when the orchestrator's thread that started
  // it ends. An orchestrator that died before the request was made is seen
  // by the parent having changed.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != parent) ::_exit(127);

  // Default actions for what the orchestrator catches or ignores; the
  // program sets its own again.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : kStopSignals) ::sigaction(sig, &dfl, nullptr);
  ::sigaction(SIGPIPE, &dfl, nullptr);
  if (streams.out >= 0 && put_on(streams.out, STDOUT_FILENO) != 0) fail(errno);
  if (streams.err >= 0 && put_on(streams.err, STDERR_FILENO) != 0) fail(errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Held until the orchestrator has done its work for this process id.
  char byte = 0;
  ssize_t n;
  while ((n = ::read(go, &byte, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1) ::_exit(127);
  ::execve(program, argv, environ);
  fail(errno);
  ::_exit(127);
}

}  // namespace

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  return set;
}

void stop_children_on_signals() {
  struct sigaction action {};
  action.sa_handler = stop_children_and_end;
  action.sa_mask = stop_signal_set();
  for (int sig : kStopSignals) ::sigaction(sig, &action, nullptr);
}

Result<ChildProcess, IoError> ChildProcess::start(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  ChildStreams streams,
                                                  const BeforeProgram& before_program) {
  const std::string context = "start child " + program;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // `go` holds the child before its program starts; `report` carries the
  // error of a start that failed, and reaches its end once the program runs.
  int go[2];
  int report[2];
  if (::pipe2(go, O_CLOEXEC) != 0) return IoError::last(context);
  if (::pipe2(report, O_CLOEXEC) != 0) {
    IoError e = IoError::last(context);
    ::close(go[0]);
    ::close(go[1]);
    return e;
  }

  const pid_t parent = ::getpid();
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) become_child(parent, program.c_str(), argv.data(), streams, go[0], report[1]);
  const int fork_error = errno;
  if (pid > 0) remember_child(pid);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(go[0]);
  ::close(report[1]);
  if (pid < 0) {
    ::close(go[1]);
    ::close(report[0]);
    return IoError(fork_error, context);
  }

  // From here every way out kills and reaps the child.
  ChildProcess child;
  child.pid_ = pid;
  if (before_program) {
    if (auto done = before_program(pid); !done) {
      ::close(go[1]);
      ::close(report[0]);
      return done.error();
    }
  }
  const char byte = 1;
  while (::write(go[1], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(go[1]);

  int child_error = 0;
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::read(report[0], reinterpret_cast<char*>(&child_error) + got, sizeof child_error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof child_error) break;
  }
  ::close(report[0]);
  if (got == sizeof child_error) {
    (void)child.wait();
    return IoError(child_error, context);
  }
  return child;
}

Result<std::optional<ExitStatus>, IoError> ChildProcess::collect(bool block) {
  if (status_) return status_;
  // The child is left unreaped while it is looked at, so its process id
  // stays its own until it has been forgotten.
  siginfo_t info{};
  const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, flags) != 0) {
    if (errno != EINTR) return IoError::last((block ? "wait for child " : "check child ") + std::to_string(pid_));
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  // A stop signal taken between forgetting the child and reaping it would
  // end this process with the child neither waited for by the handler nor
  // reaped here: the signal waits until the child is reaped. The child has
  // ended, so the reap does not block.
  const sigset_t stops = stop_signal_set();
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &stops, &old);
  forget_child(pid_);
  int raw = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &raw, 0)) < 0 && errno == EINTR) {
  }
  const int reap_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (r != pid_) return IoError(reap_error, "reap child " + std::to_string(pid_));
  status_ = ExitStatus{raw};
  return status_;
}

Result<std::optional<ExitStatus>, IoError> ChildProcess::try_wait() { return collect(false); }

Result<ExitStatus, IoError> ChildProcess::wait() {
  auto ended = collect(true);
  if (!ended) return ended.error();
  return **ended;
}

void ChildProcess::kill_and_reap() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  (void)collect(true);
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
