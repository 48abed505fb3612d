// The chat screen drawn from the model: golden screens at 80 and 120 columns, the status
// bar's fallbacks, the suggestion window, the busy line and its rotating hints.
#include <gtest/gtest.h>

#include "base/text.h"
#include "chat_fixture.h"
#include "platform/terminal/width.h"

namespace {

using namespace chattest;
using KT = term::KeyType;

// The screen without colours, each line's trailing blanks dropped.
std::string screen(const cmd::model& m) {
  return plainTrimmed(m.view());
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}
std::string rule(int width) {
  return repeat("─", width);
}
// The input box `width` columns wide around one row of text.
std::string box(int width, std::string_view row) {
  return "┌" + repeat("─", width - 2) + "┐\n│" + std::string(row) +
         std::string(static_cast<size_t>(width - 2) - term::stringWidth(row), ' ') + "│\n└" +
         repeat("─", width - 2) + "┘\n";
}

using ChatView = ChatFixture;

TEST_F(ChatView, GoldenScreenAt80Columns) {
  send(term::WindowSizeMsg{80, 20});
  m->config.OrganizationID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  m->config.RepositoryUUID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  m->appendResult("Hello from the agent.");
  type("/m");
  EXPECT_EQ(screen(*m),
            "\n"
            " Quorvel Control Plane • Run agents with governed context and memory\n" +
                rule(80) +
                "\n\n\n"
                " Hello from the agent.\n\n\n"
                "  Use ↑/↓ arrows to scroll results\n\n\n" +
                box(80, "┃ /m") +
                "  memory       View organization memory\n"
                "  metrics      Show session-wide token savings and efficiency metrics\n"
                "  models       Choose active model\n\n\n"
                " org: 0f8fad5b • … | persona: org-default | model: auto | …/repo | main • "
                "active\n");
  // Only the highlighted row has the blue background.
  for (const std::string& line : term::splitLines(m->view()))
    EXPECT_EQ(line.find("48;5;12") != std::string::npos,
              line.find("View organization memory") != std::string::npos)
        << line;
}

TEST_F(ChatView, GoldenScreenAt120ColumnsWhileBusy) {
  send(term::WindowSizeMsg{120, 20});
  m->startBusy("", {"understanding request", "retrieving relevant context"});
  clock->advance(std::chrono::seconds(3));
  m->lastModel = "gpt-4o";
  EXPECT_EQ(screen(*m),
            "\n"
            " Quorvel Control Plane • Run agents with governed context and memory\n" +
                rule(120) +
                "\n\n"
                "Welcome to Quorvel. Ready for your commands.\n\n\n\n"
                "  ⣾  Quorvel is thinking... (00:03) • retrieving relevant context\n\n\n" +
                box(120, "┃ Type what you want") +
                "\n\n"
                " org: none • proj: p • ns: ns  |  repo: none  |  persona: org-default  "
                "|  model: gpt-4o  |  .../repo  |  main • active\n");
}

} // namespace

namespace {

using namespace chattest;
using ChatScreen = ChatFixture;

TEST_F(ChatScreen, StatusBarItemsAndTheirFallbacks) {
  struct Case {
    const char* name;
    std::function<void(cmd::model&)> setup;
    const char* want;
  };
  const Case cases[] = {
      {"defaults", [](cmd::model& x) { x.config = {}; },
       " org: none • proj: none • ns: default  |  repo: none  |  persona: org-default  |  model: "
       "auto  |  /home/dev/repo  |  main • active"},
      {"identifiers cut",
       [](cmd::model& x) {
         x.config.OrganizationID = "0f8fad5b-d9cb-469f-a165-70867728950e";
         x.config.Namespace = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
         x.config.RepositoryUUID = "abcdef1234";
       },
       " org: 0f8fad5b • proj: p • ns: 6ba7b810  |  repo: abcdef12...  |  persona: org-default  "
       "|  model: auto  |  /home/dev/repo  |  main • active"},
      {"windows folder, no git, default persona",
       [](cmd::model& x) {
         x.workingDirectory = [] { return std::string("C:\\Users\\dev\\src\\repo"); };
         x.gitBranch = [] { return std::string(); };
         x.orgDefaultPersona = "reviewer";
         x.config.Namespace = "";
         x.config.NamespaceUUID = "short";
       },
       " org: none • proj: p • ns: short  |  repo: none  |  persona: reviewer  |  model: auto  |  "
       ".../src/repo  |   • active"},
  };
  for (const Case& c : cases) {
    SetUp();
    send(term::WindowSizeMsg{200, 40}); // room for every item
    c.setup(*m);
    EXPECT_EQ(plainTrimmed(m->renderStatusBar()), std::string("\n") + c.want + "\n") << c.name;
  }
  EXPECT_EQ(cmd::displayNamespaceLabel(cmd::Config{}), "default");
  cmd::Config named;
  named.Namespace = " team-a ";
  named.NamespaceUUID = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  EXPECT_EQ(cmd::displayNamespaceLabel(named), "team-a");
  EXPECT_FALSE(cmd::looksLikeUUID("6ba7b810-9dad-41d1-80b4-00c04fd430cg"));
  EXPECT_FALSE(cmd::looksLikeUUID("6ba7b810x9dad-41d1-80b4-00c04fd430c8"));
  EXPECT_TRUE(cmd::looksLikeUUID(" 6BA7B810-9DAD-41D1-80B4-00C04FD430C8 "));
}

// A bar wider than the window gives up the folder's leading elements first, as few as it
// takes, then the blanks between items, then cuts the folder, the identifiers, the persona and
// the model, and the branch last: the branch's first 20 characters stay in sight at 60 columns
// and more, every item cut ends (the folder: begins) with "…", and an item that would show
// only its label is dropped with it.
TEST_F(ChatScreen, AWideStatusBarKeepsTheBranchInSight) {
  m->workingDirectory = [] { return std::string("/home/dev/work/clients/acme/backend-api"); };
  m->config.OrganizationID = "44444444-1111-2222-3333-555555555555";
  m->config.Project = "demo";
  m->config.Namespace = "main";
  m->config.RepositoryUUID = "33333333-1111-2222-3333-555555555555";
  struct Case {
    std::string branch;
    int width;
    std::string bar;
  };
  const std::string login = "feature/login-fix";
  const std::string sso = "feature/login-fix-for-the-sso-callback";
  const std::string jira = "feature/JIRA-4821-login-oauth2-callback-fix";
  const std::string full = " org: 44444444 • proj: demo • ns: main  |  repo: 33333333...  |  "
                           "persona: org-default  |  model: auto  |  ";
  const Case cases[] = {
      {login, 200, full + "/home/dev/work/clients/acme/backend-api  |  " + login + " • active"},
      {login, 160, full + ".../acme/backend-api  |  " + login + " • active"},
      {login, 140,
       " org: 44444444 • proj: demo • ns: main | repo: 33333333... | persona: org-default | "
       "model: auto | …/backend-api | " +
           login + " • active"},
      {login, 120,
       " org: 44444444 • proj: d… | repo: 33333333... | persona: org-default | model: auto | "
       "…d-api | " +
           login + " • active"},
      {login, 100,
       " org: 4444… | repo: 3333… | persona: org-default | model: auto | …d-api | " + login +
           " • active"},
      // An item that would keep nothing but its label is dropped before the branch is cut.
      {login, 80, " org: 4444… | persona: org-… | model: auto | …d-api | " + login + " • active"},
      {sso, 80, " org: 44444444 • pro… | …d-api | " + sso + " • active"},
      {sso, 100, " org: 4444… | persona: org… | model: auto | …d-api | " + sso + " • active"},
      {jira, 80, " org: 44444444 … | …d-api | " + jira + " • active"},
      {jira, 70, " org: 4444… | …d-api | " + jira + " • …"},
      {jira, 60, " org: 4444… | …d-api | feature/JIRA-4821-login-oauth2-callb…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " " + c.branch);
    m->gitBranch = [&] { return c.branch; };
    send(term::WindowSizeMsg{c.width, 40});
    const std::string bar = plainTrimmed(m->renderStatusBar());
    EXPECT_EQ(bar, "\n" + c.bar + "\n");
    EXPECT_LE(term::stringWidth(base::trimSpace(bar)) + 1, static_cast<size_t>(c.width));
    EXPECT_NE(bar.find(c.branch.substr(0, 20)), std::string::npos);
  }
}

TEST_F(ChatScreen, SuggestionWindowKeepsTheHighlightInView) {
  for (int i = 1; i <= 8; ++i)
    m->suggestions.push_back({"/s" + std::to_string(i), "d", "Commands", false, ""});
  m->selectedIndex = 6;
  std::string rows;
  m->renderSuggestions(rows);
  std::vector<std::string> lines = term::splitLines(plainTrimmed(rows));
  ASSERT_EQ(lines.size(), 6u); // five rows and the last line break
  EXPECT_EQ(lines[0], "  s3           d");
  EXPECT_EQ(lines[4], "  s7           d");
  EXPECT_NE(term::splitLines(rows)[4].find("48;5;12"), std::string::npos);

  // Descriptions are cut to the window, never below nothing.
  m->suggestions = {{"/long", std::string(60, 'x'), "Commands", false, ""}};
  m->selectedIndex = 0;
  for (auto [w, want] :
       {std::pair{80, std::string(52, 'x') + "..."}, std::pair{20, std::string("...")}}) {
    m->width = w;
    rows.clear();
    m->renderSuggestions(rows);
    EXPECT_EQ(plainTrimmed(rows), "  long         " + want + "\n") << w;
  }
}

TEST_F(ChatScreen, BusyLineRotatesHintsEveryTwoSeconds) {
  m->startBusy("ignored", {"a", "b", "c", "d"});
  const std::pair<int, const char*> at[] = {{0, "a"}, {1, "a"}, {2, "b"},
                                            {5, "c"}, {7, "d"}, {8, "a"}};
  int now = 0;
  for (auto [secs, hint] : at) {
    clock->advance(std::chrono::seconds(secs - now));
    now = secs;
    EXPECT_EQ(m->currentExecHint(), hint) << secs;
  }
  m->execHints.clear();
  EXPECT_EQ(m->currentExecHint(), "ignored");
  m->execHint = "  ";
  EXPECT_EQ(m->currentExecHint(), "processing request");
  m->execHints = {"x", "y"};
  m->execStartedAt.reset();
  EXPECT_EQ(m->currentExecHint(), "x");

  EXPECT_EQ(cmd::formatElapsed(std::chrono::seconds(5)), "00:05");
  EXPECT_EQ(cmd::formatElapsed(std::chrono::minutes(100) + std::chrono::seconds(7)), "100:07");
  EXPECT_EQ(cmd::formatElapsed(std::chrono::seconds(-3)), "00:00");
}

TEST_F(ChatScreen, PastedTextShowsAsAMarkerAndTheRuleFollowsTheWidth) {
  send(typed("one\ntwo\nthree"));
  std::string screen = plain(m->view());
  EXPECT_NE(screen.find("│ [Pasted Text: 3 lines]"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("two"), std::string::npos) << screen;
  EXPECT_EQ(m->textInput.value(), "one\ntwo\nthree");

  m->textInput.setValue(std::string(201, 'a'));
  EXPECT_NE(plain(m->view()).find("[Pasted Text: 1 lines]"), std::string::npos);
  m->textInput.setValue(std::string(200, 'a'));
  EXPECT_EQ(plain(m->view()).find("[Pasted Text"), std::string::npos);

  send(term::WindowSizeMsg{0, 0});
  EXPECT_EQ(term::splitLines(plain(m->renderHeader()))[2], "");
}

// While a dialog is open the screen still shows why: the header, the end of the transcript and
// the whole dialog fit from 40 rows on; a smaller window keeps the dialog and loses the top.
TEST_F(ChatScreen, AnOpenDialogLeavesTheHeaderAndTheAnswerVisible) {
  for (int i = 1; i <= 60; ++i)
    m->appendResult("reason " + std::to_string(i));
  m->appendResult("So the report must be written again.");
  m->viewport.gotoTop(); // the user scrolled up before the answer came
  cmd::Action write;
  write.Type = "shell";
  write.Command = "echo ok > report.txt";
  write.Description = "write the report";
  m->pendingActions = {write};
  m->currentActionIdx = 0;
  m->state = cmd::approvalAction;
  struct Case {
    int height;
    bool headerShown;
  };
  for (const Case& tc : {Case{40, true}, Case{60, true}, Case{30, false}}) {
    SCOPED_TRACE(tc.height);
    send(term::WindowSizeMsg{120, tc.height});
    const std::string dialog = plainTrimmed(m->renderApprovalPrompt());
    const size_t dialogRows = term::splitLines(dialog).size();
    ASSERT_GE(dialogRows, 17u);
    std::vector<std::string> rows = term::splitLines(plainTrimmed(m->view()));
    if (rows.size() > static_cast<size_t>(tc.height)) // the terminal keeps the last rows
      rows.erase(rows.begin(), rows.end() - tc.height);
    const std::string shown = base::join(rows, "\n");
    EXPECT_EQ(shown.find("Quorvel Control Plane") != std::string::npos, tc.headerShown) << shown;
    EXPECT_NE(shown.find(dialog), std::string::npos) << shown;
    const size_t answer = shown.find("So the report must be written again.");
    ASSERT_NE(answer, std::string::npos) << shown;
    if (tc.headerShown) {
      // At least five rows of transcript, the answer's last line right above the dialog.
      EXPECT_NE(shown.find(" reason 60\n So the report"), std::string::npos) << shown;
      const auto at = std::find(rows.begin(), rows.end(), " reason 57");
      EXPECT_NE(at, rows.end()) << shown;
    }
  }
}

} // namespace
