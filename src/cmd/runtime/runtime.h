#pragma once
// The local action runtime's single door: one proposed action (shell, filesystem verb or
// source-control request) is run in a root folder and comes back as one actionExecutionResult.
// The root is always passed explicitly; the process's working folder is never changed, since
// background work (a chat run still going after Esc) may run at the same time.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/run/records.h"

namespace re2 {
class RE2;
}

namespace cmd {

class Client;

inline constexpr size_t kActionOutputLimit = 16384;
inline constexpr std::string_view kOutputTruncationMarker = "...[truncated]";

// What running one action gave: a shell action may bring a result together with an error.
struct actionExecution {
  std::optional<actionExecutionResult> result;
  std::optional<base::Error> error;
};

// Routes the action by its type. `client` may be null; an empty `root` means the current
// working folder. Canceling `ctx` stops a shell action's command (its error is then
// base::ErrCanceled()).
actionExecution executeActionInRoot(Client* client, std::string_view root, const Action& action,
                                    const base::Context& ctx = base::Context::background());

// The verb's message.
base::Result<std::string> executeFilesystemActionInRoot(std::string_view command,
                                                        std::string_view root);
// The verb dispatcher, with paths resolved beneath `root` (absolute, real path).
base::Result<std::string> executeFilesystemActionRaw(std::string_view command,
                                                     const std::filesystem::path& root);
// The shell runner; `policy` is the context output policy of the caller's client.
actionExecution
executeShellActionDetailedInRoot(std::string_view command, std::string_view root,
                                 std::string_view policy,
                                 const base::Context& ctx = base::Context::background());

// Sets the result's context output: its trimmed output, or the compaction of it.
void applyContextOutputPolicy(std::string_view policy, std::string_view command,
                              actionExecutionResult* result);
// The client's context output policy when set, else the process-wide one; normalised.
std::string contextOutputPolicyForClient(const Client* client);

// The path rule: a cleaned path relative to the root, or "path is required" / "path %q escapes
// the current workspace". With keepAbsolute an absolute path comes back cleaned.
base::Result<std::string> normalizeRuntimePath(std::string_view text, bool keepAbsolute = false);
// The path rule plus the links on the way: the absolute path beneath `root` (a real path) that
// `text` names, refused with the escape error when a symbolic link on the way, or the last
// element itself, leads out of the root. The last element is not followed: a link inside the
// root to a place inside the root is returned as the link.
base::Result<std::filesystem::path> resolveRuntimePath(const std::filesystem::path& root,
                                                       std::string_view text);
// The real path of the folder actions run in: `root`, or the current working folder when blank.
base::Result<std::filesystem::path> runtimeRootPath(std::string_view root);

// The output cap: trimmed, cut after 16384 bytes with "\n...[truncated]".
std::string truncateActionOutput(std::string_view text);
// The same result from the output's first kActionOutputLimit bytes and whether it was longer.
std::string truncateActionOutput(std::string_view head, bool longer);

bool isReadOnlyFilesystemAction(const Action& action);
bool isExploratoryReadOnlyAction(const Action& action);
int64_t remainingRuntimeBudget(const runtimeState* state);
// Whether the chat may run the batch without asking; `state` may be null.
bool shouldAutoApproveActions(const runtimeState* state, const std::vector<Action>& actions,
                              std::string_view permissions);

// Patterns shared by the command package, compiled on first use.
const re2::RE2& fileLineReferencePattern();
const re2::RE2& gitTreeSlugPattern();

} // namespace cmd
