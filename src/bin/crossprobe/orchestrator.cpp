#include "bin/crossprobe/roles.hpp"
#include "bin/crossprobe/settings.hpp"

namespace crossprobe::driver {

BoxedResult<> run_orchestrator(std::optional<std::string>) {
  if (auto made = create_log_dir(); !made) return BoxedError(made.error());
  // The rest of the run is not built yet: fail rather than pretend to pass.
  return BoxedError::text("orchestrator is not available in this build");
}

}  // namespace crossprobe::driver
