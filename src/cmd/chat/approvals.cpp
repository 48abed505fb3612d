#include "cmd/chat/approvals.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/context.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cmd/chat/dialog_box.h"
#include "cmd/chat/model.h"
#include "cmd/run/client.h"
#include "cmd/run/orchestration.h"
#include "cmd/runner/code_edits.h"
#include "cmd/runner/runner.h"
#include "cmd/runner/styles.h"
#include "cmd/runtime/runtime.h"
#include "cmd/runtime/verification.h"

namespace cmd {

namespace term = platform::terminal;

namespace {

constexpr int kActionBoxWidth = 60;
constexpr int kEditBoxMaxWidth = 110;
constexpr int kEditBoxMargin = 4;
constexpr int kEditBoxMinWidth = 20;
constexpr int kEditBoxColour = 208;
constexpr int kHighlightBackground = 12;
constexpr int kOptionPadding = 2;

enum actionChoice { allowOnce = 0, allowSession = 1, deny = 2 };
enum editChoice { allowEdits = 0, denyEdits = 1 };

const std::vector<std::string>& actionOptions() {
  static const std::vector<std::string> options = {"Allow once", "Allow for this session", "Deny"};
  return options;
}

const std::vector<std::string>& editOptions() {
  static const std::vector<std::string> options = {"Allow once", "Deny"};
  return options;
}

term::Style red() {
  return term::Style().foreground(kFailureColour);
}

// The option block of a dialog: "N. ❯ option" highlighted, "N.   option" otherwise.
std::string renderOptions(const std::vector<std::string>& options, int highlighted, int boxWidth) {
  std::string out;
  for (size_t i = 0; i < options.size(); ++i) {
    const bool on = static_cast<int>(i) == highlighted;
    out += renderDialogOption(fmt::format("{}. {}{}", i + 1, dialogMarker(on), options[i]), on,
                              kOptionPadding, kHighlightBackground, boxWidth);
  }
  return out;
}

bool sessionWide(actionRisk risk) {
  return risk == actionRisk::low || risk == actionRisk::medium;
}

// One continuation run in the background; the answer comes back as the chat's result message.
Cmd continuationCmd(std::shared_ptr<Client> client, std::string input,
                    std::vector<ChatTurn> conversation, std::string phase, int64_t step,
                    int64_t budget, base::Context ctx) {
  if (!client || base::trimSpace(input).empty())
    return {};
  return
      [client = std::move(client), input = std::move(input), conversation = std::move(conversation),
       phase = std::move(phase), step, budget, ctx = std::move(ctx)]() -> Msg {
        runtimeContinuationState state{phase, step, budget};
        auto result = client->RunWithConversationAndRuntimeState(ctx, input, conversation, state);
        return agentResultFromRun(*client, std::move(result));
      };
}

// After the batch's last action or a denial: all observations go back in one run.
Cmd continueBatch(model& m) {
  std::vector<actionObservation> observations = std::move(m.actionObservations);
  m.actionObservations.clear();
  std::vector<ChatTurn> conversation = m.conversation;
  m.startBusy("continuing after tool execution",
              {"summarizing tool observations", "continuing agent execution",
               "integrating runtime results", "finalizing response"});
  m.finishApproval();
  auto [step, advanced] = m.advanceRuntimeContinuation();
  if (!advanced) {
    m.appendStyled(dimStyle(), "Runtime continuation budget exhausted after tool execution.");
    m.stopBusy();
    return {};
  }
  m.execHint = fmt::format("continuing after tool execution ({}/{})", step, m.runtimeBudget);
  Cmd next = continueAfterActionsCmd(std::move(observations), step, m.runtimeBudget, m.client,
                                     std::move(conversation), m.startAgentRun());
  if (!next) {
    m.stopBusy();
    return {};
  }
  return m.onRunClient(std::move(next));
}

void reportObservation(model& m, const actionObservation& observation) {
  if (!m.client || m.openAIResponseID.empty())
    return;
  // The service learns of the result again through the continuation, so a failed report
  // changes nothing here.
  (void)m.client->SubmitToolOutputs(base::Context::background(), m.openAIResponseID,
                                    {toolOutputOf(observation)});
}

} // namespace

// ---------------------------------------------------------------------------------------
// Risk

actionRisk classifyActionRisk(const Action& action) {
  if (!base::equalFold(base::trimSpace(action.Type), "filesystem"))
    return actionRisk::high;
  std::vector<std::string> words = base::fields(action.Command);
  if (words.empty())
    return actionRisk::high;
  const std::string verb = base::toLower(words.front());
  for (std::string_view low : {"cat", "pwd", "read", "stat", "exists", "read_range"})
    if (verb == low)
      return actionRisk::low;
  for (std::string_view medium : {"ls", "find", "list", "tree", "search"})
    if (verb == medium)
      return actionRisk::medium;
  if (verb == "delete")
    return actionRisk::critical;
  return actionRisk::high;
}

std::string actionRiskLabel(actionRisk risk) {
  switch (risk) {
  case actionRisk::low:
    return "low";
  case actionRisk::medium:
    return "medium";
  case actionRisk::critical:
    return "critical";
  case actionRisk::high:
    break;
  }
  return "high";
}

int approvalRiskColor(actionRisk risk) {
  switch (risk) {
  case actionRisk::low:
    return 10;
  case actionRisk::medium:
    return 11;
  case actionRisk::critical:
    return 9;
  case actionRisk::high:
    break;
  }
  return 208;
}

std::string approvalRiskGuidance(actionRisk risk) {
  switch (risk) {
  case actionRisk::low:
    return "Read-only local inspection.";
  case actionRisk::medium:
    return "Exploratory local inspection; low side effects, but can widen context.";
  case actionRisk::critical:
    return "Deletes or destructive changes. Session-wide approval is disabled.";
  case actionRisk::high:
    break;
  }
  return "Can modify files or execute commands. Session-wide approval is disabled for "
         "higher-risk actions.";
}

bool runtimeActionMutatesFilesystem(const Action& action) {
  std::string type = base::trimSpace(action.Type);
  if (type.empty() || base::equalFold(type, "shell"))
    return true;
  return !isReadOnlyFilesystemAction(action);
}

std::string sessionApprovalKey(std::string_view command) {
  return std::string(command.substr(0, command.find_first_of(" \t")));
}

bool rememberedForSession(const std::set<std::string>& approved, const Action& action) {
  return sessionWide(classifyActionRisk(action)) &&
         approved.contains(sessionApprovalKey(action.Command));
}

std::string displayedCommand(std::string_view command) {
  return base::replaceAll(base::escapeTerminalControls(command), "\n", "\\n");
}

// ---------------------------------------------------------------------------------------
// Dialog rendering

std::string model::renderApprovalPrompt() const {
  if (currentActionIdx < 0 || static_cast<size_t>(currentActionIdx) >= pendingActions.size())
    return "";
  const Action& action = pendingActions[static_cast<size_t>(currentActionIdx)];
  const actionRisk risk = classifyActionRisk(action);
  const int colour = approvalRiskColor(risk);
  std::string body = fmt::format(
      "Action Required\n\nType: {}\nRisk: {}\nCommand: {}\nDescription: {}\n\n{}\n{}",
      base::stripTerminalControls(action.Type),
      term::Style().bold().foreground(colour).render(actionRiskLabel(risk)),
      term::Style().bold().render(displayedCommand(action.Command)),
      base::stripTerminalControls(action.Description),
      renderOptions(actionOptions(), approvalChoice, kActionBoxWidth), approvalRiskGuidance(risk));
  return renderDialogBox(body, colour, kActionBoxWidth, width);
}

std::string model::renderEditApprovalPrompt() const {
  std::string preview = base::trimSpace(base::stripTerminalControls(pendingEditPreview));
  if (preview.empty())
    preview = "No preview available.";
  // Before the first window size, and on very narrow terminals, a usable box all the same.
  const int boxWidth = width > 0
                           ? std::clamp(width - kEditBoxMargin, kEditBoxMinWidth, kEditBoxMaxWidth)
                           : kEditBoxMaxWidth;
  std::string body = fmt::format(
      "Code Changes Proposed\n\nIntent: {}\nEdits: {}\n\n{}\n{}\n\nReview the "
      "snippet(s) above before allowing these repository changes.",
      base::stripTerminalControls(base::trimSpace(pendingEditIntent)), pendingEdits.size(),
      renderOptions(editOptions(), approvalChoice, boxWidth), preview);
  return renderDialogBox(body, kEditBoxColour, boxWidth, width);
}

// ---------------------------------------------------------------------------------------
// Actions

Cmd model::confirmAction() {
  int choice = approvalChoice;
  while (currentActionIdx >= 0 && static_cast<size_t>(currentActionIdx) < pendingActions.size()) {
    const Action action = pendingActions[static_cast<size_t>(currentActionIdx)];
    const std::string shown = displayedCommand(action.Command);

    if (choice == deny) {
      appendStyled(red(), "Action denied: " + shown);
      actionObservation denied = deniedObservation(action);
      reportObservation(*this, denied);
      actionObservations.push_back(std::move(denied));
      // The rest of the batch is neither run nor reported.
      return continueBatch(*this);
    }
    if (choice == allowSession) {
      if (sessionWide(classifyActionRisk(action)))
        approvedSession.insert(sessionApprovalKey(action.Command));
      else
        appendStyled(dimStyle(), "Session-wide approval skipped for high-risk action; using "
                                 "one-time approval instead.");
    }
    appendStyled(term::Style().foreground(kSuccessColour), "Executing: " + shown);

    auto dir = sandbox.ensureTaskSandbox();
    if (!dir) {
      appendStyled(red(), "Sandbox error: " + dir.error().message());
      // An open dialog stays on this action so the user can try again; an automatic batch
      // stops here.
      if (state != approvalAction)
        finishApproval();
      viewport.gotoBottom();
      return {};
    }

    actionExecution run = executeActionInRoot(client.get(), *dir, action);
    actionObservation observation = observeAction(action, run);
    if (run.error) {
      if (!run.result)
        observation.ExitCode = -1;
      appendStyled(red(), "Execution error: " + run.error->message());
      if (!observation.Output.empty())
        appendStyled(dimStyle(), run.result->Output);
    } else {
      if (run.result && !base::trimSpace(run.result->Output).empty())
        appendStyled(dimStyle(), run.result->Output);
      if (runtimeActionMutatesFilesystem(action))
        sandbox.taskSandboxDirty = true;
    }
    reportObservation(*this, observation);
    actionObservations.push_back(std::move(observation));

    ++currentActionIdx;
    if (static_cast<size_t>(currentActionIdx) >= pendingActions.size())
      break;
    const Action& next = pendingActions[static_cast<size_t>(currentActionIdx)];
    if (!autoApprovedBatch && !rememberedForSession(approvedSession, next)) {
      state = approvalAction;
      viewport.gotoBottom();
      return {};
    }
    choice = allowOnce;
  }
  return continueBatch(*this);
}

Cmd continueAfterActionsCmd(std::vector<actionObservation> observations, int64_t step,
                            int64_t budget, std::shared_ptr<Client> client,
                            std::vector<ChatTurn> conversation, base::Context ctx) {
  if (observations.empty())
    return {};
  return continuationCmd(std::move(client), buildToolObservationInput(observations, step, budget),
                         std::move(conversation), "tool_execution", step, budget, std::move(ctx));
}

// ---------------------------------------------------------------------------------------
// Code edits

Cmd model::handleEditApprovalKey(const term::Key& key) {
  switch (key.type) {
  case term::KeyType::Tab:
  case term::KeyType::Up:
  case term::KeyType::Down:
    approvalChoice = approvalChoice == allowEdits ? denyEdits : allowEdits;
    return {};
  case term::KeyType::Enter:
    return confirmCodeEdits();
  case term::KeyType::Runes:
    if (key.runes == "1" || key.runes == "2") {
      approvalChoice = key.runes == "1" ? allowEdits : denyEdits;
      return confirmCodeEdits();
    }
    return {};
  default:
    return {};
  }
}

Cmd model::confirmCodeEdits() {
  if (pendingEdits.empty()) {
    finishEditApproval();
    return {};
  }
  if (approvalChoice == denyEdits) {
    appendStyled(red(), "Code changes denied by user");
    finishEditApproval();
    return {};
  }
  auto dir = sandbox.ensureTaskSandbox();
  if (!dir) {
    appendStyled(red(), "Sandbox error: " + dir.error().message());
    finishEditApproval();
    return {};
  }
  const std::vector<CodeEdit> edits = pendingEdits;
  const std::string intent = pendingEditIntent;
  auto applied =
      applyCodeEditsAndSyncInRoot(base::Context::background(), edits, intent, client.get(), *dir,
                                  sandbox.workspaceRoot, verification);
  if (!applied) {
    appendStyled(red(), "Apply error: " + applied.error().message());
    finishEditApproval();
    return {};
  }
  sandbox.taskSandboxDirty = true;
  finishEditApproval();
  if (!base::trimSpace(applied->log).empty())
    appendStyled(dimStyle(), applied->log);

  editsFailedVerification =
      applied->verificationFailed && !base::trimSpace(applied->report).empty();
  if (editsFailedVerification) {
    auto [step, advanced] = advanceRuntimeContinuation();
    if (!advanced) {
      // The failed edits stay in the sandbox; the end of the task will not promote them.
      appendStyled(dimStyle(), "Runtime continuation budget exhausted after verification "
                               "failure.");
      viewport.gotoBottom();
      return {};
    }
    startBusy(fmt::format("continuing after verification failure ({}/{})", step, runtimeBudget),
              {"analyzing verification failure", "planning corrective change",
               "generating follow-up fix", "finalizing response"});
    Cmd next = continueAfterVerificationCmd(client, applied->report, conversation, step,
                                            runtimeBudget, startAgentRun());
    viewport.gotoBottom();
    if (!next) {
      stopBusy();
      return {};
    }
    return onRunClient(std::move(next));
  }

  if (auto summary = sandbox.promoteTaskSandbox(base::Context::background()); !summary) {
    appendStyled(red(), "Sandbox promotion error: " + summary.error().message());
  } else {
    if (!base::trimSpace(summary->summary).empty())
      appendStyled(dimStyle(), summary->summary);
    if (!summary->syncFailure.empty())
      appendStyled(red(), summary->syncFailure);
  }
  viewport.gotoBottom();
  return {};
}

Cmd continueAfterVerificationCmd(std::shared_ptr<Client> client,
                                 std::string_view verificationOutput,
                                 std::vector<ChatTurn> conversation, int64_t step, int64_t budget,
                                 base::Context ctx) {
  return continuationCmd(
      std::move(client), buildVerificationFailureInput(verificationOutput, step, budget),
      std::move(conversation), "verification_failure", step, budget, std::move(ctx));
}

} // namespace cmd
