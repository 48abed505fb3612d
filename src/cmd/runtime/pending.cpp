// The verb dispatcher until its own file takes over.
#include "cmd/runtime/runtime.h"

namespace cmd {

base::Result<std::string> executeFilesystemActionRaw(std::string_view,
                                                     const std::filesystem::path&) {
  return base::fail("filesystem actions are not available yet");
}

} // namespace cmd
