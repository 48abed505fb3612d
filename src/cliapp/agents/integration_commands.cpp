// The agent integrations hang their subtrees on the root here: `mcp` (with install,
// uninstall, remove, list, doctor and the hidden serve), `doctor`, `skills` (with its review
// group) and `remove` (with skills, auth, all and the hidden generated; `remove auth` runs
// runRemoveAuth of the account commands).
#include "cliapp/agents/doctor.h"
#include "cliapp/agents/mcp_commands.h"
#include "cliapp/commands.h"
#include "cliapp/removal/remove_commands.h"
#include "cliapp/skills/skills_commands.h"

namespace cliapp {

void addAgentIntegrationCommands(Command& root) {
  addMcpCommands(root);
  addDoctorCommand(root);
  addSkillsCommands(root);
  addRemoveCommands(root);
}

} // namespace cliapp
