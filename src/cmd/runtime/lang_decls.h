#pragma once
// the declaration upserts of the other languages (<lang>_<kind>_upsert_b64), as the dispatcher runs
// them.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "edit/json_edit.h"

namespace cmd {

// `verb` is the lower-cased verb, `rest` the text after it; paths resolve beneath `root` (a
// real path). Answers the verb's write summary.
base::Result<std::string> executeRuntimeDeclarationVerb(std::string_view verb,
                                                        std::string_view rest,
                                                        const std::filesystem::path& root);

// The edit alone, without the write summary: `file` resolved beneath the root, `shown` the path
// as the command gave it (read errors name it). On an error nothing has been written.
base::Result<edit::fileEdit> upsertRuntimeDeclaration(std::string_view verb,
                                                      const std::filesystem::path& file,
                                                      std::string_view shown, std::string_view name,
                                                      std::string_view declaration);

} // namespace cmd
