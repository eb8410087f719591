// crossprobe: one executable that plays every part of a remote-desktop link.
#include "bin/crossprobe/child_process.hpp"
#include "bin/crossprobe/cli.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

namespace {
unsigned worker_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

// A process started with a standard stream closed would hand that descriptor
// number to the first file or socket it opens, and its progress lines would
// then be written into that. Each closed one is held by /dev/null opened for
// reading only: reads see the end at once, and a write fails with "Bad file
// descriptor" just as it would on the closed stream.
void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int held = ::open("/dev/null", O_RDONLY);
    if (held != fd) std::_Exit(1);  // no stream left to report on
  }
}
}  // namespace

int main(int argc, char** argv) {
  hold_standard_descriptors();
  // A write to a closed pipe must fail as an error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Line buffered even when redirected, so every progress line reaches the
  // reader as soon as its line feed is written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  crossprobe::driver::set_arguments(std::move(args));

  // The runtime: one worker thread per available core (see Runtime). The
  // main thread only waits for the role (the runtime's block-on).
  std::optional<std::string> role = crossprobe::driver::arg_value("--role");
  crossprobe::driver::Runtime runtime;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
  std::vector<std::thread> workers;
  try {
    unsigned n = worker_count();
    // The stop signals reach only the main thread: the orchestrator's handler
    // then always interrupts the thread that starts and reaps the children.
    // Threads inherit the mask of the thread that makes them.
    const sigset_t stops = crossprobe::driver::stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    runtime.one_thread_each = role && *role == "server";
    if (runtime.one_thread_each) {
      for (unsigned i = 0; i < n; ++i) {
        // Told that one thread runs it, a scheduler keeps the work that its
        // thread posts to itself in a queue of that thread's own.
        runtime.schedulers.push_back(std::make_unique<boost::asio::io_context>(1));
      }
    } else {
      runtime.schedulers.push_back(std::make_unique<boost::asio::io_context>());
    }
    for (auto& s : runtime.schedulers) guards.push_back(boost::asio::make_work_guard(*s));
    for (unsigned i = 0; i < n; ++i) {
      auto& s = *runtime.schedulers[i % runtime.schedulers.size()];
      workers.emplace_back([&s] { s.run(); });
    }
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
  } catch (const std::system_error& e) {
    std::string line = "Failed building the Runtime: " +
                       crossprobe::IoError(e.code().value(), "build runtime").debug() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::_Exit(1);
  } catch (const std::exception& e) {
    std::string line = "Failed building the Runtime: " + crossprobe::debug_quote(e.what()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::_Exit(1);
  }

  crossprobe::BoxedResult<> result = crossprobe::driver::async_main(runtime);

  int status = 0;
  if (!result) {
    std::string line = "Error: " + result.error().debug() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    status = 1;
  }
  std::fflush(stdout);
  // Tasks the role left running end with the process.
  std::_Exit(status);
}
