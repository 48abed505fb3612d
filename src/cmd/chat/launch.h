#pragma once
// The start of the full-screen chat: the built-in slash commands, the service's catalogue,
// the boot screen, then the terminal program until the user leaves.
#include <iosfwd>
#include <memory>

#include "base/clock.h"
#include "cmd/chat/registry.h"

namespace cmd {

class Client;

// The 22 built-in slash commands, in their fixed order (the last two are system commands).
void registerBuiltinCommands(CommandRegistry& registry);

// Cursor to the top left corner, then the screen erased.
void clearTerminal(std::ostream& out);
// The banner and five status lines centred in 120 columns, 100 ms after each line.
void showPremiumBoot(std::ostream& out, base::Clock& clock);

// Runs the chat on this process's terminal; 0 when the user left it, 1 after
// "Error running UI: ..." on `out` when the terminal program failed.
int runInteractiveChat(std::shared_ptr<Client> client, std::ostream& out);

} // namespace cmd
