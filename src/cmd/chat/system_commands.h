#pragma once
// The chat's slash commands that start no agent run: the web chat and feedback links, the local
// diff, plan usage, efficiency metrics, skills, memories, knowledge search, the default model
// and permission mode, and the git worktree tasks. They run on a background task of the chat
// and answer with one reply text; they change the chat only through what they return.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/run/config.h"

namespace cmd {

// Begins the line with the address of a page the browser could not open.
inline constexpr std::string_view kOpenManuallyPrefix = "Open manually: ";

class Client;

// Starts the system's handler for a web address without waiting for it.
using browserOpener = std::function<base::Result<void>(const std::string& address)>;

// What a system command reads of the chat: a copy taken when the command starts.
struct systemCommandContext {
  Client* client = nullptr; // the chat's run client (shared with the event loop)
  Config config;            // the chat's run configuration (APIURL, Model, Permissions)
  // The chat's own session totals, shown by the metrics report when the service has none.
  int64_t totalTokensUsed = 0;
  int64_t totalTokensSaved = 0;
  int64_t totalLatencyMS = 0;
  std::string lastModel;
  std::filesystem::path workDir; // the chat's working folder: git runs there
  browserOpener openBrowser;     // null: the system's URL handler
};

// The reply of a system command. "/models <name>" and "/permissions <mode>" save the choice and
// carry it here; the chat applies it on its event loop when the reply arrives, so the run
// client and the chat's configuration are never changed from the background task.
struct systemCommandResult {
  std::string output;
  // The reply carries its own colours and its outside text is already stripped of terminal
  // controls; otherwise the chat strips every control character of `output`.
  bool neutralised = false;
  std::optional<std::string> model;
  std::optional<std::string> permissions;

  bool operator==(const systemCommandResult&) const = default;
};

// The reply to the registry entry `name` with the argument text as typed after it. Never
// fails: every failure is the reply text. Blocks for service calls, git and the browser start.
systemCommandResult runSystemCommand(const systemCommandContext& ctx, std::string_view name,
                                     std::string_view args);

// The hosts and the form behind the chat's links; the build's settings by default.
struct chatLinkSettings {
  std::string publicAPIHost; // the service's public API host
  std::string siteHost;      // the product website, whose /chat page is the web chat
  std::string feedbackURL;   // the new-issue form of the program's repository
  static chatLinkSettings build();
};

// The web chat page for the configured API address: the website for the public API host, the
// host without "api." otherwise, port 3000 over http for a local service on 8080.
std::string resolveChatURL(std::string_view apiURL,
                           const chatLinkSettings& settings = chatLinkSettings::build());
// The new-issue form with the feedback template and, when given, the user's text.
std::string resolveFeedbackURL(std::string_view feedback,
                               const chatLinkSettings& settings = chatLinkSettings::build());
// The system's URL handler, started with the address as one argument (no shell).
base::Result<void> openBrowser(std::string_view address);

} // namespace cmd
