#pragma once
// Registration of the command records on the root, one function per group of commands, and
// the handler of each command. A handler that is still to be written fails with
// "<command> is not available yet".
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

// The error of a command whose handler is not there yet.
base::Error notAvailableYet(const Command& cmd);
// The handler of such a command: fails with notAvailableYet.
base::Result<void> runNotAvailableYet(Command& cmd, const Args& args);
// Registers a command that exists in the tree but whose handler is still to come: it runs
// runNotAvailableYet. Its flags and argument rule can be declared already.
Command& addNotAvailableYet(Command& parent, std::string use, std::string shortText,
                            std::string longText = {});

} // namespace cliapp
