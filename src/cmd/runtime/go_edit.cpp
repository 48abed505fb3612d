#include "cmd/runtime/go_edit.h"

#include "base/text.h"

namespace cmd {

base::Result<std::string> executeRuntimeGoVerb(std::string_view verb, std::string_view,
                                               const std::filesystem::path&) {
  return base::fail("filesystem command " + base::goQuote(verb) + " is not available yet");
}

} // namespace cmd
