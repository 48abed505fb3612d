#pragma once
// Readers of a tool call's arguments. The advertised schemas are not enforced, so every
// handler reads its own arguments through these: a missing key, or a value of another JSON
// type than the one asked for, gives the default.
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "mcp/server.h"

namespace mcpserver {

using Args = nlohmann::ordered_json;

// The call's arguments when they are a JSON object, else an empty object.
const Args& getArgs(const mcp::ToolRequest& request);
// The value when it is a text (an empty one too, untrimmed), else `def`.
std::string getStringArg(const Args& args, std::string_view key, std::string_view def = {});
// A JSON boolean as is; the texts 1/y/yes/true and 0/n/no/false (trimmed, any case); else `def`.
bool getBoolArg(const Args& args, std::string_view key, bool def);
// The value when it is a JSON object, else nullptr.
const Args* getMapArg(const Args& args, std::string_view key);
// The value when it is a JSON number (a number written as text counts as absent), else `def`.
double getFloatArg(const Args& args, std::string_view key, double def);
// Whether the key holds a text (an empty one too).
bool hasStringArg(const Args& args, std::string_view key);
// The first text that is not blank, trimmed; empty when all are blank.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);
// A number cut toward zero to a whole number, clamped to the 64-bit range (NaN gives 0).
int64_t wholeNumber(double v);

// The longest argument an error answer quotes whole, in bytes.
inline constexpr size_t kQuotedArgumentBytes = 200;
// An error answer's text with every text argument of the call (at any depth, trimmed) that is
// longer than kQuotedArgumentBytes cut wherever the text quotes it, the service's message
// included: its first bytes up to that many, at a character boundary, then "…(<n> bytes)".
std::string cutQuotedArguments(std::string text, const Args& args);

} // namespace mcpserver
