#pragma once
// the import verbs of the other languages (<lang>_import_add_b64 and its use/using/require forms,
// rust_use_remove_b64), as the dispatcher runs them.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cmd {

// `verb` is the lower-cased verb, `rest` the text after it; paths resolve beneath `root` (a
// real path). Answers the verb's write summary.
base::Result<std::string> executeRuntimeImportVerb(std::string_view verb, std::string_view rest,
                                                   const std::filesystem::path& root);

} // namespace cmd
