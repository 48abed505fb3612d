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
// `note`, when given, is set to what the answer should add to its message, or emptied: a new
// overload added beside the existing ones names them ("added atLeast(String) beside
// atLeast(JavaVersion)").
base::Result<std::string> upsertDeclaration(std::string_view verb, std::string_view text,
                                            std::string_view shown, std::string_view name,
                                            std::string_view declaration,
                                            std::string* note = nullptr);

// The subject of the declaration verb `verb` in messages ("python def"), or nullopt when there
// is no such verb.
std::optional<std::string_view> declarationSubject(std::string_view verb);

} // namespace edit
