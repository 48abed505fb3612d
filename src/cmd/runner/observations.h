#pragma once
// What the service is told after a batch of proposed actions ran or was denied: one
// observation per action, the continuation prompt built from them, and the runtime plan text
// the chat shows.
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/run/records.h"
#include "cmd/runtime/runtime.h"

namespace cmd {

struct actionObservation {
  cmd::Action Action;        // as proposed
  std::string Output;        // trimmed; "" for a denial
  std::string ContextOutput; // trimmed; the output when blank; "" for a denial
  std::string Error;         // the error's text; "denied by user" for a denial
  int64_t ExitCode = 0;      // -1 for a denial; 0 when the action failed before a result
  bool TimedOut = false;
};

inline constexpr std::string_view kDeniedByUser = "denied by user";

// The observation of an action that ran (with whatever result and error it gave).
actionObservation observeAction(const cmd::Action& action, const actionExecution& execution);
// The observation of an action the user refused.
actionObservation deniedObservation(const cmd::Action& action);

// The input of the continuation run in phase "tool_execution".
std::string buildToolObservationInput(const std::vector<actionObservation>& observations,
                                      int64_t step, int64_t budget);

// "Runtime next phase: ..." and the numbered plan items; "" without a state.
std::string renderRuntimePlan(const runtimeState* state);

} // namespace cmd
