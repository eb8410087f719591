// Starting the real crossprobe executable from tests: argument vectors in,
// standard output, standard error and exit status out, every wait bounded.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace crossprobe::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How a child ended.
struct ExitInfo {
  bool exited = false;   // normal exit
  int code = -1;         // exit code when exited
  int signal = 0;        // terminating signal otherwise
  bool timed_out = false;
};

struct Outcome {
  ExitInfo exit;
  std::string out;
  std::string err;
};

// The environment of this process with some variables replaced or removed.
class Environment {
 public:
  Environment() {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      vars_[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  Environment& set(const std::string& name, const std::string& value) {
    vars_[name] = value;
    return *this;
  }
  Environment& unset(const std::string& name) {
    vars_.erase(name);
    return *this;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
    return out;
  }

 private:
  std::map<std::string, std::string> vars_;
};

// Where a standard stream of the child goes.
struct Stream {
  enum class Kind { Pipe, File, Null, Fd, Closed } kind = Kind::Pipe;
  std::string path;  // File
  int fd = -1;       // Fd
  static Stream pipe() { return {}; }
  static Stream file(std::string p) { return {Kind::File, std::move(p), -1}; }
  static Stream null() { return {Kind::Null, {}, -1}; }
  static Stream from_fd(int f) { return {Kind::Fd, {}, f}; }
  static Stream closed() { return {Kind::Closed, {}, -1}; }
};

inline void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& o) noexcept { *this = std::move(o); }
  Child& operator=(Child&& o) noexcept {
    std::swap(pid_, o.pid_);
    std::swap(out_, o.out_);
    std::swap(err_, o.err_);
    std::swap(reaped_, o.reaped_);
    std::swap(exit_, o.exit_);
    std::swap(go_, o.go_);
    return *this;
  }
  ~Child() {
    // A held child that is never released ends without running its program.
    close_fd(go_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    close_fd(out_);
    close_fd(err_);
  }

  // argv[0] is what the child sees as its own name; the program is `exe`.
  static Child spawn(const std::string& exe, const std::vector<std::string>& argv,
                     const Environment& env = Environment(), Stream out = Stream::pipe(),
                     Stream err = Stream::pipe(), bool close_input = false) {
    Child c;
    Launch launch(exe, argv, env, out, err, close_input);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (const StreamAction& a : launch.actions) {
      switch (a.op) {
        case StreamAction::Op::Open:
          posix_spawn_file_actions_addopen(&fa, a.target, a.path.c_str(), a.flags, 0600);
          break;
        case StreamAction::Op::Dup2: posix_spawn_file_actions_adddup2(&fa, a.fd, a.target); break;
        case StreamAction::Op::Close: posix_spawn_file_actions_addclose(&fa, a.target); break;
      }
    }

    // The child starts with the default broken-pipe action whatever this
    // process does with it, so the executable must ignore the signal itself.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, launch.exe.c_str(), &fa, &attr, launch.args.data(), launch.envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    launch.close_child_ends();
    if (rc != 0) return c;
    c.take(pid, launch);
    return c;
  }

  // Started like `spawn`, but held after the fork until `release()`: the
  // process id is known before the program runs, as the orchestrator knows
  // its host's, so a test can prepare what the program will find under it.
  static Child spawn_held(const std::string& exe, const std::vector<std::string>& argv,
                          const Environment& env = Environment(), Stream out = Stream::pipe(),
                          Stream err = Stream::pipe()) {
    Child c;
    Launch launch(exe, argv, env, out, err, false);
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) std::abort();
    // This process may have threads: between fork and the program's start
    // only async-signal-safe calls.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      for (const StreamAction& a : launch.actions) {
        int done = 0;
        switch (a.op) {
          case StreamAction::Op::Open: {
            int fd = ::open(a.path.c_str(), a.flags, 0600);
            if (fd < 0) ::_exit(127);
            if (fd != a.target) {
              done = ::dup2(fd, a.target) == a.target ? 0 : -1;
              ::close(fd);
            }
            break;
          }
          case StreamAction::Op::Dup2:
            done = a.fd == a.target ? ::fcntl(a.fd, F_SETFD, 0) : (::dup2(a.fd, a.target) == a.target ? 0 : -1);
            break;
          case StreamAction::Op::Close: ::close(a.target); break;
        }
        if (done != 0) ::_exit(127);
      }
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(SIGPIPE, &dfl, nullptr);
      char byte = 0;
      ssize_t n;
      while ((n = ::read(go[0], &byte, 1)) < 0 && errno == EINTR) {
      }
      if (n != 1) ::_exit(127);
      ::execve(launch.exe.c_str(), launch.args.data(), launch.envp.data());
      ::_exit(127);
    }
    ::close(go[0]);
    launch.close_child_ends();
    if (pid < 0) {
      ::close(go[1]);
      return c;
    }
    c.take(pid, launch);
    c.go_ = go[1];
    return c;
  }

  // Lets a held child's program start.
  void release() {
    if (go_ < 0) return;
    const char byte = 1;
    while (::write(go_, &byte, 1) < 0 && errno == EINTR) {
    }
    close_fd(go_);
  }

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  int out_fd() const { return out_; }
  void close_out() { close_fd(out_); }

  // One line of standard output (without the line feed), or nothing when the
  // output ends or the time passes first.
  std::optional<std::string> read_line(Clock::duration limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      auto nl = out_buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = out_buf_.substr(0, nl);
        out_buf_.erase(0, nl + 1);
        return line;
      }
      if (out_ < 0) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      char buf[4096];
      ssize_t got = ::read(out_, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        close_fd(out_);
        continue;
      }
      out_buf_.append(buf, static_cast<std::size_t>(got));
    }
  }

  // True while the child has not ended (it is not reaped by this).
  bool running() {
    if (pid_ <= 0 || reaped_) return false;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return false;
    }
    return info.si_pid == 0;
  }

  // Reads both pipes to their end and waits for the exit; after `limit` the
  // child is killed and the outcome says so.
  Outcome finish(Clock::duration limit) {
    Outcome o;
    o.out = std::move(out_buf_);
    out_buf_.clear();
    auto deadline = Clock::now() + limit;
    bool killed = false;
    while (out_ >= 0 || err_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        if (!killed && pid_ > 0) ::kill(pid_, SIGKILL);
        killed = true;
        o.exit.timed_out = true;
        // The pipes may be held by grandchildren: stop reading.
        close_fd(out_);
        close_fd(err_);
        break;
      }
      pollfd ps[2];
      int count = 0;
      int idx_out = -1, idx_err = -1;
      if (out_ >= 0) {
        idx_out = count;
        ps[count++] = {out_, POLLIN, 0};
      }
      if (err_ >= 0) {
        idx_err = count;
        ps[count++] = {err_, POLLIN, 0};
      }
      int n = ::poll(ps, static_cast<nfds_t>(count), static_cast<int>(std::min<long>(left.count(), 200)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      auto drain = [](int& fd, std::string& into) {
        char buf[8192];
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) return;
        if (got <= 0) {
          close_fd(fd);
          return;
        }
        into.append(buf, static_cast<std::size_t>(got));
      };
      if (idx_out >= 0 && (ps[idx_out].revents & (POLLIN | POLLHUP | POLLERR))) drain(out_, o.out);
      if (idx_err >= 0 && (ps[idx_err].revents & (POLLIN | POLLHUP | POLLERR))) drain(err_, o.err);
    }
    auto w = wait(killed ? Clock::duration(5s)
                         : std::max<Clock::duration>(deadline - Clock::now(), 0s));
    if (!w.exited && w.signal == 0) {
      ::kill(pid_, SIGKILL);
      w = wait(5s);
      w.timed_out = true;
    }
    if (killed) w.timed_out = true;
    o.exit = w;
    return o;
  }

  // Waits for the exit (reaping the child) for at most `limit`.
  ExitInfo wait(Clock::duration limit) {
    if (reaped_) return exit_;
    auto deadline = Clock::now() + limit;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        if (WIFEXITED(status)) {
          exit_.exited = true;
          exit_.code = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
          exit_.signal = WTERMSIG(status);
        }
        return exit_;
      }
      if (r < 0 && errno != EINTR) return exit_;
      if (Clock::now() >= deadline) {
        ExitInfo t;
        t.timed_out = true;
        return t;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  void kill(int sig = SIGKILL) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
  }

 private:
  // What a start needs, made before any fork: the argument and environment
  // vectors, and the steps that give the child its standard streams.
  struct StreamAction {
    enum class Op { Open, Dup2, Close } op;
    int target;
    std::string path;  // Open
    int flags = 0;     // Open
    int fd = -1;       // Dup2
  };
  struct Launch {
    std::string exe;
    std::vector<std::string> entries;
    std::vector<char*> args;
    std::vector<char*> envp;
    std::vector<StreamAction> actions;
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};

    Launch(const std::string& program, const std::vector<std::string>& argv, const Environment& env,
           const Stream& out, const Stream& err, bool close_input)
        : exe(program), entries(env.entries()) {
      if (close_input) {
        actions.push_back({StreamAction::Op::Close, 0, {}, 0, -1});
      } else {
        actions.push_back({StreamAction::Op::Open, 0, "/dev/null", O_RDONLY, -1});
      }
      wire(out, 1, out_pipe);
      wire(err, 2, err_pipe);
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      for (auto& e : entries) envp.push_back(e.data());
      envp.push_back(nullptr);
    }
    void wire(const Stream& s, int target, int (&p)[2]) {
      switch (s.kind) {
        case Stream::Kind::Pipe:
          if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
          actions.push_back({StreamAction::Op::Dup2, target, {}, 0, p[1]});
          break;
        case Stream::Kind::File:
          actions.push_back({StreamAction::Op::Open, target, s.path, O_WRONLY | O_CREAT | O_TRUNC, -1});
          break;
        case Stream::Kind::Null:
          actions.push_back({StreamAction::Op::Open, target, "/dev/null", O_WRONLY, -1});
          break;
        case Stream::Kind::Fd: actions.push_back({StreamAction::Op::Dup2, target, {}, 0, s.fd}); break;
        case Stream::Kind::Closed: actions.push_back({StreamAction::Op::Close, target, {}, 0, -1}); break;
      }
    }
    // The write ends belong to the child once it has them.
    void close_child_ends() {
      close_fd(out_pipe[1]);
      close_fd(err_pipe[1]);
    }
    ~Launch() {
      close_child_ends();
      close_fd(out_pipe[0]);
      close_fd(err_pipe[0]);
    }
  };

  void take(pid_t pid, Launch& launch) {
    pid_ = pid;
    out_ = std::exchange(launch.out_pipe[0], -1);
    err_ = std::exchange(launch.err_pipe[0], -1);
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
  ExitInfo exit_;
  std::string out_buf_;
  int go_ = -1;  // the held child's start signal
};

// Runs the executable to its end with stdout and stderr captured.
inline Outcome run(const std::string& exe, const std::vector<std::string>& argv,
                   const Environment& env = Environment(), Clock::duration limit = 30s) {
  Child c = Child::spawn(exe, argv, env);
  if (!c.started()) return {};
  return c.finish(limit);
}

// Splits text into lines (a final line without a line feed counts too).
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every file of a folder with its content, for the message of a failed
// check.
inline std::string folder_dump(const std::string& dir) {
  std::string out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out += "--- " + e.path().filename().string() + "\n" + read_file(e.path().string());
  }
  return out;
}

// Living (not zombie) processes whose environment holds the exact entry.
inline std::vector<pid_t> processes_with_env_entry(const std::string& entry) {
  std::vector<pid_t> found;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return found;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0 || pid == ::getpid()) continue;
    std::string base = std::string("/proc/") + e->d_name;
    std::string stat = read_file(base + "/stat");
    auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) continue;
    char state = stat[close_paren + 2];
    if (state == 'Z' || state == 'X') continue;
    std::string environ_text = read_file(base + "/environ");
    std::size_t at = 0;
    while (at < environ_text.size()) {
      auto zero = environ_text.find('\0', at);
      if (zero == std::string::npos) zero = environ_text.size();
      if (environ_text.compare(at, zero - at, entry) == 0) {
        found.push_back(static_cast<pid_t>(pid));
        break;
      }
      at = zero + 1;
    }
  }
  ::closedir(d);
  return found;
}

// Waits (bounded) until no process carries the entry; true when none is left.
inline bool wait_until_no_process_with(const std::string& entry, Clock::duration limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (processes_with_env_entry(entry).empty()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

inline void kill_processes_with(const std::string& entry) {
  for (pid_t p : processes_with_env_entry(entry)) ::kill(p, SIGKILL);
}

// A private scratch folder removed at the end of the test, and the marker by
// which every process started for the test can be found again.
class Scratch {
 public:
  Scratch() {
    char templ[] = "/tmp/crossprobe-test-XXXXXX";
    const char* made = ::mkdtemp(templ);
    if (made == nullptr) std::abort();
    root_ = made;
  }
  ~Scratch() {
    kill_processes_with(log_dir_entry());
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& name) const { return root_ + "/" + name; }
  // The driver's log folder for this test; the driver creates it.
  std::string log_dir() const { return root_ + "/logs"; }
  std::string log_dir_entry() const { return "CROSSPROBE_LOG_DIR=" + log_dir(); }
  Environment env() const { return Environment().set("CROSSPROBE_LOG_DIR", log_dir()); }

 private:
  std::string root_;
};

// A TCP socket bound to a loopback port of its own, listening or not.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (listening && ::listen(fd_, 16) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackPort() { ::close(fd_); }
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 protected:
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  unsigned port_ = 0;
};

// A loopback port that takes connections and never answers them.
class SilentListener : public LoopbackPort {
 public:
  SilentListener() : LoopbackPort(true) {}
  // Whether a connection is waiting to be taken.
  bool connection_waiting() const {
    pollfd p{fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
};

inline const std::string& exe() {
  static const std::string path = CROSSPROBE_EXE;
  return path;
}

}  // namespace crossprobe::testing

namespace crossprobe::testing {

// A child of this process as the system lists it.
struct ChildEntry {
  pid_t pid;
  char state;        // 'Z' for one that has ended and waits to be reaped
  std::string name;  // the command name, kept after the end too
};

inline std::vector<ChildEntry> children_of_this_process() {
  std::vector<ChildEntry> found;
  const pid_t self = ::getpid();
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return found;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    // "PID (COMMAND) STATE PPID ...": the command may hold any character.
    std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
    auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos || close_paren + 4 >= stat.size()) continue;
    char state = stat[close_paren + 2];
    long parent = std::strtol(stat.c_str() + close_paren + 4, nullptr, 10);
    auto open_paren = stat.find('(');
    if (parent != self || open_paren == std::string::npos) continue;
    found.push_back({static_cast<pid_t>(pid), state, stat.substr(open_paren + 1, close_paren - open_paren - 1)});
  }
  ::closedir(d);
  return found;
}

// Makes this process the one that every orphan among the processes it starts
// comes to (a child subreaper). A process of a run that its parent neither
// reaped nor stopped then becomes a child of the test, where it can be seen;
// without this it would go to the system's first process, which reaps it
// unseen. The children this process already has are not counted.
class LeftoverChildren {
 public:
  LeftoverChildren() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) std::abort();
    for (const ChildEntry& c : children_of_this_process()) earlier_.push_back(c.pid);
  }
  LeftoverChildren(const LeftoverChildren&) = delete;
  LeftoverChildren& operator=(const LeftoverChildren&) = delete;
  ~LeftoverChildren() { (void)take(); }

  // Every child that came since, as "PID STATE NAME"; each is killed and
  // reaped on the way, so that none is counted twice and none outlives the
  // test. Once a run's first process has been reaped, everything it left has
  // come here already: the system hands a process's children on before the
  // process itself can be reaped.
  std::vector<std::string> take() {
    std::vector<std::string> left;
    for (const ChildEntry& c : children_of_this_process()) {
      if (std::find(earlier_.begin(), earlier_.end(), c.pid) != earlier_.end()) continue;
      left.push_back(std::to_string(c.pid) + " " + c.state + " " + c.name);
      ::kill(c.pid, SIGKILL);
      reap(c.pid);
    }
    return left;
  }

 private:
  static void reap(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  std::vector<pid_t> earlier_;
};

// A loopback port that no one listens on and that no other process can take
// while this holds it: a connection to it is refused at once. A port that a
// stopped server left free could be taken by anything else on the machine.
class ClosedPort : public LoopbackPort {
 public:
  ClosedPort() : LoopbackPort(false) {}
};

// The argument vector that runs `argv` as the first process of a process-id
// namespace of its own: the ids it and its children get are counted from 1,
// and nothing else on the machine takes any of them. The first process of
// the namespace ends every other one when it ends.
inline std::vector<std::string> in_own_pid_namespace(std::vector<std::string> argv) {
  std::vector<std::string> out = {"unshare", "--user", "--map-current-user", "--pid", "--fork", "--kill-child", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}
inline const std::string kUnshare = "/usr/bin/unshare";

}  // namespace crossprobe::testing
