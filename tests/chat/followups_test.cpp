// The follow-up dialog: labels, keys, the issue command line and its body, the work summary,
// and the requests a choice sends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "chat_fixture.h"
#include "cmd/chat/dialogs.h"

namespace {

using namespace chattest;
using testsupport::Answer;
using KT = term::KeyType;

// Builds an action with its fields in order: type, command, description, suggested title,
// suggested body; the empty defaults let each case set only the fields it tests.
cmd::Action action(std::string type, std::string command, std::string description = "",
                   std::string title = "", std::string body = "") {
  cmd::Action a;
  a.Type = std::move(type);
  a.Command = std::move(command);
  a.Description = std::move(description);
  a.SuggestedTitle = std::move(title);
  a.SuggestedDescription = std::move(body);
  return a;
}

// An scm_proposal action with the create_issue command, whose title and body are the suggested
// ones that the cases below expect in --title and --body.
cmd::Action issue(std::string title = "", std::string body = "") {
  return action("scm_proposal", "create_issue", "", std::move(title), std::move(body));
}

// A two-turn conversation ending in an assistant answer, which buildFollowupSCMCommand may prefer
// over the suggested body.
std::vector<cmd::ChatTurn> answered(std::string text) {
  return {{"user", "plan it"}, {"assistant", std::move(text)}};
}

TEST(FollowupTexts, Labels) {
  struct Case {
    cmd::Action a;
    std::string label;
  };
  // Type and command are matched after trimming and ignoring case. A blank description falls back
  // to the trimmed command, and a create_media command gives the media label whatever the type.
  const std::vector<Case> cases = {
      {action(" Media_Generation ", "", "", " Summary "), "Save to media: Summary"},
      {action("shell", "CREATE_MEDIA"), "Save to media"},
      {action("SCM_PROPOSAL", " Create_Issue ", "", "Add login"), "Create issue: Add login"},
      {issue(), "Create issue"},
      {action("scm_proposal", "close_issue", "Close it"), "Close it"},
      {action("shell", "  ls -la  ", "  "), "ls -la"},
      {action("shell", "ls", " List files "), "List files"},
  };
  // The command is streamed into the failure message to tell cases apart, because several cases
  // share a type.
  for (const Case& c : cases)
    EXPECT_EQ(cmd::followupActionLabel(c.a), c.label) << c.a.Command;
}

TEST(FollowupTexts, IssueCommandLine) {
  // An answer laid out under "## Title" and "## Problem" headings. The cases show it replacing a
  // suggested body that is unstructured or ends in "...", while a body already laid out as an
  // issue is kept.
  const std::string structured = "## Title\nLogin\n\n## Problem\nNo login yet.";
  struct Case {
    std::string name;
    std::vector<cmd::ChatTurn> conversation;
    cmd::Action a;
    std::string line;
  };
  // With nothing suggested, the title becomes "Implement changes" and the body "No description
  // provided". Quotes, backslashes, newlines and tabs are escaped, so each argument stays inside
  // one quoted word on one line.
  const std::vector<Case> cases = {
      {"defaults",
       {},
       issue(),
       R"(create_issue --title "Implement changes" --body "No description provided")"},
      {"quote, backslash and newline escaped",
       {},
       issue("Say \"hi\"", "line one\nC:\\path\ttab"),
       R"(create_issue --title "Say \"hi\"" --body "line one\nC:\\path\ttab")"},
      {"a cut-off description gives way to a structured answer without its trailer",
       answered(structured + "\nRuntime Plan\n- step 1\nintent: fix"),
       issue("Login", "Adds login..."),
       R"(create_issue --title "Login" --body "## Title\nLogin\n\n## Problem\nNo login yet.")"},
      {"a plain description is kept when the answer is not laid out as an issue",
       answered("Sure, done."), issue("Login", "Adds a login page"),
       R"(create_issue --title "Login" --body "Adds a login page")"},
      {"a structured description is kept", answered(structured),
       issue("Login", "Title\nLogin\n\nAcceptance criteria: works"),
       R"(create_issue --title "Login" --body "Title\nLogin\n\nAcceptance criteria: works")"},
      {"an unstructured description gives way to a structured answer", answered(structured),
       issue("Login", "Adds a login page"),
       R"(create_issue --title "Login" --body "## Title\nLogin\n\n## Problem\nNo login yet.")"},
      {"the summary marker prefers the answer",
       {{"ASSISTANT ", structured}, {"user", "ok"}},
       issue("", "**Summary:** login"),
       R"(create_issue --title "Implement changes" --body "## Title\nLogin\n\n## Problem\nNo login yet.")"},
      {"another command goes as it is",
       {},
       action("scm_proposal", "  close_issue 4 "),
       "close_issue 4"},
  };
  // The case name is added to the failure message so the failing case is named.
  for (const Case& c : cases)
    EXPECT_EQ(cmd::buildFollowupSCMCommand(c.conversation, c.a), c.line) << c.name;
}

TEST(FollowupTexts, TrailerIsCutAtTheFirstMarker) {
  struct Case {
    std::string in, out;
  };
  // A marker cuts the text only where it starts a later line, and the result is trimmed, so
  // "Runtime Plan" at position 0 survives whole.
  const std::vector<Case> cases = {
      {"", ""},
      {"  body  ", "body"},
      {"body\nQuorvel metrics: 1\nRuntime Plan", "body"},
      {"body\n\n❌ Error executing SCM action: x", "body"},
      {"body\nPerformance Metrics Enabled by Quorvel", "body"},
      {"body\nEstimated token usage without Quorvel: 9", "body"},
      {"body\nProposed Actions\n1.", "body"},
      {"Runtime Plan at the start stays", "Runtime Plan at the start stays"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cmd::stripCLIssueRuntimeTail(c.in), c.out) << c.in;
}

TEST(FollowupTexts, LastAssistantTurn) {
  EXPECT_EQ(cmd::lastAssistantConversationContent({}), "");
  // The role " Assistant" still counts once trimmed and case-folded, so the last assistant turn is
  // "second" even with a user turn after it, and its content is trimmed.
  std::vector<cmd::ChatTurn> turns = {
      {"assistant", " first "}, {" Assistant", " second "}, {"user", "third"}};
  EXPECT_EQ(cmd::lastAssistantConversationContent(turns), "second");
}

TEST(FollowupTexts, WorkSummary) {
  // With TZ pinned and tzset re-reading it, the weekday, day, month, year, clock and zone in
  // "Generated on" come out the same on any machine.
  testsupport::ScopedEnv tz("TZ", "UTC");
  tzset();
  // 2026-03-05 14:07:09 UTC, a Thursday.
  auto when = std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + std::chrono::hours(14) +
              std::chrono::minutes(7) + std::chrono::seconds(9);
  std::vector<cmd::ChatTurn> turns = {{"user", "fix it"},
                                      {"assistant", "fixed the login handler and its tests"}};
  // This conversation says enough, so the screen text "ignored" is left out; each turn goes under
  // "### User" or "### Quorvel AI".
  EXPECT_EQ(cmd::renderConversationSummary(turns, "ignored", when),
            "# Work Summary\n\nGenerated on: Thu, 05 Mar 2026 14:07:09 UTC\n\n"
            "### User\nfix it\n\n### Quorvel AI\nfixed the login handler and its tests\n\n");

  // A conversation that says little brings the screen's text along, without its colours.
  std::string shortOne = cmd::renderConversationSummary({}, "\x1b[38;5;15mhello\x1b[0m", when);
  // With no turns, the empty turn section still leaves "\n\n" before the terminal marker, and the
  // colour escapes are stripped from the screen text.
  EXPECT_EQ(shortOne, "# Work Summary\n\nGenerated on: Thu, 05 Mar 2026 14:07:09 UTC\n\n"
                      "\n\n--- Full Terminal Output ---\nhello");
  std::vector<cmd::ChatTurn> brief = {{"user", "hi"}, {"assistant", "hello"}};
  // Two short turns still count as saying little, so the screen text is appended after the last
  // turn.
  EXPECT_TRUE(base::hasSuffix(cmd::renderConversationSummary(brief, "screen", when),
                              "### Quorvel AI\nhello\n\n\n\n--- Full Terminal Output ---\nscreen"));
}

// ---- the dialog ----

struct Followups : ChatFixture {
  void open(std::vector<cmd::Action> actions) {
    // A result carrying actions is what opens the dialog; it must open with the first option
    // highlighted.
    cmd::agentResultMsg r;
    r.actions = std::move(actions);
    send(r);
    ASSERT_EQ(m->state, cmd::approvalFollowup);
    ASSERT_EQ(m->approvalChoice, 0);
  }
  // Runs the command a key returned and delivers its message.
  void deliver(const term::Cmd& c) {
    // A key only returns the request as a command. Running it makes the service call, and sending
    // its message lets the model append the outcome. A null command means the choice started
    // nothing.
    ASSERT_TRUE(c);
    send(c());
  }
  // The transcript with styling removed and trimmed, so the suffix checks see the last printed
  // lines.
  std::string transcript() const { return base::trimSpace(plainTrimmed(m->content)); }
};

TEST_F(Followups, ShowsActionsAndFinishAndAnOrdinaryChoiceRunsNothing) {
  open({action("shell", "touch x", "Create x"), issue("Add login")});
  std::string box = plainTrimmed(m->renderFollowupPrompt());
  EXPECT_TRUE(base::contains(box, "Plan Completed! What's next?")) << box;
  EXPECT_TRUE(base::contains(box, "  1. ❯ Create x")) << box;
  EXPECT_TRUE(base::contains(box, "  2.   Create issue: Add login")) << box;
  EXPECT_TRUE(base::contains(box, "  3.   Finish and return to chat")) << box;
  EXPECT_TRUE(base::contains(box, "Use ↑/↓ and Enter. Esc to skip.")) << box;

  // Enter on the highlighted shell action closes the dialog and clears the pending actions. It
  // returns no command, so no file is made and no request is sent.
  EXPECT_FALSE(send(key(KT::Enter)));
  EXPECT_EQ(m->state, cmd::approvalNone);
  EXPECT_TRUE(m->pendingActions.empty());
  EXPECT_FALSE(workspace.exists("x"));
  EXPECT_EQ(svc.requestCount(), 0u);
}

TEST_F(Followups, HighlightWrapsThroughTheFinishOption) {
  // Two actions plus Finish give choices 0 to 2, so Up from 0 wraps to 2, Down from 2 wraps to 0,
  // and Tab moves down.
  open({issue(), issue()});
  send(key(KT::Up));
  EXPECT_EQ(m->approvalChoice, 2);
  send(key(KT::Down));
  EXPECT_EQ(m->approvalChoice, 0);
  send(key(KT::Tab));
  EXPECT_EQ(m->approvalChoice, 1);
  // "4" is past the last choice and "x" is no digit; both return nothing and leave the dialog
  // open.
  EXPECT_FALSE(send(typed("4")));
  EXPECT_FALSE(send(typed("x")));
  EXPECT_EQ(m->state, cmd::approvalFollowup);
}

TEST_F(Followups, TheLastDigitFinishes) {
  open({issue(), action("media_generation", "")});
  // With two actions, digit 3 is Finish: only the closing line is printed.
  EXPECT_FALSE(send(typed("3")));
  EXPECT_EQ(m->state, cmd::approvalNone);
  EXPECT_TRUE(m->pendingActions.empty());
  EXPECT_TRUE(base::hasSuffix(transcript(), "Work finished. Use /chat to view or manage results."));
  EXPECT_EQ(svc.requestCount(), 0u);
}

TEST_F(Followups, IssueIsCreatedThroughTheService) {
  svc.on("POST", "/v1/scm/execute", Answer::json(R"({"output":"Issue #12 opened"})"));
  m->conversation = answered("Done.");
  // Among ten actions, digit 2 picks index 1, the issue, and acts at once.
  std::vector<cmd::Action> ten(10, action("shell", "ls", "List"));
  ten[1] = issue("Fix \"login\"", "Broken on\nSafari");
  open(ten);

  term::Cmd c = send(typed("2"));
  // The dialog closes and "Creating issue..." is printed before the request itself runs in
  // deliver.
  EXPECT_EQ(m->state, cmd::approvalNone);
  EXPECT_TRUE(base::hasSuffix(transcript(), "❯ Creating issue..."));
  deliver(c);

  auto reqs = svc.requestsTo("POST", "/v1/scm/execute");
  ASSERT_EQ(reqs.size(), 1u);
  auto body = nlohmann::json::parse(reqs[0].body);
  // "Done." is not laid out as an issue, so the suggested body is kept, escaped on the command
  // line.
  EXPECT_EQ(body["command"], R"(create_issue --title "Fix \"login\"" --body "Broken on\nSafari")");
  EXPECT_TRUE(base::hasSuffix(transcript(), "✓ Issue created successfully!\nIssue #12 opened"));
}

TEST_F(Followups, FailedRequestsAreReported) {
  // Both failures are reported with the status and body the service sent back.
  svc.on("POST", "/v1/scm/execute", Answer::of(502, "upstream down"));
  svc.on("POST", "/v1/media", Answer::of(500, "disk full"));

  open({issue()});
  deliver(send(key(KT::Enter)));
  EXPECT_TRUE(
      base::contains(transcript(), "! Failed to create issue: SCM API error (502): upstream down"));

  // The same model opens a second dialog after the first one closed, and digit 1 picks its only
  // action.
  open({action("media_generation", "")});
  deliver(send(typed("1")));
  EXPECT_TRUE(base::hasSuffix(base::trimSpace(transcript()),
                              "! Failed to generate media: Media API error (500): disk full"));
  EXPECT_EQ(m->state, cmd::approvalNone);
}

TEST_F(Followups, MediaOfAnEmptyConversationCarriesTheTranscript) {
  svc.on("POST", "/v1/media",
         Answer::json(R"({"message":"ok","path":"media/summary.md","title":"t"})", 201));
  // Screen text with an empty conversation, so the summary sent must carry the screen text.
  m->appendResult("earlier output");
  m->conversation.clear();
  // An action of another type is a media request by its command alone.
  open({issue(), action("shell", "create_media", "", "  ")});

  term::Cmd c = send(typed("2"));
  EXPECT_TRUE(base::hasSuffix(transcript(), "❯ Generating project media..."));
  deliver(c);

  auto reqs = svc.requestsTo("POST", "/v1/media");
  ASSERT_EQ(reqs.size(), 1u);
  auto body = nlohmann::json::parse(reqs[0].body);
  // The title the request sends is "Project Work Summary", not the suggested title, which is only
  // spaces.
  EXPECT_EQ(body["title"], "Project Work Summary");
  std::string content = body["content"];
  EXPECT_TRUE(base::hasPrefix(content, "# Work Summary\n\nGenerated on: ")) << content;
  EXPECT_TRUE(base::contains(content, "\n\n--- Full Terminal Output ---\n")) << content;
  EXPECT_TRUE(base::contains(content, "earlier output")) << content;
  // The ESC byte of any colour code must not reach the stored summary.
  EXPECT_FALSE(base::contains(content, "\x1b")) << content;
  EXPECT_TRUE(base::contains(transcript(), "✓ Media artifact created: media/summary.md"));
}

TEST_F(Followups, SuggestedTitlesAreNeutralisedOnScreen) {
  // The title holds a clear-screen sequence and a window-title sequence ended by BEL.
  open({issue("Evil\x1b[2J\x1b]0;pwned\x07 title")});
  std::string box = m->renderFollowupPrompt();
  EXPECT_FALSE(base::contains(box, "\x1b[2J"));
  EXPECT_FALSE(base::contains(box, "\x1b]"));
  // Only the ESC and BEL bytes are dropped, so the printable rest of each sequence shows as plain
  // text.
  EXPECT_TRUE(base::contains(plain(box), "Create issue: Evil[2J]0;pwned title"));
}

} // namespace
