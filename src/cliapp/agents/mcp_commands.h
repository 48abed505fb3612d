#pragma once
// The `mcp` command group: the bare `mcp` (MCP server over standard input and output, with the
// program's version), the hidden `mcp serve` that the agents' entries run, and the commands
// that write, list, check and remove the agents' entries.
#include <ostream>
#include <string>

#include "cliapp/command.h"
#include "cliapp/command_flags.h"

namespace cliapp {

// Bare `mcp`: loose words print the group's help; none serves over standard input and output.
base::Result<void> runMcp(Command& cmd, const Args& args);
// `mcp serve`: stdio or HTTP by --transport; anything else is refused.
base::Result<void> runMcpServe(Command& cmd, const Args& args);

// `mcp list`: the supported agents' files and whether each holds the entry.
void printMcpList(std::ostream& out);
base::Result<void> runMcpList(Command& cmd, const Args& args);

} // namespace cliapp
