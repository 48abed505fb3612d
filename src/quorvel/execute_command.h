#pragma once
// Local classification of an agent's command (Portuguese and English words alike) into an
// intent and a task shape, and the automatic execution context that Client::ExecuteCommand
// attaches to it. The run client has a classification of its own (other words and texts); it
// shares the profile and how its keys are written.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "quorvel/records.h"

namespace quorvel {

// Exploration limits for one task shape; the run client's classification uses it too, with a
// scope width of its own.
struct taskShapeProfile {
  std::string_view TaskShape;
  std::string_view BudgetProfile;
  std::string_view ExplorationMode;
  std::string_view SubagentPolicy;
  int64_t MaxCrossServiceHops = 0;
  int64_t MaxPatternAnalogs = 0;
  bool PreferDirectAnswer = false;
  bool PreferDiff = false;
  std::string_view ScopeWidth = {};
  bool operator==(const taskShapeProfile&) const = default;
};

// Writes the profile's keys into `context` in a fixed order; empty texts, zero limits and
// false preferences are left out.
void putTaskShapeKeys(nlohmann::ordered_json& context, const taskShapeProfile& profile);

// The first word of the trimmed input is "/usage", ignoring case.
bool isUsageCommand(std::string_view input);
// The nine-line plan summary; "No usage data returned." for a null usage.
std::string renderUsageSummary(const UsageResult* usage);

// implement, fix, analyze, context or explain.
std::string inferCommandIntent(std::string_view input);
taskShapeProfile inferCommandTaskShapeProfile(std::string_view input, std::string_view intent);
bool looksLikeImplementationDiscovery(std::string_view text);
std::string buildAutomaticCommandScopingInstruction(
    std::string_view intent, std::string_view taskShape, std::string_view budgetProfile,
    std::string_view explorationMode, std::string_view subagentPolicy, int64_t maxCrossServiceHops,
    int64_t maxPatternAnalogs, bool preferDirectAnswer, bool preferDiff);
// The context object sent with the command (keys ascending).
JSONObject buildAutomaticExecutionContext(std::string_view input);

} // namespace quorvel
