#pragma once
// Go's source edits: imports added and removed, declarations (functions, methods, types,
// values) put in or replaced; every result goes through gofmt before it is written.
#include <string>
#include <string_view>

#include "base/error.h"

namespace edit {

// Refuses an upsert name that is not valid UTF-8: names are spliced into regular expressions,
// which would not compile, so the old declaration would go unfound and be duplicated.
base::Result<void> checkUpsertName(std::string_view name);

// Each routine takes the file's text and answers the new text, printed by gofmt; `displayPath`
// is the path the action named, shown in messages. An edit that changes nothing answers the
// text as it was.
base::Result<std::string> updateGoImport(std::string_view text, std::string_view displayPath,
                                         std::string_view importPath);
base::Result<std::string> removeGoImport(std::string_view text, std::string_view displayPath,
                                         std::string_view importPath);
base::Result<std::string> upsertGoFunc(std::string_view text, std::string_view displayPath,
                                       std::string_view name, std::string_view snippet);
base::Result<std::string> upsertGoType(std::string_view text, std::string_view displayPath,
                                       std::string_view name, std::string_view snippet);
// `keyword` is "var" or "const".
base::Result<std::string> upsertGoValueSpec(std::string_view text, std::string_view displayPath,
                                            std::string_view name, std::string_view snippet,
                                            std::string_view keyword);

} // namespace edit
