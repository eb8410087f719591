// The role flows of the driver.
#pragma once

#include "bin/crossprobe/cli.hpp"
#include "protocol/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace crossprobe::driver {

boost::asio::awaitable<BoxedResult<>> run_server_role();
boost::asio::awaitable<BoxedResult<>> run_host_role(std::string endpoint, AuthMode mode);
boost::asio::awaitable<BoxedResult<>> run_controller_role(std::string endpoint,
                                                          std::string device_code,
                                                          AuthMode mode);
// Blocking: the orchestrator runs on the main thread and starts no tasks.
BoxedResult<> run_orchestrator(std::optional<std::string> endpoint);

}  // namespace crossprobe::driver
