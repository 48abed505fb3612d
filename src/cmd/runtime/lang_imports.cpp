/*
 * Answers every import verb with a failure naming the verb as not yet available; nothing is read
 * or written.
 */
#include "cmd/runtime/lang_imports.h"

#include "base/text.h"

namespace cmd {

base::Result<std::string> executeRuntimeImportVerb(std::string_view verb, std::string_view,
                                                   const std::filesystem::path&) {
  return base::fail("filesystem command " + base::goQuote(verb) + " is not available yet");
}

} // namespace cmd
