#pragma once
// Edits of a JSON settings file a team shares: one member of one object is set or removed, and
// every other byte of the text (key order, indentation, line ends, the final line break) stays.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cliapp {

// The text with member `key` of the object reached through `containerPath` (members of the top
// object downwards; missing ones are added) set to `value`. The result is parsed before it is
// given back; an error when the text is not a JSON object or the edit would not give the
// document asked for.
base::Result<std::string> spliceJSONMember(std::string_view text,
                                           const std::vector<std::string>& containerPath,
                                           std::string_view key,
                                           const nlohmann::ordered_json& value);

// The text without member `key` of that object; nullopt when it has no such member. With
// `dropEmptyContainers`, a container on the path left empty goes too (the top object stays).
base::Result<std::optional<std::string>>
removeJSONMember(std::string_view text, const std::vector<std::string>& containerPath,
                 std::string_view key, bool dropEmptyContainers);

// `text` with member `key` of the object at `containerPath` as `committed` holds it: left as it is
// where it reads the same, else the committed value spliced in. nullopt when the commit holds no
// such member (or either text is no JSON object).
std::optional<std::string> keepCommittedJSONMember(std::string_view text,
                                                   std::string_view committed,
                                                   const std::vector<std::string>& containerPath,
                                                   std::string_view key);

// The array member `key` of the top object with the string `value` added at its end, laid out
// like its elements (one line, or one element a line); the member is made when missing.
base::Result<std::string> appendJSONArrayString(std::string_view text, std::string_view key,
                                                std::string_view value);
// The text without the string `value` in the array member `key` of the top object, every other
// byte kept; nullopt when it is not there. An array left empty goes with its member when
// `dropEmptyMember`.
base::Result<std::optional<std::string>> removeJSONArrayString(std::string_view text,
                                                               std::string_view key,
                                                               std::string_view value,
                                                               bool dropEmptyMember);

} // namespace cliapp
