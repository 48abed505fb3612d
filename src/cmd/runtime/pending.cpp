// The shell runner and the verb dispatcher until their own files take over.
#include "cmd/runtime/runtime.h"

namespace cmd {

actionExecution executeShellActionDetailedInRoot(std::string_view, std::string_view,
                                                 std::string_view) {
  return {std::nullopt, base::Error("shell actions are not available yet")};
}

base::Result<std::string> executeFilesystemActionRaw(std::string_view,
                                                     const std::filesystem::path&) {
  return base::fail("filesystem actions are not available yet");
}

} // namespace cmd
