// The agent integrations hang their subtrees on the root here: `mcp` (with install,
// uninstall, remove, list, doctor and the hidden serve), `doctor`, `skills` (with its review
// group) and `remove` (with skills, auth, all and the hidden generated; `remove auth` runs
// runRemoveAuth of the account commands). Until they exist, these words are unknown commands.
#include "cliapp/auth_logout.h"
#include "cliapp/commands.h"
#include "cliapp/mcp_commands.h"

namespace cliapp {

void addAgentIntegrationCommands(Command& root) {
  addMcpCommands(root);

  // The `remove` group; its skills, all and generated commands are still to come.
  auto& remove = root.addCommand("remove", "Remove local Quorvel artifacts");
  remove.setRun([](Command& cmd, const Args&) -> base::Result<void> {
    cmd.printHelp();
    return {};
  });
  remove.addCommand("auth", "Remove saved local Quorvel authentication settings")
      .setRun([](Command& cmd, const Args& args) { return runRemoveAuth(cmd, args); });
}

} // namespace cliapp
