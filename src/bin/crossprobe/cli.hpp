// What every driver process shares: the command line, the authentication
// modes, the progress lines on standard output and the role dispatch.
#pragma once

#include "protocol/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crossprobe::driver {

enum class AuthMode { OneTime, Permanent, Manual };

std::string_view to_text(AuthMode mode);
Result<AuthMode, TextError> parse_mode(std::string_view text);

// The process arguments after argument 0, set once by main().
void set_arguments(std::vector<std::string> args);
// The argument after the first exact match of the flag.
std::optional<std::string> arg_value(std::string_view flag);
std::optional<std::string> arg_value(const std::vector<std::string>& args, std::string_view flag);

// "stage={text}\n" on standard output, flushed; fails with the flush's error.
Result<void, IoError> print_stage(std::string_view text);
// One line on standard output, flushed. A line that could not be written fails
// the caller just as a failed flush does: the role must not go on as if the
// reader had seen it.
Result<void, IoError> print_line(std::string_view line);

// The runtime: one worker thread per available core. For the server every
// worker runs a scheduler of its own and the server spreads its connections
// over them, so that a connection's every step stays on one thread and no
// worker wakes another to hand a frame on. The other roles' few tasks share
// one scheduler that all workers run.
struct Runtime {
  // The first runs the role's main task.
  std::vector<std::unique_ptr<boost::asio::io_context>> schedulers;
  bool one_thread_each = false;

  boost::asio::io_context& main() const { return *schedulers.front(); }
  // The schedulers to spread connections over: empty unless each is run by
  // one thread.
  std::vector<boost::asio::any_io_executor> connection_schedulers() const;
};

// Reads --role and runs that role (the orchestrator when it is absent or
// unknown) on the runtime. Blocks the calling thread until the role ends.
BoxedResult<> async_main(Runtime& runtime);

// The runtime's pool for blocking work (the handshake's secret check runs
// there), apart from the threads that run the tasks.
boost::asio::any_io_executor blocking_executor();

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace crossprobe::driver
