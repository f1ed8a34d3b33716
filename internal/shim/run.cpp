// The run loop. This build has no tunnel client yet, so a run that gets this far fails
// honestly instead of pretending to connect.
#include "internal/shim/cli.h"

namespace shim {

common::Task<common::Result<void>> Run(common::ContextPtr, cliOptions, std::string, std::string,
                                       std::string, std::shared_ptr<Logger>) {
  co_return common::Error("tunnel client not available in this build");
}

}  // namespace shim
