#pragma once
// Registration of the command records on the root, one function per group of commands.
#include "cliapp/command.h"

namespace cliapp {

void addAuthCommands(Command& root);
void addChatCommand(Command& root);
void addDoctorCommand(Command& root);
void addInitCommand(Command& root);
// mcp with install, uninstall, remove, list, doctor and the hidden serve.
void addMcpCommands(Command& root);
void addProfileCommands(Command& root);
// remove with skills, auth, all and the hidden generated.
void addRemoveCommands(Command& root);
void addRulesCommands(Command& root);
// skills with materialize, remove, import, approve, reject and the review group.
void addSkillsCommands(Command& root);
void addSyncCommands(Command& root);
void addUpdateCommand(Command& root);
void addVersionCommand(Command& root);

} // namespace cliapp
