#pragma once
// Conversation history in a run's context, and its compaction into a summary plus the most
// recent turns.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/run/records.h"

namespace cmd {

inline constexpr std::string_view kConversationSummaryPrefix =
    "Conversation summary for continuity:\n";

// Adds the history (unless omitted) and the language follow-up keys; a null context stays
// null when there are no turns.
nlohmann::ordered_json mergeConversationContext(nlohmann::ordered_json context,
                                                const std::vector<ChatTurn>& turns,
                                                std::string_view input, bool omitHistory);
// The context of a compaction request; null when no turn gives an entry.
nlohmann::ordered_json compactConversationContext(const std::vector<ChatTurn>& turns);
std::vector<ChatTurn> normalizeConversationForCompaction(const std::vector<ChatTurn>& turns);
std::vector<ChatTurn> compactConversationTurns(std::string_view summary,
                                               const std::vector<ChatTurn>& turns);
bool isCompactedConversationTurn(std::string_view role, std::string_view content);
std::string buildConversationCompactionPrompt(std::string_view instruction);
bool shouldAutoCompactConversation(std::string_view model, std::string_view input,
                                   const std::vector<ChatTurn>& turns,
                                   const nlohmann::ordered_json& context);
int64_t estimatedModelContextWindow(std::string_view model);
int64_t estimateConversationContextTokens(std::string_view input,
                                          const nlohmann::ordered_json& context);
int64_t estimateStringTokens(std::string_view text);

} // namespace cmd
