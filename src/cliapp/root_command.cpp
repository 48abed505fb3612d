/*
 * Builds the quorvel command tree once, on first request, and keeps it for the whole process;
 * build information lives in a separate static that SetBuildInfo fills. SetBuildInfo may run
 * before or after the tree exists: before, buildRootCommand takes the stored version when it
 * builds; after, the existing root is updated in place. Execute and both ExecuteWithArgs overloads
 * all end in RootCommand().execute, the first two writing to standard output and error.
 */
#include "cliapp/root_command.h"

#include <iostream>
#include <memory>

#include "base/build_config.h"
#include "cliapp/commands.h"

namespace cliapp {

// A pointer rather than a stream, so the source of prompt answers can be changed by reassigning
// it.
std::istream* promptInput = &std::cin;

namespace {

struct BuildInfo {
  std::string version = "dev";
  std::string commit = "unknown";
  std::string date = "unknown";
};

// A function-local static, so the defaults exist for any caller whatever the order in which files
// are initialised.
BuildInfo& buildInfo() {
  static BuildInfo info;
  return info;
}

// firstNonEmpty("", "dev") gives "dev"; firstNonEmpty("1.2", "dev") gives "1.2".
std::string firstNonEmpty(std::string_view value, std::string_view fallback) {
  return std::string(value.empty() ? fallback : value);
}

std::unique_ptr<Command>& rootHolder() {
  // Never destroyed: taking the whole tree apart at exit would cost every start more than
  // building it.
  static auto* root = new std::unique_ptr<Command>();
  return *root;
}

// For version "1.2" the root gets "1.2" and the template "{{.Name}} 1.2\n".
void applyVersion(Command& root) {
  const std::string& v = buildInfo().version;
  root.setVersion(v, "{{.Name}} " + v + "\n");
}

const char* const kRootLong =
    "Quorvel CLI provides authentication and configuration for AI agent memory management.\n"
    "\n"
    "Quick Start:\n"
    "  1. quorvel auth login\n"
    "  2. quorvel init   (in your project's folder: cd <your project> && quorvel init)\n"
    "  3. quorvel sync\n"
    "  4. Open your preferred agent (Claude, Cursor, Windsurf, etc) and start using!\n"
    "\n"
    "Anything else you type after quorvel is sent to the agent as a prompt, e.g. quorvel "
    "explain how sync works";

std::unique_ptr<Command> buildRootCommand() {
  auto root = std::make_unique<Command>(
      "quorvel", "Quorvel CLI - Memory infrastructure for AI agents", kRootLong);
  // Registration order; help lists the commands sorted by name whatever the order. The tree
  // has no shell-completion command.
  addAuthCommands(*root);
  addChatCommand(*root);
  addInitCommand(*root);
  addProfileCommands(*root);
  addRulesCommands(*root);
  addSyncCommands(*root);
  addUpdateCommand(*root);
  addVersionCommand(*root);
  addMcpCommands(*root);
  addDoctorCommand(*root);
  addSkillsCommands(*root);
  addRemoveCommands(*root);
  root->initDefaultHelpCommand();
  // Takes whatever SetBuildInfo stored earlier, or "dev".
  applyVersion(*root);
  return root;
}

} // namespace

Command& RootCommand() {
  auto& root = rootHolder();
  // Later calls return this same tree.
  if (!root)
    root = buildRootCommand();
  return *root;
}

void SetBuildInfo(std::string_view version, std::string_view commit, std::string_view date) {
  BuildInfo& info = buildInfo();
  info.version = firstNonEmpty(version, "dev");
  info.commit = firstNonEmpty(commit, "unknown");
  info.date = firstNonEmpty(date, "unknown");
  // Only when the tree already exists; otherwise buildRootCommand applies the version later.
  if (auto& root = rootHolder())
    applyVersion(*root);
}

const std::string& buildVersion() {
  return buildInfo().version;
}
const std::string& buildCommit() {
  return buildInfo().commit;
}
const std::string& buildDate() {
  return buildInfo().date;
}

std::string BuildVersionString() {
  const BuildInfo& info = buildInfo();
  return "quorvel " + info.version + " (commit: " + info.commit + ", built: " + info.date + ")";
}

bool IsChatDisabled() {
  // An exact text match, so "TRUE" or "1" leave chat enabled.
  return std::string_view(base::build::kChatDisabled) == "true";
}

base::Result<void> Execute(int argc, const char* const argv[]) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
    args.emplace_back(argv[i]);
  return ExecuteWithArgs(args, std::cout, std::cerr);
}

base::Result<void> ExecuteWithArgs(const std::vector<std::string>& args) {
  return ExecuteWithArgs(args, std::cout, std::cerr);
}

base::Result<void> ExecuteWithArgs(const std::vector<std::string>& args, std::ostream& out,
                                   std::ostream& err) {
  return RootCommand().execute(args, out, err);
}

} // namespace cliapp
