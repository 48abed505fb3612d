#include "cmd/chat/launch.h"

#include <filesystem>
#include <iostream>
#include <string_view>

#include "cmd/chat/model.h"
#include "cmd/run/client.h"
#include "cmd/run/config.h"
#include "cmd/runner/styles.h"
#include "platform/terminal/program.h"
#include "platform/terminal/style.h"

namespace cmd {

namespace term = platform::terminal;

namespace {

constexpr size_t kBootColumns = 120;

constexpr std::string_view kBanner = "\
 ██████╗ ██╗   ██╗ ██████╗ ██████╗ ██╗   ██╗███████╗██╗     \n\
██╔═══██╗██║   ██║██╔═══██╗██╔══██╗██║   ██║██╔════╝██║     \n\
██║   ██║██║   ██║██║   ██║██████╔╝██║   ██║█████╗  ██║     \n\
██║▄▄ ██║██║   ██║██║   ██║██╔══██╗╚██╗ ██╔╝██╔══╝  ██║     \n\
╚██████╔╝╚██████╔╝╚██████╔╝██║  ██║ ╚████╔╝ ███████╗███████╗\n\
 ╚══▀▀═╝  ╚═════╝  ╚═════╝ ╚═╝  ╚═╝  ╚═══╝  ╚══════╝╚══════╝";

constexpr std::string_view kBootMessages[] = {
    "Initializing Quorvel...", "Loading context engine...", "Connecting control plane...",
    "Starting agent runtime...", "Ready."};
constexpr std::string_view kBootGlyphs[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

struct builtin {
  std::string_view name;
  std::string_view description;
};
constexpr builtin kBuiltinCommands[] = {
    {"/about", "Show Quorvel and version info"},
    {"/auth", "Manage authentication"},
    {"/bug", "Submit a bug report"},
    {"/chat", "Browse conversations"},
    {"/clear", "Clear screen and history"},
    {"/new", "Start a new conversation session"},
    {"/compact", "Compact persisted conversation history"},
    {"/diff", "Show code changes (git diff)"},
    {"/usage", "Show current plan usage"},
    {"/metrics", "Show session-wide token savings and efficiency metrics"},
    {"/quorvel-metrics", "Alias for /metrics"},
    {"/quorvel_metrics", "Alias for /metrics"},
    {"/personas", "List and select AI agent personas"},
    {"/models", "Choose active model"},
    {"/permissions", "Update model permissions"},
    {"/feedback", "Send feedback about Quorvel"},
    {"/history", "Show session prompt history"},
    {"/skills", "List available skills for the current repository context"},
    {"/memory", "View organization memory"},
    {"/exit", "Exit interactive mode"},
};
constexpr builtin kBuiltinSystemCommands[] = {
    {"/search", "Search organization knowledge"},
    {"/gittree", "Manage git worktrees for parallel agent tasks"},
};

} // namespace

void registerBuiltinCommands(CommandRegistry& registry) {
  for (const builtin& b : kBuiltinCommands)
    registry.RegisterBuiltin(b.name, b.description);
  for (const builtin& b : kBuiltinSystemCommands)
    registry.RegisterSystem(b.name, b.description);
}

void clearTerminal(std::ostream& out) {
  out << "\x1b[H\x1b[2J";
  out.flush();
}

void showPremiumBoot(std::ostream& out, base::Clock& clock) {
  std::string banner = bannerStyle().render(kBanner);
  out << "\n" << term::placeHorizontal(kBootColumns, term::Position::Center, banner) << "\n\n";
  for (size_t i = 0; i < std::size(kBootMessages); ++i) {
    std::string_view message = kBootMessages[i];
    bool ready = message == "Ready.";
    std::string glyph = glyphStyle().render(ready ? "⠼" : kBootGlyphs[i % std::size(kBootGlyphs)]);
    std::string text = ready ? std::string(message) : dimStyle().render(message);
    out << term::placeHorizontal(kBootColumns, term::Position::Center, glyph + " " + text) << "\n";
    out.flush();
    clock.sleep(std::chrono::milliseconds(100));
  }
  out << "\n";
  out.flush();
}

int runInteractiveChat(std::shared_ptr<Client> client, std::ostream& out) {
  std::shared_ptr<CommandRegistry> registry = NewCommandRegistry(client);
  registerBuiltinCommands(*registry);
  Config config = LoadConfig();

  clearTerminal(out);
  showPremiumBoot(out, *base::systemClock());

  std::error_code ec;
  std::filesystem::path workspace = std::filesystem::current_path(ec);
  model chat = initialModel(client, registry, true, std::move(config), workspace);
  // The dialogs compare the keys' arrival with their own settle: one clock for both.
  term::ProgramOptions options;
  options.clock = chat.clock;
  options.pasteQuiet = kPasteQuiet;
  if (auto r = term::runProgram(chat, options); !r) {
    out << "Error running UI: " << r.error().message() << "\n";
    out.flush();
    return 1;
  }
  return 0;
}

} // namespace cmd
