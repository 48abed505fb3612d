#pragma once
// How well the service's context answers matched the files the agent then worked on.
#include <string_view>

namespace quorvel {
struct ContextResult;
}

namespace mcpserver {

// Adds the paths a context answer suggested (none: nothing).
void recordContextSuggestions(const quorvel::ContextResult* result);
// +2 for a path the session used, -2 for one marked as not used, 0 for both or neither.
int contextFeedbackScore(std::string_view path);

} // namespace mcpserver
