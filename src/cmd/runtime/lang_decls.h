#pragma once
// the declaration upserts of the other languages (<lang>_<kind>_upsert_b64), as the dispatcher runs
// them.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cmd {

// `verb` is the lower-cased verb, `rest` the text after it; paths resolve beneath `root` (a
// real path). Answers the verb's write summary.
base::Result<std::string> executeRuntimeDeclarationVerb(std::string_view verb,
                                                        std::string_view rest,
                                                        const std::filesystem::path& root);

} // namespace cmd
