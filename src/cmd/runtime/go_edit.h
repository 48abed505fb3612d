#pragma once
// go_import_add, go_import_remove and the go_*_upsert_b64 verbs, as the dispatcher runs them.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cmd {

// `verb` is the lower-cased verb, `rest` the text after it; paths resolve beneath `root` (a
// real path). Answers the verb's write summary.
base::Result<std::string> executeRuntimeGoVerb(std::string_view verb, std::string_view rest,
                                               const std::filesystem::path& root);

} // namespace cmd
