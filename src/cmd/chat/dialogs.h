#pragma once
// The chat's selection dialogs (model, permission mode, persona) and its follow-up actions:
// the pieces that the input dispatch and tests reach besides the model's own methods.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "cmd/run/records.h"
#include "platform/terminal/keys.h"

namespace cmd {

class model;

// ---- selection dialogs ----

// The option index that a digit key picks: "1" to the smaller of `maxDigit` and `count`;
// nothing for other keys.
std::optional<int> dialogDigitChoice(const platform::terminal::Key& key, int maxDigit, int count);

// ---- follow-up actions ----

// The label of one option of the follow-up dialog.
std::string followupActionLabel(const Action& action);
// The command line sent to the source-control endpoint for `action`: an issue proposal gets
// its title and body quoted; any other command is returned trimmed.
std::string buildFollowupSCMCommand(std::span<const ChatTurn> conversation, const Action& action);
// The trimmed content of the last assistant turn; "" when there is none.
std::string lastAssistantConversationContent(std::span<const ChatTurn> conversation);
// The trimmed text cut before its run trailer (metrics, runtime plan, proposed actions, intent,
// source-control error).
std::string stripCLIssueRuntimeTail(std::string_view text);
// Whether the issue body is the conversation text rather than the proposed description.
bool shouldUseConversationIssueBody(std::string_view description, std::string_view conversation);
// Whether a text is laid out as an issue (a title line or heading, or the usual sections).
bool looksLikeStructuredCLIssueBody(std::string_view text);
// The Markdown work summary of the conversation, with the transcript added when the summary
// alone is very short; `now` is shown in local time.
std::string renderConversationSummary(std::span<const ChatTurn> conversation,
                                      std::string_view transcript, base::Clock::time_point now);

} // namespace cmd
