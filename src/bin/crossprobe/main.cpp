// crossprobe: one executable that plays every part of a remote-desktop link.
#include "bin/crossprobe/cli.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <sched.h>
#include <signal.h>

#include <cstdio>
#include <exception>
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
}  // namespace

int main(int argc, char** argv) {
  // A write to a closed pipe must fail as an error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Line buffered even when redirected, so every progress line reaches the
  // reader as soon as its line feed is written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  crossprobe::driver::set_arguments(std::move(args));

  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::vector<std::thread> workers;
  try {
    unsigned n = worker_count();
    for (unsigned i = 0; i < n; ++i) workers.emplace_back([&io] { io.run(); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }

  crossprobe::BoxedResult<> result = crossprobe::driver::dispatch(io);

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
