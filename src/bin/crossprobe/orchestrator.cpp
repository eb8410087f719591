// The whole end-to-end run on one machine: a server child (unless an endpoint
// names a server), then a host child and a controller child per mode. Only
// blocking work on the main thread; no task, no network connection.
#include "bin/crossprobe/child_process.hpp"
#include "bin/crossprobe/roles.hpp"
#include "bin/crossprobe/settings.hpp"
#include "protocol/vocabulary.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace crossprobe::driver {

namespace {

using namespace std::chrono_literals;

constexpr auto kReadyPollPause = 50ms;
constexpr auto kReadyWaitSeconds = 10;
constexpr auto kExternalServerPause = 2s;
constexpr std::size_t kReadLineBuffer = 8192;
// How long the server child may take to print its READY line.
constexpr auto kServerReadyWait = 10s;

// The platform's error for text that is not UTF-8 where text was expected.
class InvalidDataError final : public ErrorKind<InvalidDataError> {
 public:
  std::string debug() const override {
    return "Custom { kind: InvalidData, error: " + debug_quote(display()) + " }";
  }
  std::string display() const override { return "stream did not contain valid UTF-8"; }
};

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A log file, created empty (an existing one truncated), private to the user,
// never through a symbolic link that someone placed at its name.
Result<Fd, IoError> create_log_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return IoError::last("create log file " + path);
  return Fd(fd);
}

// A second handle of the same open file, sharing its position.
Result<Fd, IoError> duplicate(const Fd& fd, const std::string& path) {
  int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return IoError::last("duplicate handle of " + path);
  return Fd(copy);
}

// The bytes up to and including the first line feed, or to the end of the
// output, or what came within the wait: a server that hangs before its first
// line must not hang the run. Interrupted reads are repeated.
Result<std::string, IoError> read_first_line(int fd, std::chrono::milliseconds wait) {
  std::string line;
  char buf[kReadLineBuffer];
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return line;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return IoError::last("wait for server output");
    }
    if (ready == 0) return line;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last("read server output");
    }
    if (n == 0) return line;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    auto nl = chunk.find('\n');
    if (nl != std::string_view::npos) {
      line.append(chunk.substr(0, nl + 1));
      return line;
    }
    line.append(chunk);
  }
}

// Length of the Unicode white-space character at the start of `s`, or 0.
std::size_t white_space_at(std::string_view s) {
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  unsigned char c = u(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (s.size() >= 2 && c == 0xC2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    if (c == 0xE1 && u(1) == 0x9A && u(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && u(1) == 0x80 && (u(2) <= 0x8A || u(2) == 0xA8 || u(2) == 0xA9 || u(2) == 0xAF)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (c == 0xE2 && u(1) == 0x81 && u(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && u(1) == 0x80 && u(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

}  // namespace

std::optional<std::string> read_ready_file(const std::string& path) {
  // Without blocking and without following a link: a FIFO or a device placed
  // at the name must not hold the wait past its bound, and only a regular
  // file is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> device_code_from_ready_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (std::size_t w = white_space_at(text.substr(i)); w > 0) {
      i += w;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && white_space_at(text.substr(i)) == 0) ++i;
    std::string_view piece = text.substr(start, i - start);
    if (piece.starts_with("code=")) return std::string(piece.substr(5));
  }
  return std::nullopt;
}

BoxedResult<> run_orchestrator(std::optional<std::string> endpoint) {
  stop_children_on_signals();
  // Every mode's credential, before any child is started: a setting that
  // breaks its rule fails the run now, not after a whole connection.
  if (auto checked = check_all_settings(); !checked) return BoxedError(checked.error());
  if (auto made = create_log_dir(); !made) return BoxedError(made.error());
  auto program = own_executable_path();
  if (!program) return BoxedError(program.error());

  // Every child handle kills and reaps its child when it goes out of scope,
  // so each way out of this function leaves no child running.
  ChildProcess server;
  std::string server_url;
  if (!endpoint) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return BoxedError(IoError::last("create server pipe"));
    Fd read_end(pipe_fds[0]);
    Fd write_end(pipe_fds[1]);
    // The server logs to standard error; it goes to a file of its own so that
    // it never fills a pipe nobody reads and never mixes with this output.
    std::string server_log = driver_file_path("crossprobe-server.log");
    auto log = create_log_file(server_log);
    if (!log) return BoxedError(log.error());
    auto started = ChildProcess::start(*program, {*program, "--role", "server"},
                                       ChildStreams{write_end.get(), log->get()});
    if (!started) return BoxedError(started.error());
    server = std::move(*started);
    write_end.reset();
    log->reset();

    auto line = read_first_line(read_end.get(), kServerReadyWait);
    if (!line) return BoxedError(line.error());
    if (!is_valid_utf8(*line)) return BoxedError(InvalidDataError());
    read_end.reset();
    if (!line->starts_with("READY ")) return BoxedError::text("server 未返回 READY");
    server_url = std::string(trim_unicode_space(std::string_view(*line).substr(6)));
  } else {
    server_url = *endpoint;
  }

  if (auto printed = print_line("server=" + server_url); !printed) {
    return BoxedError(printed.error());
  }

  for (AuthMode mode : {AuthMode::OneTime, AuthMode::Permanent, AuthMode::Manual}) {
    const std::string mode_text(to_text(mode));
    const std::string host_log = host_log_path(mode);
    const std::string controller_log = controller_log_path(mode);

    auto host_out = create_log_file(host_log);
    if (!host_out) return BoxedError(host_out.error());
    auto host_err = duplicate(*host_out, host_log);
    if (!host_err) return BoxedError(host_err.error());
    // A ready file under the new host's process id can only be left from an
    // earlier process with that id; it goes before the host starts, so the
    // only file read under that name is the host's own.
    auto remove_stale_ready_file = [](pid_t pid) -> Result<void, IoError> {
      const std::string stale = ready_file_path(pid);
      if (::unlink(stale.c_str()) != 0 && errno != ENOENT) {
        return IoError::last("remove earlier ready file " + stale);
      }
      return {};
    };
    auto host_started = ChildProcess::start(
        *program, {*program, "--role", "host", "--endpoint", server_url, "--mode", mode_text},
        ChildStreams{host_out->get(), host_err->get()}, remove_stale_ready_file);
    if (!host_started) return BoxedError(host_started.error());
    ChildProcess host = std::move(*host_started);
    host_out->reset();
    host_err->reset();

    const std::string ready_path = ready_file_path(host.pid());
    const auto wait_start = std::chrono::steady_clock::now();
    std::string ready_text;
    for (;;) {
      auto elapsed = std::chrono::steady_clock::now() - wait_start;
      if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() >= kReadyWaitSeconds) {
        return BoxedError::text("等待 Host_READY 超时");
      }
      if (auto text = read_ready_file(ready_path)) {
        ready_text = std::move(*text);
        break;
      }
      auto ended = host.try_wait();
      if (!ended) return BoxedError(ended.error());
      if (*ended) {
        return BoxedError::text(fill_message("Host 提前退出: {}", exit_status_text(**ended)));
      }
      std::this_thread::sleep_for(kReadyPollPause);
    }
    ::unlink(ready_path.c_str());

    auto device_code = device_code_from_ready_text(ready_text);
    if (!device_code) return BoxedError::text("Host 未返回设备码");

    // An external server gets a moment to register the host's listen request.
    if (endpoint) std::this_thread::sleep_for(kExternalServerPause);

    auto controller_out = create_log_file(controller_log);
    if (!controller_out) return BoxedError(controller_out.error());
    auto controller_err = duplicate(*controller_out, controller_log);
    if (!controller_err) return BoxedError(controller_err.error());
    auto controller_started = ChildProcess::start(
        *program,
        {*program, "--role", "controller", "--endpoint", server_url, "--device-code", *device_code,
         "--mode", mode_text},
        ChildStreams{controller_out->get(), controller_err->get()});
    if (!controller_started) return BoxedError(controller_started.error());
    ChildProcess controller = std::move(*controller_started);
    controller_out->reset();
    controller_err->reset();

    auto host_status = host.wait();
    if (!host_status) return BoxedError(host_status.error());
    auto controller_status = controller.wait();
    if (!controller_status) return BoxedError(controller_status.error());

    std::string summary = "mode=" + mode_text + " host=" + exit_status_text(*host_status) +
                          " controller=" + exit_status_text(*controller_status) + " logs=" +
                          host_log + "," + controller_log;
    if (auto printed = print_line(summary); !printed) return BoxedError(printed.error());

    if (!host_status->success() || !controller_status->success()) {
      server.kill_and_reap();
      return BoxedError::text(fill_message("双进程测试失败: {}", mode_text));
    }
  }

  server.kill_and_reap();
  if (auto printed = print_line("ALL_PASS logs=" + driver_log_dir()); !printed) {
    return BoxedError(printed.error());
  }
  return {};
}

}  // namespace crossprobe::driver
