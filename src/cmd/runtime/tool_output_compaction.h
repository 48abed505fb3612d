#pragma once
// Compaction of action output for the service's context: long or noisy output keeps its
// interesting lines with one line around each, or its head and tail; short plain output passes
// unchanged, and a compaction that keeps too little without a strong signal gives way to the
// raw output.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cmd {

std::string compactShellActionOutput(std::string_view command, std::string_view output);

bool shouldCompactShellActionOutput(std::string_view command, std::string_view output);
bool isLikelyNoisyCommand(std::string_view command);
bool isLikelyTestCommand(std::string_view command);
bool isInterestingToolOutputLine(std::string_view command, std::string_view line);
bool hasStrongShellOutputSignals(std::string_view command, std::string_view text);
bool shouldFallbackToRawShellToolOutput(std::string_view command, std::string_view raw,
                                        std::string_view compacted);

std::vector<std::string> splitToolOutputLines(std::string_view text);
std::vector<std::string> selectInterestingToolOutputLines(std::string_view command,
                                                          const std::vector<std::string>& lines);
std::vector<std::string> headTailToolOutputLines(const std::vector<std::string>& lines, size_t head,
                                                 size_t tail);
size_t countMeaningfulShellOutputLines(std::string_view text);

} // namespace cmd
