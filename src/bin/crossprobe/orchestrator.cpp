#include "bin/crossprobe/roles.hpp"

namespace crossprobe::driver {

// Not built yet: fails with a clear error rather than pretending to pass.
BoxedResult<> run_orchestrator(std::optional<std::string>) {
  return BoxedError::text("orchestrator is not available in this build");
}

}  // namespace crossprobe::driver
