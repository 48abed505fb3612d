/*
 * Answers the chat's system slash commands. runSystemCommand dispatches on the exact name to
 * helpers that open a web page, run git diff locally, query the run client, or save a default
 * model or permission mode, and wraps each reply in a systemCommandResult. Client calls use a
 * background context, and a missing client becomes an error reply instead of a failure.
 * resolveChatURL and resolveFeedbackURL only build strings, taking their hosts from
 * chatLinkSettings.
 */
#include "cmd/chat/system_commands.h"

#include <chrono>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/build_config.h"
#include "base/context.h"
#include "base/gojson.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/chat/gittree.h"
#include "cmd/run/client.h"
#include "cmd/runner/styles.h"
#include "platform/browser.h"
#include "platform/process.h"
#include "platform/terminal/style.h"

namespace cmd {

namespace {

using platform::terminal::Style;

constexpr std::string_view kCommandExecuted = "Command executed.";

// One message shared by every helper that finds ctx.client null.
base::Error noClient() {
  return base::Error("the chat has no run client");
}

// Uses ctx.openBrowser when it is set, otherwise the platform opener. On failure the reply still
// ends with the address after kOpenManuallyPrefix, so the page can be opened by hand.
std::string openPage(const systemCommandContext& ctx, const std::string& address,
                     std::string_view opened) {
  auto started = ctx.openBrowser ? ctx.openBrowser(address) : openBrowser(address);
  if (!started)
    return fmt::format("Error opening browser: {}\n{}{}", started.error().message(),
                       kOpenManuallyPrefix, address);
  return fmt::format("{}: {}", opened, address);
}

// Path arguments of `git diff` are taken relative to the repository's top directory; outside
// a repository git runs in the working folder and its own error is the reply.
std::string localDiff(const systemCommandContext& ctx, std::string_view args) {
  // Arguments are split on whitespace only, and each word goes to git as its own argument without
  // a shell.
  std::vector<std::string> argv{"git", "diff"};
  for (std::string& word : base::fields(base::trimSpace(args)))
    argv.push_back(std::move(word));
  platform::ProcessOptions opts;
  auto root = gitRepoRoot(ctx.workDir);
  // When gitRepoRoot finds no repository, git runs in ctx.workDir and reports that itself.
  opts.dir = root ? std::filesystem::path(*root) : ctx.workDir;
  opts.combineOutput = true;
  auto ran = platform::runProcess(argv, opts);
  std::optional<base::Error> failure;
  std::string output;
  if (!ran) {
    failure = ran.error();
  } else {
    failure = ran->failure();
    output = std::move(ran->out);
  }
  // Output takes precedence: with combined output, git's own error text is the reply. The failure
  // message is used only when nothing was printed, and the "no changes" line only when git neither
  // printed nor failed.
  if (!base::trimSpace(output).empty())
    return output;
  if (failure)
    return "Error running git diff: " + failure->message();
  return "No local changes found (git diff is empty).";
}

std::string usageReport(const systemCommandContext& ctx) {
  // A null client is turned into a failed result, so one error branch covers both cases.
  auto usage = ctx.client ? ctx.client->GetUsage(base::Context::background())
                          : base::Result<UsageSummary>(base::fail(noClient()));
  if (!usage)
    return "Error fetching usage: " + usage.error().message();
  std::string out = "\n--- Current Plan Usage ---\n";
  out += fmt::format("Organization: {}\n", usage->OrganizationID);
  out += fmt::format("Plan: {}\n", usage->Plan);
  // SCU is raw JSON. Only these three keys are printed, in this order, and absent ones are
  // skipped; an SCU that is not an object adds no lines.
  const nlohmann::ordered_json& scu = usage->SCU.json();
  if (scu.is_object()) {
    const std::pair<std::string_view, std::string_view> lines[] = {
        {"consumed", "SCU Consumed"},
        {"remaining", "SCU Remaining"},
        {"monthly_allowance", "SCU Monthly Allowance"}};
    for (const auto& [key, label] : lines) {
      if (auto it = scu.find(key); it != scu.end())
        out += fmt::format("{}: {}\n", label, base::gojson::valueText(*it));
    }
  }
  out += "--------------------------";
  return out;
}

// Starts from the chat's own totals in ctx and replaces all of them when GetEfficiencyMetrics
// succeeds. A blank model name from the service falls back to ctx.lastModel.
std::string efficiencyReport(const systemCommandContext& ctx) {
  int64_t used = ctx.totalTokensUsed;
  int64_t saved = ctx.totalTokensSaved;
  int64_t latencyMS = ctx.totalLatencyMS;
  std::string model = ctx.lastModel;
  if (ctx.client) {
    // The service's figures when it has them; otherwise the chat's own totals, silently.
    if (auto metrics = ctx.client->GetEfficiencyMetrics(base::Context::background())) {
      used = metrics->TokensUsed;
      saved = metrics->TokensSaved;
      latencyMS = metrics->LatencyMS;
      model = base::trimSpace(metrics->Model);
      if (model.empty())
        model = ctx.lastModel;
    }
  }
  const double total = static_cast<double>(used) + static_cast<double>(saved);
  // Example: 300 used and 100 saved give a total of 400 and "25.0%". The `total < 1` check keeps
  // zero totals from dividing by zero.
  const double efficiency = total < 1 ? 0.0 : static_cast<double>(saved) / total * 100;

  const Style& dim = dimStyle();
  const Style good = Style().foreground(kSuccessColour);
  const Style why = Style().foreground(94).bold();

  std::string out =
      "\n" + titleStyle().render("📊 Quorvel Efficiency Metrics (Current Session)") + "\n";
  out += fmt::format("\n  • Tokens Used:  {}", used);
  out += fmt::format("\n  • Tokens Saved: {} {}", good.render("↓"), saved);
  out += fmt::format("\n  • Efficiency:   {}%", base::formatFixed(efficiency, 1));
  out += fmt::format("\n  • Latency:      {}",
                     base::formatDuration(std::chrono::milliseconds(latencyMS)));
  // The report keeps its colours, so the service's model name is stripped of controls here.
  if (!base::trimSpace(model).empty())
    out += fmt::format("\n  • Model:        {}", base::stripTerminalControls(model));
  out += "\n";
  // A zero or negative saving shows the encouragement line instead of the list of reasons.
  if (saved < 1) {
    out += "\n" + dim.render("No savings recorded yet. Keep interacting to see Quorvel's "
                             "efficiency in action!");
  } else {
    out += "\n" + why.render("Why did you save these tokens?");
    constexpr std::string_view reasons[] = {
        " Reduced blind exploration: Quorvel finds the right files without the agent guessing.",
        " Fewer unproductive loops: Context acquisition was 80-90% more efficient.",
        " Better starting point: The agent opened fewer unnecessary files by starting with "
        "high-signal context.",
        " Structural Compression: Irrelevant code was filtered before being sent to the LLM."};
    for (std::string_view reason : reasons)
      out += "\n  " + good.render("✓") + std::string(reason);
  }
  out += "\n" + dim.render(std::string(57, '-'));
  return out;
}

// On success the saved name travels in the result's third field; on error that field stays empty,
// so nothing is applied unless saving worked.
systemCommandResult setModel(std::string_view args) {
  const std::string name = base::trimSpace(args);
  if (auto saved = saveDefaultModel(name); !saved)
    return {"Error saving model: " + saved.error().message(), false, std::nullopt, std::nullopt};
  return {"Active model set to " + name, false, name, std::nullopt};
}

systemCommandResult setPermissions(std::string_view args) {
  // Case and surrounding blanks are ignored, and "full" is shorthand: " Full " becomes "full",
  // then "full_access". Any other mode gets the usage line and nothing is saved.
  std::string mode = base::toLower(base::trimSpace(args));
  if (mode == "full")
    mode = "full_access";
  if (mode != "default" && mode != "full_access")
    return {"Usage: /permissions <default|full_access>", false, std::nullopt, std::nullopt};
  if (auto saved = savePermissions(mode); !saved)
    return {"Error saving permissions: " + saved.error().message(), false, std::nullopt,
            std::nullopt};
  return {"Model permissions updated: " + mode, false, std::nullopt, mode};
}

// Each row pads the trigger to 16 characters before the name; a longer trigger pushes the name
// right.
std::string skillList(const systemCommandContext& ctx) {
  auto skills = ctx.client ? ctx.client->ListSkills(base::Context::background())
                           : base::Result<std::vector<Skill>>(base::fail(noClient()));
  if (!skills)
    return "Error: " + skills.error().message();
  std::string out = "\n--- Available Skills ---\n";
  for (const Skill& s : *skills)
    out += base::padRight(s.Trigger, 16) + " " + s.Name + "\n";
  out += "------------------------";
  return out;
}

std::string knowledgeSearch(const systemCommandContext& ctx, std::string_view args) {
  // An empty argument gets the usage line and never reaches the service.
  if (args.empty())
    return "Usage: /search <query>";
  auto found = ctx.client ? ctx.client->Search(base::Context::background(), args)
                          : base::Result<nlohmann::ordered_json>(base::fail(noClient()));
  if (!found)
    return "Error: " + found.error().message();
  // Keys are sorted before printing so the JSON reads the same whatever field order the service
  // sent.
  base::gojson::sortKeys(*found);
  return "\n--- Search Results ---\n" + base::gojson::marshalIndent(*found) +
         "\n----------------------";
}

std::string memoryList(const systemCommandContext& ctx) {
  auto memories = ctx.client ? ctx.client->ListMemories(base::Context::background())
                             : base::Result<std::vector<Memory>>(base::fail(noClient()));
  if (!memories)
    return "Error: " + memories.error().message();
  std::string out = "\n--- Organization Memories ---\n";
  for (const Memory& m : *memories)
    out += fmt::format("[{}] {}: {}\n", m.Type, m.Title, m.Content);
  out += "-----------------------------";
  return out;
}

} // namespace

// Names must match exactly. Several aliases share a branch: /feedback and /bug, /models and
// /model, and three spellings of the metrics command.
systemCommandResult runSystemCommand(const systemCommandContext& ctx, std::string_view name,
                                     std::string_view args) {
  // A plain reply: the flag false, and no model or permission mode to apply.
  auto reply = [](std::string text) { return systemCommandResult{std::move(text), false, {}, {}}; };
  if (name == "/chat")
    return reply(openPage(ctx, resolveChatURL(ctx.config.APIURL), "Opened web chat"));
  if (name == "/feedback" || name == "/bug")
    return reply(openPage(ctx, resolveFeedbackURL(args), "Opened feedback page"));
  if (name == "/diff")
    return reply(localDiff(ctx, args));
  if (name == "/usage")
    return reply(usageReport(ctx));
  // Only the metrics report sets the flag, since it stripped the service's text itself and keeps
  // its own colours.
  if (name == "/quorvel_metrics" || name == "/metrics" || name == "/quorvel-metrics")
    return systemCommandResult{efficiencyReport(ctx), true, {}, {}};
  if (name == "/models" || name == "/model")
    return setModel(args);
  if (name == "/permissions")
    return setPermissions(args);
  if (name == "/skills")
    return reply(skillList(ctx));
  if (name == "/search")
    return reply(knowledgeSearch(ctx, args));
  if (name == "/memory")
    return reply(memoryList(ctx));
  if (name == "/gittree")
    return reply(runGitTreeCommand(gitTreeContext{ctx.workDir, nullptr}, args));
  // Any name not matched above gets only the acknowledgement line.
  return reply(std::string(kCommandExecuted));
}

chatLinkSettings chatLinkSettings::build() {
  return {base::build::kPublicAPIHost, base::build::kSiteHost, base::build::kFeedbackURL};
}

std::string resolveChatURL(std::string_view apiURL, const chatLinkSettings& settings) {
  const std::string fallback = fmt::format("https://{}/chat", settings.siteHost);
  std::string_view trimmed = apiURL;
  while (trimmed.ends_with('/'))
    trimmed.remove_suffix(1);
  const std::string text = base::trimSpace(trimmed);
  if (text.empty())
    return fallback;
  auto parts = base::parseURL(text);
  if (!parts || parts->host.empty())
    return fallback;

  // An empty scheme defaults to https.
  std::string scheme = parts->scheme.empty() ? "https" : parts->scheme;
  std::string host = parts->host;
  std::string port = parts->port;
  // The public API host maps to the site host, and any port is dropped.
  if (base::equalFold(host, settings.publicAPIHost)) {
    host = settings.siteHost;
    port.clear();
  } else if (host.size() >= 4 && base::equalFold(std::string_view(host).substr(0, 4), "api.")) {
    host = host.substr(4);
  } else if (host == "localhost" || host == "127.0.0.1") {
    if (port.empty() || port == "8080")
      port = "3000";
    if (scheme == "https")
      scheme = "http";
  }
  // An IPv6 address gets its brackets back, or its colons would read as a port.
  if (host.find(':') != std::string::npos)
    host = "[" + host + "]";
  if (!port.empty())
    host += ":" + port;
  return fmt::format("{}://{}/chat", scheme, host);
}

// The body always starts with the invitation line; the feedback section is added only when the
// argument is not blank. Example: "/bug crash on start" adds "Feedback:\ncrash on start". The
// query is encoded in key order: body, labels, title.
std::string resolveFeedbackURL(std::string_view feedback, const chatLinkSettings& settings) {
  std::string body = "Share your feedback about Quorvel.\n";
  if (const std::string text = base::trimSpace(feedback); !text.empty())
    body += "\nFeedback:\n" + text + "\n";
  const std::multimap<std::string, std::string> query{
      {"body", body}, {"labels", "feedback"}, {"title", "[Feedback] Quorvel"}};
  return settings.feedbackURL + "?" + base::encodeQuerySorted(query);
}

// The default opener openPage uses when ctx.openBrowser is not set.
base::Result<void> openBrowser(std::string_view address) {
  return platform::OpenBrowser(address);
}

} // namespace cmd
