#pragma once
// Registration of the command records on the root, one function per group of commands, and
// the handler of each command.
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/cli.h"

namespace cliapp {

using platform::cli::Command;
using Args = std::vector<std::string>;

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
