#pragma once
// Registration of the command records on the root, one function per group of commands.
#include "cliapp/command.h"

namespace cliapp {

void addAuthCommands(Command& root);
void addChatCommand(Command& root);
void addInitCommand(Command& root);
void addProfileCommands(Command& root);
void addRulesCommands(Command& root);
void addSyncCommands(Command& root);
void addUpdateCommand(Command& root);
void addVersionCommand(Command& root);
// The agent integrations' subtrees: mcp, doctor, skills and remove (remove auth included).
void addAgentIntegrationCommands(Command& root);

} // namespace cliapp
