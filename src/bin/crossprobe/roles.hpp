// The role flows of the driver.
#pragma once

#include "bin/crossprobe/cli.hpp"
#include "protocol/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace crossprobe::driver {

// Serves on the given schedulers (each run by one thread), or on the calling
// task's executor when there are none.
boost::asio::awaitable<BoxedResult<>> run_server_role(
    std::vector<boost::asio::any_io_executor> connection_schedulers);
boost::asio::awaitable<BoxedResult<>> run_host_role(std::string endpoint, AuthMode mode);
boost::asio::awaitable<BoxedResult<>> run_controller_role(std::string endpoint,
                                                          std::string device_code,
                                                          AuthMode mode);
// Blocking: the orchestrator runs on the main thread and starts no tasks.
BoxedResult<> run_orchestrator(std::optional<std::string> endpoint);

// The whole text of a host's ready file: nothing when it is absent, not a
// regular file, unreadable or not UTF-8. Never blocks.
std::optional<std::string> read_ready_file(const std::string& path);

// The device code in a host's ready text: the rest of the first
// white-space-separated piece that begins with "code=" (possibly empty), or
// nothing when no piece does.
std::optional<std::string> device_code_from_ready_text(std::string_view text);

}  // namespace crossprobe::driver
