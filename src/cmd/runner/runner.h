#pragma once
// The one-shot prompt runner: one agent turn for a direct prompt, driven to its end on the
// console. Proposed actions are put to the user and run in the task sandbox, every result is
// reported at once, the service continues within the runtime budget, and approved code edits
// are applied and verified in the sandbox and then promoted into the workspace.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "cmd/run/records.h"
#include "cmd/runner/observations.h"

namespace cmd {

class Client;

inline constexpr int64_t kDefaultRuntimeBudget = 4;
// However many continuations a service answer grants, a task asks for no more than this.
inline constexpr int64_t kMaxRuntimeBudget = 20;

// A task's continuation budget, read from its first answer only: the one it grants, at most
// kMaxRuntimeBudget, else the default.
int64_t taskRuntimeBudget(const runtimeState* first);

// How a direct prompt ended. `failed`: a run, the sandbox, applying the code edits or their
// promotion failed (the program then ends with status 1). A failed action, a spent budget, a
// denial or edits discarded after a failed verification still complete the task.
enum class promptOutcome { completed, failed };

// Runs the whole task on `out` and `in`. Colours and the spinner only when `out` is standard
// output on a terminal.
promptOutcome runOnce(Client& client, std::string_view prompt, std::ostream& out, std::istream& in);

// "Proposed action\nType: ...\nCommand: ...\nDescription: ...", fit for a terminal: type and
// command show their control characters and line breaks escaped, so each is exactly one line;
// the description loses its control characters and its further lines are indented. All three
// show bidirectional controls and zero-width characters escaped.
std::string renderActionReview(const Action& action);

// Prints the question, reads one line: true for "y" or "yes" in any case and with blanks
// around; any other line, and end of input before a line feed, is false.
bool promptApprove(std::istream& in, std::ostream& out, std::string_view question);

// The metrics block of an answer; nothing without one. `client` may be null.
void displayMetrics(std::ostream& out, const Client* client, const RunResponse* answer,
                    bool colour);

// What the service receives for an observation: the compacted text in `output`, the full text
// in `context_output`.
actionExecutionResult toolOutputOf(const actionObservation& observation);

// The step of the next continuation: false (and no change) when the budget is spent; a budget
// below 1 counts as the default.
bool advanceRuntimeStep(int64_t& step, int64_t budget);

} // namespace cmd
