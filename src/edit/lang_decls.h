#pragma once
// The declaration upserts of the languages other than Go: a declaration put in, or put in place
// of the one of its name, by the syntax tree where the language has a grammar, else by text
// rules (lang_blocks.h).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "edit/json_edit.h"

namespace edit {

// The edit alone, without the write summary: `file` resolved beneath the root, `shown` the path
// as the command gave it (read errors name it). On an error nothing has been written.
base::Result<fileEdit> upsertDeclaration(std::string_view verb, const std::filesystem::path& file,
                                         std::string_view shown, std::string_view name,
                                         std::string_view declaration);

// The subject of the declaration verb `verb` in messages ("python def"), or nullopt when there
// is no such verb.
std::optional<std::string_view> declarationSubject(std::string_view verb);

} // namespace edit
