#pragma once
// Forms of a new text that no declaration verb upserts, and what to use for them instead.
#include <optional>
#include <string>
#include <string_view>

#include "edit/syntax_tree.h"

namespace edit {

// The refusal of a text (or a name) of a form the verb cannot upsert, saying which verb or form
// does it: a JavaScript or TypeScript function assigned to a member (`Runner.prototype.grep =
// function …`), a Kotlin `object` sent to a class verb. `kinds` are the verb's declaration kinds;
// nullopt for every other text.
std::optional<std::string> unsupportedTextForm(syntaxLanguage language, std::string_view kinds,
                                               std::string_view name, std::string_view text);

} // namespace edit
