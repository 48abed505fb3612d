// Stand-ins for the action and code-edit approval dialogs until they land: the dialogs show
// what is proposed and any decision drops the batch without running anything.
#include "base/terminal_text.h"
#include "cmd/chat/model.h"
#include "cmd/runner/styles.h"

namespace cmd {

Cmd model::confirmAction() {
  appendStyled(dimStyle(), "Local actions are not available in the chat yet; skipped.");
  finishApproval();
  return {};
}

Cmd model::handleEditApprovalKey(const platform::terminal::Key&) {
  appendStyled(dimStyle(), "Code changes are not available in the chat yet; skipped.");
  finishEditApproval();
  return {};
}

std::string model::renderApprovalPrompt() const {
  if (currentActionIdx < 0 || static_cast<size_t>(currentActionIdx) >= pendingActions.size())
    return "";
  const Action& a = pendingActions[static_cast<size_t>(currentActionIdx)];
  return "Action Required: " + base::escapeTerminalControls(a.Command);
}

std::string model::renderEditApprovalPrompt() const {
  return "Code Changes Proposed\n\n" + base::stripTerminalControls(pendingEditPreview);
}

} // namespace cmd
