#pragma once
// One run from prompt to answer, the one retry of an execution answer without usable edits,
// and the helpers the action runtime and the prompt runner share with them.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/run/records.h"

namespace cmd {

// The continuation a run belongs to; all zero for a first run.
struct runtimeContinuationState {
  std::string Phase; // "", "tool_execution" or "verification_failure"
  int64_t Step = 0;
  int64_t Budget = 0;
};

struct retryDecision {
  std::string reason;
  std::string responseID; // of the failed answer
  bool retry = false;
};

retryDecision invalidExecutionRetryReason(const RunResponse* answer, const base::Error* err);
// Sets runtime_phase, runtime_step and runtime_budget (null becomes an object).
nlohmann::ordered_json& applyRuntimeContinuationState(nlohmann::ordered_json& context,
                                                      std::string_view phase, int64_t step,
                                                      int64_t budget);
std::string buildRetryIntentInstruction(const nlohmann::ordered_json& context,
                                        std::string_view reason);
std::string extractInvalidTopLevelDir(std::string_view reason);
bool localDocsOnlyEditSet(const std::vector<CodeEdit>& edits);
bool localDocumentationPath(std::string_view path);
// "Runtime continuation: <label>. Iteration <step> of <budget>.\n", a hint and an empty line.
std::string buildRuntimeContinuationHeader(std::string_view label, int64_t step, int64_t budget);

} // namespace cmd
