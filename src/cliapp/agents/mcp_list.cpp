// `mcp list`: every supported agent's configuration file, whether it exists and whether it
// holds the program's entry, and the fixed reference texts.
#include <ostream>
#include <system_error>

#include "base/text.h"
#include "cliapp/agents/agent_registry.h"
#include "cliapp/agents/mcp_commands.h"

namespace cliapp {

namespace {

// Fixed reference text printed after the status list; it is not built from the client list, so a
// client added elsewhere must be added here by hand.
constexpr std::string_view kFormats =
    "Configuration Formats:\n"
    "--------------------\n"
    "\n"
    "  Claude Code:      ~/.claude/settings.json (user scope)\n"
    "                     {\"mcpServers\": {\"quorvel\": {\"command\": \"...\", \"env\": "
    "{...}}}}\n"
    "  Claude Code (project): .mcp.json\n"
    "                     {\"mcpServers\": {\"quorvel\": {\"type\": \"stdio\", \"command\": "
    "\"...\"}}}\n"
    "  Claude Desktop:    {\"mcpServers\": {\"quorvel\": {...}}}\n"
    "  Cursor:           {\"mcpServers\": {\"quorvel\": {...}}}\n"
    "  Windsurf:         {\"mcpServers\": {\"quorvel\": {...}}}\n"
    "  Gemini CLI:       {\"mcpServers\": {\"quorvel\": {...}}} in .gemini/settings.json\n"
    "  Kiro:             {\"mcpServers\": {\"quorvel\": {...}}} in .kiro/settings/mcp.json\n"
    "  Augment CLI:      {\"mcpServers\": {\"quorvel\": {...}}} in .augment/settings.json\n"
    "  Continue:         YAML MCP block in .continue/mcpServers/quorvel.yaml\n"
    "  Factory Droid:    {\"mcpServers\": {\"quorvel\": {...}}} in .factory/mcp.json\n"
    "  goose:            YAML MCP block in ~/.config/goose/config.yaml\n"
    "  Roo Code:         {\"mcpServers\": {\"quorvel\": {...}}} in .roo/mcp.json\n"
    "  Amp:              {\"amp\": {\"mcpServers\": {\"quorvel\": {...}}}}\n"
    "  Qodo:             project mcp.json with {\"mcpServers\": {\"quorvel\": {...}}}\n"
    "  VS Code Copilot:   {\"servers\": {\"quorvel\": {...}}}\n"
    "  OpenCode:          {\"mcp\": {\"quorvel\": {...}}}\n"
    "  Rivez:             [mcp_servers.quorvel] (TOML)\n"
    "  Kimi:              YAML .kimirc (project-level)\n"
    "  Devin:             Manual setup in Devin UI (Organization Settings -> Integrations -> "
    "MCP)\n"
    "                     Configure Quorvel MCP endpoint and auth according to your Quorvel "
    "deployment\n"
    "\n"
    "Commands:\n"
    "--------\n"
    "  quorvel mcp install    Install Quorvel MCP for detected clients\n"
    "  quorvel mcp uninstall   Remove Quorvel MCP from all clients\n"
    "  quorvel mcp remove      Remove Quorvel MCP files from the current repository\n"
    "  quorvel mcp list        List supported clients and status\n";

} // namespace

// Prints three blocks in order: the entrypoint check, one status block per supported client, then
// kFormats.
void printMcpList(std::ostream& out) {
  out << "Quorvel MCP Server - Supported Clients\n"
      << "========================================\n\n";
  auto entry = findMCPEntrypoint();
  // A lookup that finds an entry with an empty command counts as missing, the same as no entry at
  // all.
  if (!entry || entry->command.empty()) {
    out << "⚠ Quorvel MCP entrypoint not found\n"
        << "  Ensure the unified 'quorvel' CLI is installed and available in PATH\n";
  } else {
    // The args are joined with single spaces and no quoting, so an argument that holds a space
    // reads as two.
    out << "✓ MCP entrypoint found: " << entry->command << "\n"
        << "  MCP args: " << base::join(entry->args, " ") << "\n";
  }
  out << "\n";
  out << "MCP Clients Status:\n--------------------\n\n";
  for (auto& client : getSupportedMCPClients()) {
    // The error_code overload keeps a failing status call from throwing; any such error is shown
    // as "not found", like a missing file.
    std::error_code ec;
    const auto st = std::filesystem::status(client.ConfigPath, ec);
    if (ec || st.type() == std::filesystem::file_type::not_found) {
      // Both a missing file and a file without the entry get the hollow mark "○"; only the words
      // after the name tell them apart.
      out << "○ " << client.Name << "\n  Config: " << client.ConfigPath << " (not found)\n";
    } else if (st.type() != std::filesystem::file_type::regular) {
      // A link to a device or a pipe is never read.
      out << "⚠ " << client.Name
          << " (skipped: not a regular file)\n  Config: " << client.ConfigPath << "\n";
    } else {
      // Only a regular file is marked installed and then read for the entry, so a pipe or device
      // behind a link is never opened.
      client.Installed = true;
      client.Configured = isQuorvelConfigured(client);
      if (client.Configured)
        out << "● " << client.Name << " (Quorvel configured)\n";
      else
        out << "○ " << client.Name << " (not configured)\n";
      // The path line comes after the status line in every branch, so each client's block has the
      // same shape.
      out << "  Config: " << client.ConfigPath << "\n";
    }
    out << "\n";
  }
  out << kFormats;
}

// The handler ignores its arguments and always succeeds; what it finds is reported only as text on
// the command's output stream.
base::Result<void> runMcpList(Command& cmd, const Args&) {
  printMcpList(cmd.out());
  return {};
}

} // namespace cliapp
