#include "bin/crossprobe/roles.hpp"

namespace crossprobe::driver {

boost::asio::awaitable<BoxedResult<>> run_controller_role(std::string, std::string, AuthMode) {
  if (auto printed = print_stage("controller_resolve_start"); !printed) {
    co_return BoxedError(printed.error());
  }
  // The rest of the role is not built yet: fail rather than pretend to pass.
  co_return BoxedError::text("controller role is not available in this build");
}

}  // namespace crossprobe::driver
