// Stand-ins for the selection and follow-up dialogs until they land: any key closes them.
#include "cmd/chat/model.h"

namespace cmd {

namespace {
// Every dialog closes the same way: the state goes back to none and the model, persona and action
// lists are emptied. No choice is applied and no command follows.
Cmd closeDialog(model& m) {
  m.state = approvalNone;
  m.modelOptions.clear();
  m.personaOptions.clear();
  m.pendingActions.clear();
  return {};
}
} // namespace

// The key is not looked at. Any key closes the model dialog and leaves config.Model as it was.
Cmd model::handleModelSelectionKey(const platform::terminal::Key&) {
  return closeDialog(*this);
}
Cmd model::handlePermissionsSelectionKey(const platform::terminal::Key&) {
  return closeDialog(*this);
}
Cmd model::handlePersonaSelectionKey(const platform::terminal::Key&) {
  return closeDialog(*this);
}
Cmd model::handleFollowupKey(const platform::terminal::Key&) {
  return closeDialog(*this);
}

std::string model::renderModelPrompt() const {
  return "Select Model";
}
std::string model::renderPermissionsPrompt() const {
  return "Model Permissions";
}
std::string model::renderPersonaPrompt() const {
  return "Select Agent Persona";
}
std::string model::renderFollowupPrompt() const {
  return "Plan Completed! What's next?";
}

} // namespace cmd
