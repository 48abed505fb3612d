// The agent integrations hang their subtrees on the root here: `mcp` (with install,
// uninstall, remove, list, doctor and the hidden serve), `doctor`, `skills` (with its review
// group) and `remove` (with skills, auth, all and the hidden generated; `remove auth` runs
// runRemoveAuth of the account commands). Commands whose handlers are still to come are
// registered all the same and fail with "<command> is not available yet".
#include "cliapp/auth_logout.h"
#include "cliapp/commands.h"
#include "cliapp/mcp_commands.h"
#include "cliapp/skills_commands.h"

namespace cliapp {

namespace {

Command& addPending(Command& parent, std::string use, std::string shortText) {
  auto& cmd = parent.addCommand(std::move(use), std::move(shortText));
  cmd.setRun(runNotAvailableYet);
  return cmd;
}

void addDoctorCommand(Command& root) {
  addPending(root, "doctor", "Diagnose your Quorvel setup and connectivity")
      .setLong("The doctor command checks your API connectivity, authentication, and local "
               "namespace configuration.");
}

void addRemoveCommands(Command& root) {
  auto& remove = root.addCommand("remove", "Remove local Quorvel artifacts");
  remove.setRun([](Command& cmd, const Args&) -> base::Result<void> {
    cmd.printHelp();
    return {};
  });
  addPending(remove, "skills", "Remove local Quorvel skills and workflow scaffolds");
  remove.addCommand("auth", "Remove saved local Quorvel authentication settings")
      .setRun([](Command& cmd, const Args& args) { return runRemoveAuth(cmd, args); });
  addPending(remove, "all", "Remove local Quorvel artifacts and the user's ~/.quorvel directory");
  addPending(remove, "generated", "Deprecated alias for removing Quorvel-generated skill scaffolds")
      .setHidden();
}

} // namespace

void addAgentIntegrationCommands(Command& root) {
  addMcpCommands(root);
  addDoctorCommand(root);
  addSkillsCommands(root);
  addRemoveCommands(root);
}

} // namespace cliapp
