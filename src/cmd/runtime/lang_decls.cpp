/*
 * Answers every declaration upsert verb with a failure naming the verb as not yet available;
 * nothing is read or written.
 */
#include "cmd/runtime/lang_decls.h"

#include "base/text.h"

namespace cmd {

base::Result<std::string> executeRuntimeDeclarationVerb(std::string_view verb, std::string_view,
                                                        const std::filesystem::path&) {
  return base::fail("filesystem command " + base::goQuote(verb) + " is not available yet");
}

} // namespace cmd
