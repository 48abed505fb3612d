// rules, rules remove.
#include "cliapp/commands.h"
#include "cliapp/removal/rules_remove.h"

namespace cliapp {
namespace {

// The parsed arguments are ignored; the command always works from the current working directory
// through runRulesRemove.
base::Result<void> handleRulesRemove(Command& cmd, const Args&) {
  return runRulesRemove(cmd.out());
}

} // namespace

void addRulesCommands(Command& root) {
  // "remove" is registered as a child of "rules", so it runs as `rules remove`.
  root.addCommand("rules", "Manage effective namespace rules").setChildren([](Command& rules) {
    rules
        .addCommand(
            "remove",
            "Remove materialized effective rules from agent files in the current repository")
        .setRun(handleRulesRemove);
  });
}

} // namespace cliapp
