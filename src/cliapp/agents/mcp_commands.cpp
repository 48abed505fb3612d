/*
 * Builds the `mcp` command group: bare `mcp` starts the MCP server over standard input and output
 * and reports the build version, and the child commands install, list, uninstall, remove, check
 * and serve the agents' entries. Command-line flags are bound to three shared flag structs, which
 * the run functions read after parsing. The hidden `serve` command chooses stdio or HTTP from its
 * flags and always reports the version "dev". The defaults for its flags come from QUORVEL_MCP_*
 * environment variables.
 */
#include "cliapp/agents/mcp_commands.h"

#include "base/files.h"
#include "base/text.h"
#include "cliapp/agents/doctor.h"
#include "cliapp/agents/mcp_install.h"
#include "cliapp/agents/mcp_remove.h"
#include "cliapp/api_url.h"
#include "cliapp/commands.h"
#include "cliapp/root_command.h"
#include "mcpserver/server.h"

namespace cliapp {

// These are shared with the run functions, which read the parsed values through these globals
// rather than through their Args.
McpServeFlags mcpServeFlags;
McpDoctorFlags mcpDoctorFlags;
McpInstallFlags mcpInstallFlags;

namespace {

// The value is trimmed first, so an unset variable and one holding only spaces both give the
// fallback; for example, QUORVEL_MCP_ADDR="  " gives ":8080".
std::string envOr(const char* name, std::string_view fallback) {
  std::string value = base::trimSpace(base::getEnv(name).value_or(""));
  return value.empty() ? std::string(fallback) : value;
}

} // namespace

// A word that names no subcommand never gets here: the framework refuses it.
base::Result<void> runMcp(Command&, const Args&) {
  // If the service address cannot be resolved, the error is returned and no server starts.
  TRY_ASSIGN(const ServiceAddress address, resolveServiceAddress());
  return mcpserver::Run(buildVersion(), address.url);
}

base::Result<void> runMcpServe(Command&, const Args&) {
  // Agents' entries always run `mcp serve`; it announces "dev" whatever the build.
  const std::string transport = base::toLower(base::trimSpace(mcpServeFlags.transport));
  const bool http = transport == "http";
  if (!http && !transport.empty() && transport != "stdio")
    return base::fail("unsupported MCP transport: " + mcpServeFlags.transport);
  // The address is resolved only after the transport has been accepted, so an unknown transport
  // fails without any address lookup.
  TRY_ASSIGN(const ServiceAddress address, resolveServiceAddress());
  if (!http)
    return mcpserver::Run("dev", address.url);
  return mcpserver::RunHTTP("dev", address.url, mcpServeFlags.addr, mcpServeFlags.path,
                            mcpServeFlags.bearerToken);
}

namespace {

void addMcpSubcommands(Command& mcp) {
  auto& install = mcp.addCommand(
      "install", "Install Quorvel MCP server for AI agents",
      "Detects installed AI agents (Claude Code, Cline, Cursor, Windsurf, Rivez, OpenCode, VS Code "
      "Copilot,\nGemini CLI, Kiro, Augment CLI, Continue, Factory Droid, goose, Roo Code, Amp and "
      "Qodo) and configures\ntheir user-scoped settings. This allows AI agents "
      "to use Quorvel tools directly without generating\nnew MCP config files in the current "
      "repository.");
  // A lambda is needed here because runMcpInstall has two overloads, and passing the bare name
  // would be ambiguous.
  install.setRun([](Command& cmd, const Args& args) { return runMcpInstall(cmd, args); });
  // The default is empty, and resolveMCPInstallAPIURL uses this value only when the flag was
  // actually given and is not blank.
  install.flags().stringVar(&mcpInstallFlags.apiURL, "api-url", "",
                            "Explicit Quorvel API URL to inject into GUI MCP client env when "
                            "needed");
  mcp.addCommand("list", "List supported MCP clients and their installation status",
                 "Lists all supported MCP clients (Claude Code, Cline, Cursor, Windsurf, "
                 "Rivez, OpenCode, VS Code Copilot,\nGemini CLI, Kiro, Augment CLI, Continue, "
                 "Factory Droid, goose, Roo Code, Amp, Qodo, plus legacy project-local "
                 "variants)\n\tand shows which ones have Quorvel MCP server installed.")
      .setRun(runMcpList);

  // Both uninstall and remove ignore their arguments and write only to the command's output
  // stream.
  mcp.addCommand("uninstall", "Uninstall Quorvel MCP server from AI agents")
      .setRun([](Command& cmd, const Args&) { return runMcpUninstall(cmd.out()); });
  mcp.addCommand("remove", "Remove Quorvel MCP config files from the current repository")
      .setRun([](Command& cmd, const Args&) { return runMcpRemove(cmd.out()); });

  auto& doctor = mcp.addCommand(
      "doctor", "Diagnose MCP startup and HTTP transport connectivity",
      "Diagnose the Quorvel MCP startup path.\n\nUse --transport http to validate a locally "
      "exposed HTTP MCP endpoint before\nregistering it with Claude Managed Agents.");
  doctor.setRun([](Command& cmd, const Args&) { return runMcpDoctor(cmd.out()); });
  // These defaults match the ones serve uses, but unlike serve they are fixed and never taken from
  // the environment.
  doctor.flags().stringVar(&mcpDoctorFlags.transport, "transport", "stdio",
                           "MCP transport to validate: stdio|http");
  doctor.flags().stringVar(&mcpDoctorFlags.url, "url", "",
                           "HTTP MCP endpoint URL to probe when transport=http");
  doctor.flags().stringVar(&mcpDoctorFlags.addr, "addr", ":8080",
                           "HTTP listen address to derive the probe URL when transport=http");
  doctor.flags().stringVar(&mcpDoctorFlags.path, "path", "/mcp",
                           "HTTP endpoint path to derive the probe URL when transport=http");
  doctor.flags().stringVar(&mcpDoctorFlags.bearerToken, "bearer-token", "",
                           "Bearer token to send when probing the HTTP MCP endpoint");

  auto& serve = mcp.addCommand("serve", "Run the Quorvel MCP server over stdio or HTTP");
  // setRun returns the command itself, which lets setHidden be chained so that serve stays out of
  // the help listing.
  serve.setRun(runMcpServe).setHidden();
  // The environment is read once, when the command records are built.
  serve.flags().stringVar(&mcpServeFlags.transport, "transport",
                          envOr("QUORVEL_MCP_TRANSPORT", "stdio"), "MCP transport: stdio|http");
  serve.flags().stringVar(&mcpServeFlags.addr, "addr", envOr("QUORVEL_MCP_ADDR", ":8080"),
                          "HTTP listen address when using transport=http");
  serve.flags().stringVar(&mcpServeFlags.path, "path", envOr("QUORVEL_MCP_PATH", "/mcp"),
                          "HTTP endpoint path when using transport=http");
  // A token taken from the environment must never appear in help output.
  serve.flags()
      .stringVar(&mcpServeFlags.bearerToken, "bearer-token", envOr("QUORVEL_MCP_BEARER_TOKEN", ""),
                 "Bearer token required by the HTTP transport (prefer QUORVEL_MCP_BEARER_TOKEN: "
                 "a flag is visible to every local user in the process list)")
      .defValue.clear();
}

} // namespace

void addMcpCommands(Command& root) {
  // Setting the runner on the group is what lets a bare `mcp` serve directly, while the
  // subcommands are attached through addMcpSubcommands.
  root.addCommand("mcp", "MCP server commands").setRun(runMcp).setChildren(addMcpSubcommands);
}

} // namespace cliapp
