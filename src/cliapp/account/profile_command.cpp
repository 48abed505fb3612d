// profile, profile list, profile set.
#include "cliapp/account/profile_commands.h"
#include "cliapp/commands.h"

namespace cliapp {
namespace {

// Thin adapter so the command tree's handler signature reaches runProfileList with this command's
// output stream.
base::Result<void> handleProfileList(Command& cmd, const Args& args) {
  return runProfileList(cmd, args);
}

// The command tree lets exactly one argument through.
base::Result<void> handleProfileSet(Command& cmd, const Args& args) {
  return runProfileSet(cmd, args);
}

} // namespace

// Registers `profile` with the children `list` and `set`; the parent's own run handler forwards a
// single argument to the `set` handler, so both spellings end in runProfileSet.
void addProfileCommands(Command& root) {
  auto& profile = root.addCommand("profile", "Manage agent profiles",
                                  "Manage the agent profile that is active for command execution.\n"
                                  "\n"
                                  "Use 'quorvel profile list' to see the available profiles and\n"
                                  "'quorvel profile [slug]' to switch the active profile.");
  profile.setChildren([](Command& group) {
    group.addCommand("list", "List available agent profiles").setRun(handleProfileList);
    group.addCommand("set [profile-slug]", "Set active agent profile")
        .setRun(handleProfileSet)
        .setArgs(platform::cli::exactArgs(1));
  });

  // `profile <slug>` is `profile set <slug>`; `profile` alone shows its help.
  profile
      .setRun([](Command& cmd, const Args& args) -> base::Result<void> {
        // With no slug there is nothing to switch to, so help is printed and the command succeeds.
        if (args.empty()) {
          cmd.printHelp();
          return {};
        }
        // Forwards with the `set` child as the command; maximumNArgs(1) below keeps args to at
        // most one item here.
        return handleProfileSet(*cmd.findChild("set"), args);
      })
      .setArgs(platform::cli::maximumNArgs(1));
}

} // namespace cliapp
