#pragma once
// Shortening of the texts the skill and command execution tools return: the JSON block after a
// "Compressed Context:" line becomes a short digest, and long or signal-bearing output keeps
// only the lines around interesting lines, or its head and tail, falling back to the whole
// text when too little is left. QUORVEL_CONTEXT_OUTPUT_POLICY "off" leaves only the trimming.
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mcpserver {

inline constexpr std::string_view kTruncationMarker = "...[truncated]";
inline constexpr int64_t kCompactionBudgetBytes = 24576;

std::string compactMCPToolOutput(std::string_view toolName, std::string_view input,
                                 std::string_view output);
// False only when QUORVEL_CONTEXT_OUTPUT_POLICY, trimmed and lower-cased, is "off".
bool contextOutputCompactionEnabled();

std::string compactStructuredPromptContext(std::string_view toolName, std::string_view output);
// The digest of the structured context, or nothing.
std::optional<std::string> compactStructuredContextJSON(std::string_view text);
bool implementationContextNeedsRefs(const nlohmann::ordered_json& context);
bool structuredContextHasCodeRefs(const nlohmann::ordered_json& context);
// The value's text form on one line, cut to `limit` bytes with "..."; empty when absent.
std::string summarizeCompactContextValue(const nlohmann::ordered_json* value, int64_t limit);

bool shouldCompactMCPToolOutput(std::string_view toolName, std::string_view input,
                                std::string_view text);
bool shouldFallbackToRawMCPToolOutput(std::string_view toolName, std::string_view input,
                                      std::string_view raw, std::string_view compacted);
bool hasStrongMCPOutputSignals(std::string_view toolName, std::string_view input,
                               std::string_view text);

size_t countMeaningfulMCPOutputLines(const std::vector<std::string>& lines);
std::vector<std::string> splitMCPOutputLines(std::string_view text);
std::vector<std::string> selectInterestingMCPOutputLines(std::string_view input,
                                                         const std::vector<std::string>& lines);
bool isInterestingMCPOutputLine(std::string_view input, std::string_view line);
std::vector<std::string> headTailMCPOutputLines(const std::vector<std::string>& lines, size_t head,
                                                size_t tail);

} // namespace mcpserver
