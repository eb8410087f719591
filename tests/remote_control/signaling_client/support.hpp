// What the signaling-session tests share: a multi-threaded runtime, child
// processes with bounded waits (the real server, TURN), standard-error
// capture, and bounded waits for coroutines.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace crossprobe::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One io_context run by several threads, like the program's runtime.
class Runtime {
 public:
  explicit Runtime(unsigned threads = 4) : guard_(boost::asio::make_work_guard(io_)) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Lets the tasks still running (a session that cleans up after its
  // handle was dropped) finish first, for at most 5 s.
  ~Runtime() {
    guard_.reset();
    auto end = Clock::now() + 5s;
    while (!io_.stopped() && Clock::now() < end) std::this_thread::sleep_for(10ms);
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }

  // Runs the coroutine on the runtime and waits for it at most `limit`.
  template <class T>
  std::optional<T> run(boost::asio::awaitable<T> task, std::chrono::milliseconds limit) {
    auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }
  bool run(boost::asio::awaitable<void> task, std::chrono::milliseconds limit) {
    auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    return future.wait_for(limit) == std::future_status::ready;
  }
  // Starts the coroutine and returns its future.
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// A child process whose standard output is read line by line.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, bool capture_stdout = true) {
    int fds[2] = {-1, -1};
    if (capture_stdout && ::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture_stdout) posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (capture_stdout) ::close(fds[1]);
    out_ = fds[0];
    if (rc != 0) {
      if (out_ >= 0) ::close(out_);
      throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
    }
  }
  ~ChildProcess() {
    kill();
    if (out_ >= 0) ::close(out_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of standard output, waiting at most `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0 || out_ < 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) {
        ::close(out_);
        out_ = -1;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void kill(int sig = SIGKILL) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Waits at most `limit` for the child to exit; its status, or none.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return status;
      }
      if (Clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// The real rendezvous and signaling server on a loopback port.
class ServerProcess {
 public:
  ServerProcess() : child_({CROSSPROBE_EXE, "--role", "server"}) {
    auto line = child_.read_line(10s);
    const std::string prefix = "READY ";
    if (!line || line->rfind(prefix, 0) != 0) {
      throw std::runtime_error("server did not start: " + line.value_or("<no line>"));
    }
    endpoint_ = line->substr(prefix.size());
  }
  // "http://127.0.0.1:PORT"
  const std::string& endpoint() const { return endpoint_; }
  void kill() { child_.kill(); }

 private:
  ChildProcess child_;
  std::string endpoint_;
};

// Everything written to standard error (fd 2) while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = ::dup(2);
    ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() { restore(); }
  // What was written so far (or until restore()).
  std::string text() {
    if (saved_ < 0) return captured_;
    std::string out;
    int fd = ::fileno(file_);
    off_t size = ::lseek(fd, 0, SEEK_END);
    out.resize(static_cast<std::size_t>(size));
    ssize_t n = ::pread(fd, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    captured_ = text();
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
    std::fclose(file_);
    // Keep the lines visible in the test log too.
    if (::write(2, captured_.data(), captured_.size()) < 0) {
    }
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_ = -1;
  std::string captured_;
};

// Polls `done` every 20 ms for at most `limit`.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

}  // namespace crossprobe::testing
