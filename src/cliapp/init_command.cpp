// init.
#include "cliapp/api_url.h"
#include "cliapp/command_flags.h"
#include "cliapp/commands.h"

namespace cliapp {

InitFlags initFlags;

void addInitCommand(Command& root) {
  auto& init = root.addCommand(
      "init", "Initialize Quorvel for the current project",
      "Initialize Quorvel for the current project. This command:\n\n"
      "1. Checks authentication (runs auth login if needed)\n"
      "2. Detects project from git remote or directory name\n"
      "3. Creates QUORVEL.md and AGENTS.md, and injects Quorvel bootstrap into CLAUDE.md when "
      "present\n"
      "4. Analyzes project structure\n"
      "5. Configures MCP for installed agents\n\n"
      "Run this once per project to set up Quorvel.");
  init.setRun(runNotAvailableYet);
  auto& f = init.flags();
  f.stringVar(&initFlags.project, "project", "",
              "Project ID (default: auto-detect from git or directory)");
  f.stringVar(&initFlags.namespaceName, "namespace", "",
              "Namespace within project (required if no existing config)");
  f.boolVar(&initFlags.skipSync, "skip-sync", false, "Skip initial file sync");
  f.boolVar(&initFlags.skipMCP, "skip-mcp", false, "Skip MCP configuration");
  f.stringVar(&initFlags.apiURL, "api-url", compiledAPIURL(), "Quorvel API URL");
  f.boolVar(&initFlags.overwrite, "overwrite", false,
            "Overwrite QUORVEL.md, refresh bootstrap in AGENTS.md and CLAUDE.md, and regenerate "
            "user/workspace state under ~/.quorvel");
  f.boolVar(&initFlags.skills, "skills", true,
            "Materialize skill scaffolds for the current project");
  f.stringVar(&initFlags.skillsTargets, "skills-targets", "detected",
              "Comma-separated list of agents to materialize skills for (e.g. "
              "'claude,gemini,cursor') or 'detected' to auto-detect");
}

} // namespace cliapp
