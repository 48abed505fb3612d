// The chat's system commands against the fake service and real git, the web chat and feedback
// addresses, and the browser started through a recording stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "chat_commands/git_fixture.h"
#include "cmd/chat/system_commands.h"
#include "cmd/run/client.h"
#include "support/fake_service.h"
#include "support/temp_home.h"

namespace {

using testsupport::Answer;
using testsupport::FakeService;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::TempHome;
namespace fs = std::filesystem;

// Wraps the text in an ANSI SGR sequence with the given codes, followed by a reset sequence.
std::string sgr(std::string_view codes, std::string_view text) {
  return "\x1b[" + std::string(codes) + "m" + std::string(text) + "\x1b[0m";
}

// A real run client points at the local test service. openBrowser is replaced so addresses are
// recorded instead of launched.
struct SystemCommands : ::testing::Test {
  TempHome home;
  ScopedEnv envHome{"HOME", home.str()};
  FakeService svc;
  std::shared_ptr<cmd::Client> client;
  cmd::systemCommandContext ctx;
  std::vector<std::string> opened;

  void SetUp() override {
    // The context keeps its own copy of the config, so a test can change ctx.config.APIURL without
    // touching the client.
    cmd::Config cfg;
    cfg.APIURL = svc.url();
    cfg.Model = "auto";
    cfg.Permissions = "default";
    cfg.Project = "proj";
    cfg.Namespace = "ns";
    client = cmd::NewClient(cfg);
    // The context holds only a raw pointer; the fixture's shared_ptr keeps the client alive for
    // the whole test.
    ctx.client = client.get();
    ctx.config = cfg;
    ctx.workDir = home.path();
    // Records each address and reports success, so the commands take their success path.
    ctx.openBrowser = [this](const std::string& address) -> base::Result<void> {
      opened.push_back(address);
      return {};
    };
  }
  // Returns only the output; tests that need the other result fields call runSystemCommand
  // directly.
  std::string run(std::string_view name, std::string_view args = "") {
    return cmd::runSystemCommand(ctx, name, args).output;
  }
};

TEST_F(SystemCommands, PlainAnswers) {
  // These names answer the same fixed text whatever their arguments, and they send no request and
  // open nothing.
  for (std::string_view name : {"/about", "/history", "/deploy-workflow", "/model-x"})
    EXPECT_EQ(run(name, "anything"), "Command executed.") << name;
  EXPECT_EQ(svc.requestCount(), 0u);
  EXPECT_TRUE(opened.empty());
  // "/gittree" is handed on with its words.
  EXPECT_TRUE(run("/gittree", "").starts_with("Usage: /gittree <start|status|merge|clean>\n"));
}

// Numbers are printed in their shortest form, so 1500000 becomes "1.5e+06" and 12.5 stays as is.
// Unknown fields are ignored, and missing scu fields drop their lines. An HTTP failure shows its
// status and body.
TEST_F(SystemCommands, Usage) {
  const struct {
    Answer answer;
    std::string reply;
  } cases[] = {
      {Answer::json(R"({"organization_id":"org-1","plan":"pro","summary":{"x":1},)"
                    R"("scu":{"consumed":1500000,"remaining":12.5,"monthly_allowance":"unlimited",)"
                    R"("other":3}})"),
       "\n--- Current Plan Usage ---\nOrganization: org-1\nPlan: pro\nSCU Consumed: 1.5e+06\n"
       "SCU Remaining: 12.5\nSCU Monthly Allowance: unlimited\n--------------------------"},
      {Answer::json(R"({"organization_id":"org-1","plan":"free","scu":{"remaining":0}})"),
       "\n--- Current Plan Usage ---\nOrganization: org-1\nPlan: free\nSCU Remaining: 0\n"
       "--------------------------"},
      {Answer::json(R"({"organization_id":"org-2","plan":"team"})"),
       "\n--- Current Plan Usage ---\nOrganization: org-2\nPlan: team\n"
       "--------------------------"},
      {Answer::of(503, "down"), "Error fetching usage: API error (503): down"},
  };
  for (const auto& c : cases) {
    // The route's answer is set again before each call.
    svc.on("GET", "/v1/usage", c.answer);
    EXPECT_EQ(run("/usage"), c.reply);
  }
}

TEST_F(SystemCommands, EfficiencyReport) {
  const std::string title =
      "\n" + sgr("1;38;5;4", "📊 Quorvel Efficiency Metrics (Current Session)") + "\n";
  // The closing rule is 57 hyphens after a newline, with no newline at the end.
  const std::string rule = "\n" + sgr("38;5;242", std::string(57, '-'));
  const std::string why =
      "\n" + sgr("1;38;5;94", "Why did you save these tokens?") + "\n  " + sgr("38;5;10", "✓") +
      " Reduced blind exploration: Quorvel finds the right files without the agent guessing.\n  " +
      sgr("38;5;10", "✓") +
      " Fewer unproductive loops: Context acquisition was 80-90% more efficient.\n  " +
      sgr("38;5;10", "✓") +
      " Better starting point: The agent opened fewer unnecessary files by starting with "
      "high-signal context.\n  " +
      sgr("38;5;10", "✓") +
      " Structural Compression: Irrelevant code was filtered before being sent to the LLM.";
  // This line replaces the "why" section when nothing was saved.
  const std::string none =
      "\n" + sgr("38;5;242", "No savings recorded yet. Keep interacting to see Quorvel's "
                             "efficiency in action!");
  // Efficiency is saved/(used+saved): 100/400 gives 25.0, 2/3 gives 66.7, and 0/0 is reported as
  // 0.0. Latency in ms is formatted as 123500 → "2m3.5s", 350 → "350ms" and 0 → "0s". The model
  // line is omitted when empty.
  auto figures = [](int used, int saved, std::string_view eff, std::string_view latency,
                    std::string_view model) {
    std::string s = "\n  • Tokens Used:  " + std::to_string(used) +
                    "\n  • Tokens Saved: " + sgr("38;5;10", "↓") + " " + std::to_string(saved) +
                    "\n  • Efficiency:   " + std::string(eff) +
                    "%\n  • Latency:      " + std::string(latency);
    if (!model.empty())
      s += "\n  • Model:        " + std::string(model);
    return s + "\n";
  };

  // The service's figures; a blank model falls back on the chat's last one.
  ctx.lastModel = "chat-\x1b[2Jmodel";
  svc.on("GET", "/v1/efficiency-metrics",
         Answer::json(R"({"tokens_used":300,"tokens_saved":100,"latency_ms":123500,"model":" "})"));
  // The report keeps its colours; the model name is outside text and loses its controls.
  const cmd::systemCommandResult report = cmd::runSystemCommand(ctx, "/metrics", "");
  EXPECT_TRUE(report.neutralised);
  EXPECT_EQ(report.output,
            title + figures(300, 100, "25.0", "2m3.5s", "chat-[2Jmodel") + why + rule);
  // The request carries the configured project as project_id.
  EXPECT_EQ(svc.requestsTo("GET", "/v1/efficiency-metrics").at(0).param("project_id"), "proj");

  // The service unreachable: the chat's own totals, the failure not mentioned.
  svc.on("GET", "/v1/efficiency-metrics", Answer::of(500, "boom"));
  ctx.totalTokensUsed = 1;
  ctx.totalTokensSaved = 2;
  ctx.totalLatencyMS = 350;
  ctx.lastModel = "";
  // With the service failing, the chat's running totals are shown and the error text does not
  // appear. The hyphen spelling of the command reaches the same report.
  EXPECT_EQ(run("/quorvel-metrics"), title + figures(1, 2, "66.7", "350ms", "") + why + rule);

  // No run yet.
  ctx.totalTokensUsed = ctx.totalTokensSaved = ctx.totalLatencyMS = 0;
  // The underscore spelling is accepted too. With nothing saved, the "none" line is shown instead
  // of the reasons.
  EXPECT_EQ(run("/quorvel_metrics"), title + figures(0, 0, "0.0", "0s", "") + none + rule);
}

TEST_F(SystemCommands, SkillsMemoriesAndSearch) {
  svc.on("GET", "/v1/skills",
         Answer::json(R"({"skills":[{"trigger":"/review","name":"Code review"},)"
                      R"({"trigger":"/exactly-sixteen","name":"Long"},)"
                      R"({"trigger":"/a-much-longer-trigger","name":"Longer"}]})"));
  // Triggers are left-aligned to 16 columns and followed by one space. "/exactly-sixteen" fills
  // the column exactly, and a longer trigger simply runs past it.
  EXPECT_EQ(run("/skills"), "\n--- Available Skills ---\n"
                            "/review          Code review\n"
                            "/exactly-sixteen Long\n"
                            "/a-much-longer-trigger Longer\n"
                            "------------------------");
  svc.on("GET", "/v1/memories",
         Answer::json(R"({"memories":[{"type":"decision","title":"DB","content":"Use Postgres"},)"
                      R"({"type":"note","title":"Style","content":"Tabs"}]})"));
  // Each memory prints as "[type] title: content", in the order the service sent them.
  EXPECT_EQ(run("/memory"), "\n--- Organization Memories ---\n[decision] DB: Use Postgres\n"
                            "[note] Style: Tabs\n-----------------------------");

  svc.on("POST", "/v1/knowledge/search",
         Answer::json(R"({"z":[1.5,1000000],"a":{"y":"<b> & c","b":true},"m":null})"));
  // The search reply is re-printed with sorted keys and two-space indentation. "<", ">" and "&"
  // are escaped, and 1000000 stays an integer here, unlike the usage figures.
  EXPECT_EQ(
      run("/search", " two  words"),
      "\n--- Search Results ---\n{\n  \"a\": {\n    \"b\": true,\n    \"y\": \"\\u003cb\\u003e "
      "\\u0026 c\"\n  },\n  \"m\": null,\n  \"z\": [\n    1.5,\n    1000000\n  ]\n}\n"
      "----------------------");
  const auto sent = svc.requestsTo("POST", "/v1/knowledge/search");
  ASSERT_EQ(sent.size(), 1u);
  // The query is sent exactly as typed, including its leading and doubled spaces.
  EXPECT_NE(sent[0].body.find(R"("query":" two  words")"), std::string::npos) << sent[0].body;
  // An empty query gets the usage, and the request count shows nothing was sent.
  EXPECT_EQ(run("/search", ""), "Usage: /search <query>");
  EXPECT_EQ(svc.requestsTo("POST", "/v1/knowledge/search").size(), 1u);

  // Failures: the run client's text, which names the address for the lists.
  svc.on("GET", "/v1/skills", Answer::of(401, "nope"));
  svc.on("GET", "/v1/memories", Answer::of(500, "bad"));
  svc.on("POST", "/v1/knowledge/search", Answer::of(502, "gateway"));
  // List failures append the full request address with project_id and namespace_id; the search
  // failure below carries no address.
  EXPECT_EQ(run("/skills"), "Error: API error (401): nope (URL: " + svc.url() +
                                "/v1/skills?project_id=proj&namespace_id=ns)");
  EXPECT_TRUE(run("/memory").starts_with("Error: API error (500): bad (URL: " + svc.url() +
                                         "/v1/memories?"));
  EXPECT_EQ(run("/search", "q"), "Error: API error (502): gateway");
}

TEST_F(SystemCommands, PermissionsAndModel) {
  const struct {
    std::string args, reply;
    std::optional<std::string> saved;
  } cases[] = {
      {"full", "Model permissions updated: full_access", "full_access\n"},
      {"  FULL_ACCESS ", "Model permissions updated: full_access", "full_access\n"},
      {"Default", "Model permissions updated: default", "default\n"},
      {"everything", "Usage: /permissions <default|full_access>", std::nullopt},
  };
  for (const auto& c : cases) {
    // The file is removed before each case, so the invalid case proves that nothing was written.
    fs::remove(home.quorvel("model_permissions"));
    cmd::systemCommandResult r = cmd::runSystemCommand(ctx, "/permissions", c.args);
    EXPECT_EQ(r.output, c.reply) << c.args;
    EXPECT_EQ(home.tryRead(".quorvel/model_permissions"), c.saved) << c.args;
    std::optional<std::string> mode;
    if (c.saved)
      mode = base::trimSpace(*c.saved);
    EXPECT_EQ(r.permissions, mode);
    EXPECT_EQ(r.model, std::nullopt);
  }

  // A model outside any list is saved and carried back as typed (trimmed); the command leaves
  // the shared run client alone: the chat applies the change on its own loop.
  cmd::systemCommandResult r = cmd::runSystemCommand(ctx, "/models", "  my-own-model ");
  // The fields are output, the neutralised flag, the model, and the permissions (empty here).
  EXPECT_EQ(
      r, (cmd::systemCommandResult{"Active model set to my-own-model", false, "my-own-model", {}}));
  EXPECT_EQ(home.readQuorvel("model"), "my-own-model\n");
  // The client still has its original model, because applying the change is left to the caller.
  EXPECT_EQ(client->config().Model, "auto");

  // A save that fails changes nothing.
  fs::remove_all(home.quorvelDir());
  // Replacing the settings folder with a plain file makes every save fail.
  home.write(".quorvel", "not a folder");
  r = cmd::runSystemCommand(ctx, "/model", "other");
  EXPECT_TRUE(r.output.starts_with("Error saving model: ")) << r.output;
  EXPECT_EQ(r.model, std::nullopt);
  r = cmd::runSystemCommand(ctx, "/permissions", "default");
  EXPECT_TRUE(r.output.starts_with("Error saving permissions: ")) << r.output;
  EXPECT_EQ(r.permissions, std::nullopt);
}

TEST_F(SystemCommands, ChatAndFeedbackPages) {
  ctx.config.APIURL = "https://127.0.0.1:8080/api/";
  // For a loopback API address the chat page uses http on port 3000, matching the resolveChatURL
  // cases below.
  EXPECT_EQ(run("/chat"), "Opened web chat: http://127.0.0.1:3000/chat");
  EXPECT_EQ(run("/feedback", ""), "Opened feedback page: " + cmd::resolveFeedbackURL(""));
  // The feedback text is trimmed before it goes into the address.
  EXPECT_EQ(run("/bug", " it broke "),
            "Opened feedback page: " + cmd::resolveFeedbackURL("it broke"));
  EXPECT_EQ(opened,
            (std::vector<std::string>{"http://127.0.0.1:3000/chat", cmd::resolveFeedbackURL(""),
                                      cmd::resolveFeedbackURL("it broke")}));
  // When the opener fails, the reply gives the error and the address to open by hand.
  ctx.openBrowser = [](const std::string&) -> base::Result<void> {
    return base::fail("no display");
  };
  EXPECT_EQ(run("/chat"),
            "Error opening browser: no display\nOpen manually: http://127.0.0.1:3000/chat");
}

#if defined(__linux__)
// The system's handler is started with the address as one argument and not waited for.
TEST_F(SystemCommands, BrowserThroughTheSystemHandler) {
  TempDir bin;
  const fs::path record = bin / "record.txt";
  // The script writes the argument count and then each argument on its own line to a temporary
  // file and renames it into place, so the poll below never reads a half-written record.
  bin.write("xdg-open",
            "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$OPENER_RECORD.tmp\"\n"
            "mv \"$OPENER_RECORD.tmp\" \"$OPENER_RECORD\"\n",
            0755);
  ScopedEnv path{"PATH", bin.str() + ":/usr/bin:/bin"};
  ScopedEnv rec{"OPENER_RECORD", record.string()};
  // Without a custom opener, the command starts the system handler found on PATH.
  ctx.openBrowser = nullptr;

  // The text is full of shell characters. A record of exactly one argument equal to the address
  // shows that no shell split it.
  const std::string address = cmd::resolveFeedbackURL("a; rm -rf / & $(boom) 'x'");
  EXPECT_EQ(run("/feedback", "a; rm -rf / & $(boom) 'x'"), "Opened feedback page: " + address);
  std::optional<std::string> got;
  // Polls for up to 500 × 10 ms, because the handler is started and not waited for.
  for (int i = 0; i < 500 && !(got = bin.tryRead("record.txt")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(got, "1\n" + address + "\n");

  TempDir empty;
  // With a PATH that has no handler, the lookup error is shown. The staging API host loses its
  // "api." prefix for the chat address.
  ScopedEnv nothing{"PATH", empty.str()};
  ctx.config.APIURL = "https://api.staging.example";
  EXPECT_EQ(run("/chat"), "Error opening browser: exec: \"xdg-open\": executable file not found "
                          "in $PATH\nOpen manually: https://staging.example/chat");
}
#endif

TEST(ChatLinks, WebChatAddress) {
  // The settings are the API host, the chat host and the feedback address, in that order.
  const cmd::chatLinkSettings s{"api.quorvel.example", "quorvel.example",
                                "https://code.example/quorvel/issues/new"};
  const struct {
    std::string api, chat;
  } cases[] = {
      {"https://api.quorvel.example", "https://quorvel.example/chat"},
      {"https://API.Quorvel.Example:443/v1///", "https://quorvel.example/chat"},
      {"  https://api.quorvel.example/  ", "https://quorvel.example/chat"},
      {"https://127.0.0.1:8080/base/path?x=1", "http://127.0.0.1:3000/chat"},
      {"http://localhost", "http://localhost:3000/chat"},
      {"https://localhost:9000", "http://localhost:9000/chat"},
      {"https://api.staging.example:8443/", "https://staging.example:8443/chat"},
      {"http://Api.Other.example", "http://Other.example/chat"},
      {"https://example.test:8443/x", "https://example.test:8443/chat"},
      {"//api.quorvel.example", "https://quorvel.example/chat"},
      {"https://[::1]:8080", "https://[::1]:8080/chat"},
      {"", "https://quorvel.example/chat"},
      {"  ///", "https://quorvel.example/chat"},
      {"not a url", "https://quorvel.example/chat"},
      {"localhost:8080", "https://quorvel.example/chat"},
      {"https://bad host/", "https://quorvel.example/chat"},
      {"http://host:port/", "https://quorvel.example/chat"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cmd::resolveChatURL(c.api, s), c.chat) << c.api;
}

TEST(ChatLinks, FeedbackAddress) {
  const cmd::chatLinkSettings s{"api.quorvel.example", "quorvel.example",
                                "https://code.example/quorvel/issues/new"};
  // The query keys come in sorted order with spaces as "+" and newlines as %0A. Blank text counts
  // as empty, and other text is trimmed and added after a "Feedback:" line.
  const struct {
    std::string text, address;
  } cases[] = {
      {"", "https://code.example/quorvel/issues/new?body=Share+your+feedback+about+Quorvel.%0A"
           "&labels=feedback&title=%5BFeedback%5D+Quorvel"},
      {" \n ", "https://code.example/quorvel/issues/new?body=Share+your+feedback+about+Quorvel."
               "%0A&labels=feedback&title=%5BFeedback%5D+Quorvel"},
      {"  great tool & more?  ",
       "https://code.example/quorvel/issues/new?body=Share+your+feedback+about+Quorvel.%0A%0A"
       "Feedback%3A%0Agreat+tool+%26+more%3F%0A&labels=feedback&title=%5BFeedback%5D+Quorvel"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cmd::resolveFeedbackURL(c.text, s), c.address) << c.text;
}

// Each diff runs with a fresh context whose only setting is the working folder.
struct LocalDiff : chattest::GitRepo {
  std::string diff(const fs::path& dir, std::string_view args) {
    cmd::systemCommandContext ctx;
    ctx.workDir = dir;
    return cmd::runSystemCommand(ctx, "/diff", args).output;
  }
};

TEST_F(LocalDiff, CleanChangedAndOutside) {
  EXPECT_EQ(diff(repo.path(), ""), "No local changes found (git diff is empty).");

  repo.write("README.md", "hello\nworld\n");
  repo.write("pkg/a.txt", "a\n");
  commitAll(repo.path(), "add a");
  repo.write("pkg/a.txt", "a\nb\n");
  const std::string all = diff(repo.path(), "");
  EXPECT_NE(all.find("+++ b/pkg/a.txt\n"), std::string::npos) << all;
  // git's output is passed on as is, so it ends with git's own final newline.
  EXPECT_TRUE(all.ends_with("+b\n")) << all; // passed on untrimmed
  repo.write("README.md", "changed\n");

  // Path words are taken from the repository's top, whatever the working folder.
  const std::string one = diff(repo / "pkg", "  --stat   README.md ");
  EXPECT_NE(one.find("README.md |"), std::string::npos) << one;
  EXPECT_EQ(one.find("a.txt"), std::string::npos) << one;

  // A failing git shows its own output, or the process error when it printed nothing.
  EXPECT_TRUE(diff(repo.path(), "--no-such-option").starts_with("error: invalid option"));
  TempDir outside;
  // Outside a repository, git's own warning is returned as the reply.
  EXPECT_TRUE(diff(outside.path(), "").starts_with("warning: Not a git repository"));
  // With no git on PATH there is no git output, so the process error is reported instead.
  ScopedEnv noPath{"PATH", outside.str()};
  EXPECT_EQ(diff(repo.path(), ""),
            "Error running git diff: exec: \"git\": executable file not found in $PATH");
}

} // namespace
