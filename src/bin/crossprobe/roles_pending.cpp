// Roles that are not built yet fail with a clear error of their own.
#include "bin/crossprobe/roles.hpp"

namespace crossprobe::driver {

boost::asio::awaitable<BoxedResult<>> run_server_role() {
  co_return BoxedError::text("server role is not available in this build");
}
boost::asio::awaitable<BoxedResult<>> run_host_role(std::string, AuthMode) {
  co_return BoxedError::text("host role is not available in this build");
}
boost::asio::awaitable<BoxedResult<>> run_controller_role(std::string, std::string, AuthMode) {
  co_return BoxedError::text("controller role is not available in this build");
}
BoxedResult<> run_orchestrator(std::optional<std::string>) {
  return BoxedError::text("orchestrator is not available in this build");
}

}  // namespace crossprobe::driver
