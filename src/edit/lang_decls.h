#pragma once
// The declaration upserts of the languages other than Go: a declaration put in, or put in place
// of the one of its name, by the syntax tree where the language has a grammar, else by text
// rules (lang_blocks.h).
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace edit {

// The file's text with the declaration put in: `shown` is the path as the command gave it, for
// messages and the language (by its extension). The text as it was when nothing changes.
base::Result<std::string> upsertDeclaration(std::string_view verb, std::string_view text,
                                            std::string_view shown, std::string_view name,
                                            std::string_view declaration);

// The subject of the declaration verb `verb` in messages ("python def"), or nullopt when there
// is no such verb.
std::optional<std::string_view> declarationSubject(std::string_view verb);

} // namespace edit
