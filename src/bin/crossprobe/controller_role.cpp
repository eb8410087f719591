#include "bin/crossprobe/roles.hpp"

namespace crossprobe::driver {

// Not built yet: fails with a clear error rather than pretending to pass.
boost::asio::awaitable<BoxedResult<>> run_controller_role(std::string, std::string, AuthMode) {
  co_return BoxedError::text("controller role is not available in this build");
}

}  // namespace crossprobe::driver
