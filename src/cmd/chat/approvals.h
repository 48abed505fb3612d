#pragma once
// The chat's approval of proposed actions and code edits: how risky an action is, what the
// dialogs show, and the continuation runs that report a batch's results or a failed
// verification back to the service.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "cmd/run/records.h"
#include "cmd/runner/observations.h"
#include "platform/terminal/program.h"

namespace cmd {

class Client;

enum class actionRisk { low, medium, high, critical };

actionRisk classifyActionRisk(const Action& action);
std::string actionRiskLabel(actionRisk risk);
int approvalRiskColor(actionRisk risk);
std::string approvalRiskGuidance(actionRisk risk);

// Whether running the action may have changed files (shell, an empty type and source-control
// actions count as changing).
bool runtimeActionMutatesFilesystem(const Action& action);

// The key of a session-wide approval: the command up to its first blank, as written.
std::string sessionApprovalKey(std::string_view command);
// Whether an earlier "Allow for this session" covers the action: only low- and medium-risk
// actions are ever covered.
bool rememberedForSession(const std::set<std::string>& approved, const Action& action);

// Whether one of the actions reads (read, cat, read_range) a file git ignores in the repository
// of the working folder; the path is taken relative to the sandbox root, which copies that
// folder. Such a batch is asked about like a write: never run without asking, never covered by
// an approval for the session.
bool readsGitIgnoredFile(const std::vector<Action>& actions,
                         const std::filesystem::path& workingFolder);

// A command as the chat shows it: one line, control characters and line breaks visibly
// escaped, so what the user approves is exactly what runs.
std::string displayedCommand(std::string_view command);

// The continuation run after a batch of actions (phase "tool_execution"); no command for an
// empty list or without a client.
platform::terminal::Cmd continueAfterActionsCmd(std::vector<actionObservation> observations,
                                                int64_t step, int64_t budget,
                                                std::shared_ptr<Client> client,
                                                std::vector<ChatTurn> conversation,
                                                base::Context ctx = base::Context::background());
// The continuation run after a failed verification (phase "verification_failure"); no
// command for a blank report or without a client.
platform::terminal::Cmd
continueAfterVerificationCmd(std::shared_ptr<Client> client, std::string_view verificationOutput,
                             std::vector<ChatTurn> conversation, int64_t step, int64_t budget,
                             base::Context ctx = base::Context::background());

} // namespace cmd
