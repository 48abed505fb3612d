#pragma once
// The `quorvel` entry in the YAML configuration files of goose (a member of the top-level
// `extensions` mapping) and Continue (an item named quorvel of the top-level `mcpServers`
// list). Edits splice the text so the user's comments, order and quoting stay; yaml-cpp only
// tells where things are.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cliapp {

// `quoteYAMLString`: double quotes, backslashes doubled, then double quotes escaped.
std::string quoteYAMLString(std::string_view s);

// The writers' whole documents.
std::string continueMCPDocument(std::string_view command, const std::vector<std::string>& args);
std::string gooseMCPDocument(std::string_view command, const std::vector<std::string>& args);

// The text with our entry in place of any earlier one (or added); errors when the text is not
// YAML or its container has another type.
base::Result<std::string> upsertGooseExtension(std::string_view text, std::string_view command,
                                               const std::vector<std::string>& args);
base::Result<std::string> upsertContinueServer(std::string_view text, std::string_view command,
                                               const std::vector<std::string>& args);

// The text without our entry; nullopt when there was none (or the text is not YAML).
std::optional<std::string> removeGooseExtension(std::string_view text);
std::optional<std::string> removeContinueServer(std::string_view text);

// True when the text is nothing but a Continue writer document (whatever command and args).
bool isContinueWriterDocument(std::string_view text);

} // namespace cliapp
