// A thread that writes filler on a client's socket while the test reads on.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>

namespace crossprobe::testing {

// Writes filler on a raw client's socket from a thread of its own while the
// test reads on, as fast as it goes or one piece per pause: `bytes` of it
// (and then the client ends its side of the stream), until a write fails
// because the server has closed its socket, or until the hang guard runs
// out. It writes on a descriptor of its own, so that a read of the test that
// gives up and closes the socket cannot leave it writing on a number reused
// by another.
class Feeder {
 public:
  static constexpr std::uint64_t kForever = std::numeric_limits<std::uint64_t>::max();

  Feeder(int fd, std::uint64_t bytes, std::chrono::milliseconds pause = std::chrono::milliseconds{0})
      : fd_(::dup(fd)), pause_(pause), thread_([this, bytes] { run(bytes); }) {}
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;
  ~Feeder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Waits for the feeder to end; true when the server refused its bytes.
  bool refused() {
    if (thread_.joinable()) thread_.join();
    return refused_;
  }

 private:
  void run(std::uint64_t bytes) {
    const std::string chunk(64 * 1024, 'f');
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds{30};
    while (fd_ >= 0 && bytes > 0 && !stop_ && std::chrono::steady_clock::now() < guard) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(bytes, chunk.size()));
      const ssize_t n = ::send(fd_, chunk.data(), want, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        refused_ = true;
        break;
      }
      bytes -= static_cast<std::uint64_t>(n);
      if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
    }
    if (fd_ >= 0) {
      if (bytes == 0) ::shutdown(fd_, SHUT_WR);
      ::close(fd_);
    }
  }

  int fd_;
  std::chrono::milliseconds pause_;
  std::atomic<bool> stop_{false};
  bool refused_ = false;
  std::thread thread_;  // last: it starts once the rest is in place
};

}  // namespace crossprobe::testing
