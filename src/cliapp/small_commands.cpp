// chat, update, version.
#include <ostream>

#include "cliapp/commands.h"
#include "cliapp/root_command.h"

namespace cliapp {

void addChatCommand(Command& root) {
  // addCommand returns the new child, so setRun chains onto it; the third argument is the long
  // help text that printHelp shows.
  root.addCommand("chat", "Start interactive chat mode",
                  "Start an interactive chat session with Quorvel.\n"
                  "\n"
                  "Use slash commands such as /skills inside the chat.\n"
                  "Type /exit or press Ctrl+C to leave.")
      .setRun([](Command& cmd, const Args&) -> base::Result<void> {
        // The program entry takes the word `chat` itself; the tree only shows the help.
        cmd.printHelp();
        // An empty Result means success, so asking for chat here exits cleanly after the help.
        return {};
      });
}

void addUpdateCommand(Command& root) {
  root.addCommand("update", "Update the CLI")
      .setRun([](Command& cmd, const Args&) -> base::Result<void> {
        // Writes a fixed line of three names, then a blank line, to the command's own output
        // stream.
        cmd.out() << "\nNomes: "
                  << "Nome1, Nome2, Nome3"
                  << "\n"
                  << "\n";
        return {};
      });
}

void addVersionCommand(Command& root) {
  root.addCommand("version", "Print Quorvel CLI version information")
      .setRun([](Command& cmd, const Args&) -> base::Result<void> {
        // Prints only what BuildVersionString returns, on its own line.
        cmd.out() << BuildVersionString() << "\n";
        return {};
      });
}

} // namespace cliapp
