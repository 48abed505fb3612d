#pragma once
// Edits of a JSON settings file a team shares (or one with the user's comments): one member of one
// object is set or removed, and every other byte of the text (key order, indentation, line ends,
// comments, the final line break) stays.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cliapp {

// What an agent accepts in its JSON settings: plain JSON, comments (`//`, `/* */`), or comments
// and a comma after the last member of an object or array.
enum class JSONDialect { Strict, Comments, CommentsAndTrailingCommas };

// The dialect of the agent that reads `path`: VS Code's mcp.json, OpenCode's opencode.json and
// Amp's settings.json as JSONC with trailing commas; Gemini CLI's settings.json with comments;
// every other agent file as plain JSON.
JSONDialect agentJSONDialect(std::string_view path);

// `text` with what the dialect allows beside plain JSON (comments, trailing commas) blanked out,
// every other byte where it was (line breaks inside a comment stay). Plain JSON is given back as
// it is.
std::string blankJSONExtras(std::string_view text, JSONDialect dialect);
// Whether the text holds comments or trailing commas the dialect allows.
bool hasJSONExtras(std::string_view text, JSONDialect dialect);
// The document, read as the dialect reads it: an object (blank text is an empty one).
base::Result<nlohmann::ordered_json> parseAgentJSON(std::string_view text, JSONDialect dialect);

// The text with member `key` of the object reached through `containerPath` (members of the top
// object downwards; missing ones are added) set to `value`. The result is parsed before it is
// given back; an error when the text is not a JSON object or the edit would not give the
// document asked for.
base::Result<std::string> spliceJSONMember(std::string_view text,
                                           const std::vector<std::string>& containerPath,
                                           std::string_view key,
                                           const nlohmann::ordered_json& value,
                                           JSONDialect dialect = JSONDialect::Strict);

// The text without member `key` of that object; nullopt when it has no such member. With
// `dropEmptyContainers`, a container on the path left empty goes too (the top object stays).
base::Result<std::optional<std::string>>
removeJSONMember(std::string_view text, const std::vector<std::string>& containerPath,
                 std::string_view key, bool dropEmptyContainers,
                 JSONDialect dialect = JSONDialect::Strict);

// `text` with member `key` of the object at `containerPath` as `committed` holds it: left as it is
// where it reads the same, else the committed value spliced in. nullopt when the commit holds no
// such member (or either text is no JSON object).
std::optional<std::string> keepCommittedJSONMember(std::string_view text,
                                                   std::string_view committed,
                                                   const std::vector<std::string>& containerPath,
                                                   std::string_view key,
                                                   JSONDialect dialect = JSONDialect::Strict);

// The array member `key` of the top object with the string `value` added at its end, laid out
// like its elements (one line, or one element a line); the member is made when missing.
base::Result<std::string> appendJSONArrayString(std::string_view text, std::string_view key,
                                                std::string_view value,
                                                JSONDialect dialect = JSONDialect::Strict);
// The text without the string `value` in the array member `key` of the top object, every other
// byte kept; nullopt when it is not there. An array left empty goes with its member when
// `dropEmptyMember`.
base::Result<std::optional<std::string>>
removeJSONArrayString(std::string_view text, std::string_view key, std::string_view value,
                      bool dropEmptyMember, JSONDialect dialect = JSONDialect::Strict);

// The text of member `key`'s value in the object at `containerPath`, as it stands (its layout
// and comments); nullopt when there is no such member.
std::optional<std::string> memberValueText(std::string_view text,
                                           const std::vector<std::string>& containerPath,
                                           std::string_view key,
                                           JSONDialect dialect = JSONDialect::Strict);
// The text with member `key` set to `valueText` as written (a value taken out of a file before),
// in place of the value standing there, or added where none stands.
base::Result<std::string> restoreJSONMemberText(std::string_view text,
                                                const std::vector<std::string>& containerPath,
                                                std::string_view key, std::string_view valueText,
                                                JSONDialect dialect = JSONDialect::Strict);
// The array member `key` of the object at `containerPath` with `value` added at its end, laid
// out like its elements (on the array's line, or one element a line); the member is made when
// missing. Every other byte stays.
base::Result<std::string> appendJSONArrayValue(std::string_view text,
                                               const std::vector<std::string>& containerPath,
                                               std::string_view key,
                                               const nlohmann::ordered_json& value,
                                               JSONDialect dialect = JSONDialect::Strict);
// The text without element `index` of that array, every other byte kept; an array left empty
// goes with its member when `dropEmptyMember`.
base::Result<std::string> removeJSONArrayElement(std::string_view text,
                                                 const std::vector<std::string>& containerPath,
                                                 std::string_view key, size_t index,
                                                 bool dropEmptyMember,
                                                 JSONDialect dialect = JSONDialect::Strict);

} // namespace cliapp
