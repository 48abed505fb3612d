// What runs after an approval in `quorvel chat`, in a real terminal (a private tmux server)
// against the fake service: keys pressed while an approved command runs answer nothing, Esc
// stops a runaway command and its whole process group, and a code-edit dialog in an 80x24
// window keeps its title, its choices and its file names in sight.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "chat_session.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::Answer;
using Clock = std::chrono::steady_clock;

// Polls `pred` every 25 ms for up to `limit`: a loaded machine may take a while.
template <class Pred> bool waitUpTo(Clock::duration limit, Pred pred) {
  // The deadline is taken from steady_clock once, so a change of the wall clock cannot stretch or
  // cut the wait; with a 30 s limit and a predicate that stays false, the loop polls about 1200
  // times, 25 ms apart.
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (pred())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // One last check after the deadline lets a condition that turned true during the final sleep
  // still count.
  return pred();
}
// A single limit for every wait in this file; it only bounds failures, since each wait returns as
// soon as its condition holds.
constexpr auto kPatience = std::chrono::seconds(30);

bool onScreen(const testsupport::Tmux& tmux, const std::string& text) {
  return waitUpTo(kPatience, [&] { return tmux.pane().find(text) != std::string::npos; });
}

// A streamed answer of the service, as the chat's prompt runs receive it.
Answer streamed(const json& answer) {
  // The whole answer arrives as one event named done whose data line is the JSON dumped on a
  // single line; the blank line ends the event.
  return Answer::stream({"event: done\ndata: " + answer.dump() + "\n\n"});
}

json shellAction(std::string command, std::string description) {
  return {
      {"type", "shell"}, {"command", std::move(command)}, {"description", std::move(description)}};
}

TEST(ChatLocalWork, EnterPressedWhileACommandRunsDoesNotAnswerTheNextDialog) {
  if (!chattest::tmuxReady())
    GTEST_SKIP() << "tmux is not installed";
  chattest::ChatSession chat;
  // This file lets the test prove later that the second action, rm -f notes.txt, was never
  // approved by the stray keys.
  chat.repo.write("notes.txt", "keep me\n");
  // The first command runs until the test lets it end, so the keys surely come while it runs.
  const fs::path gate = chat.dir / "gate";
  // Both actions come in one answer; the first loops every 0.05 s until the gate file exists, so
  // the test decides when it ends.
  chat.svc.on("POST", "/v1/skills/execute",
              streamed({{"generated_text", "Build, then clean up."},
                        {"response_id", "r1"},
                        {"intent", "implement"},
                        {"proposed_actions",
                         {shellAction("until [ -e '" + gate.string() +
                                          "' ]; do sleep 0.05; done; echo built",
                                      "build"),
                          shellAction("rm -f notes.txt", "clean up")}}}));

  testsupport::Tmux& tmux = chat.start();
  ASSERT_TRUE(chattest::chatReady(tmux));
  tmux.type("build it");
  ASSERT_TRUE(onScreen(tmux, "Action Required")) << tmux.pane();
  chattest::readTheDialog();
  tmux.key("Enter");
  ASSERT_TRUE(onScreen(tmux, "Running the approved action")) << tmux.pane();
  // The first dialog must be gone here, so the two Enters below cannot land on it and can only
  // reach a dialog that is not shown yet.
  EXPECT_EQ(tmux.pane().find("Action Required"), std::string::npos) << tmux.pane();
  // These Enters are typed while the build blocks on the gate; if the chat kept them, they would
  // approve the rm dialog as soon as it appeared.
  tmux.key("Enter");
  tmux.key("Enter");
  // Creating the gate lets the loop end and print built, after which the second dialog is drawn.
  std::ofstream(gate) << "go\n";

  ASSERT_TRUE(onScreen(tmux, "Command: rm -f notes.txt")) << tmux.pane();
  // A key pressed now moves the highlight: every key before it has been dealt with.
  tmux.key("Down");
  ASSERT_TRUE(onScreen(tmux, "❯ Allow for this session")) << tmux.pane();
  const std::string pane = tmux.pane();
  EXPECT_NE(pane.find("Action Required"), std::string::npos) << pane;
  EXPECT_NE(pane.find("built"), std::string::npos) << pane;
  // Exactly one tool output was reported, the build's; the rm command has none because it was not
  // approved.
  EXPECT_EQ(chat.svc.requestsTo("POST", "/v1/tool/outputs").size(), 1u);
  EXPECT_TRUE(fs::exists(chat.repo.path() / "notes.txt"));

  tmux.key("Escape");
  ASSERT_TRUE(onScreen(tmux, "! Approval cancelled")) << tmux.pane();
  tmux.key("C-c");
  EXPECT_TRUE(waitUpTo(kPatience, [&] { return tmux.format("#{alternate_on}") == "0"; }));
}

TEST(ChatLocalWork, EscStopsARunawayCommandAndTheChatGoesOn) {
  if (!chattest::tmuxReady())
    GTEST_SKIP() << "tmux is not installed";
  chattest::ChatSession chat;
  // The command is found by name: in the task's namespace it knows only its pid inside.
  const std::string name = "quorvel-wait-" + chat.dir.filename().string();
  // The handler holds its own copy of the pointer, so the handler and the test read and write one
  // counter.
  auto runs = std::make_shared<std::atomic<int>>(0);
  chat.svc.handle("POST", "/v1/skills/execute", [runs, name](const testsupport::RecordedRequest&) {
    // fetch_add returns the old value: the first request sees 0 and gets the two actions, and
    // every later one gets the plain reply.
    if (runs->fetch_add(1) > 0)
      return streamed({{"generated_text", "Still here."}, {"response_id", "r2"}});
    return streamed({{"generated_text", "Waiting for the queue."},
                     {"response_id", "r1"},
                     {"intent", "implement"},
                     {"proposed_actions",
                      {shellAction("exec -a " + name + " sleep 30", "wait"),
                       shellAction("touch second", "mark")}}});
  });

  testsupport::Tmux& tmux = chat.start();
  ASSERT_TRUE(chattest::chatReady(tmux));
  tmux.type("wait for the queue");
  ASSERT_TRUE(onScreen(tmux, "Action Required")) << tmux.pane();
  chattest::readTheDialog();
  tmux.key("Enter");
  auto found = testsupport::groupOfProcessNamed(name, kPatience);
  ASSERT_TRUE(found) << tmux.pane();
  const pid_t group = *found;
  ASSERT_TRUE(testsupport::processGroupAlive(group));

  tmux.key("Escape");
  const auto pressed = Clock::now();
  // The wait allows 30 s, but the check below demands the group be gone within 2 s of Esc; sleep
  // 30 alone would take far longer.
  ASSERT_TRUE(waitUpTo(kPatience, [&] { return !testsupport::processGroupAlive(group); }));
  EXPECT_LT(Clock::now() - pressed, std::chrono::seconds(2));
  ASSERT_TRUE(onScreen(tmux, "! Interrupted by user")) << tmux.pane();

  auto reports = chat.svc.requestsTo("POST", "/v1/tool/outputs");
  ASSERT_EQ(reports.size(), 1u);
  // The first entry of tool_outputs in the single report describes the interrupted command.
  json reported = json::parse(reports[0].body)["tool_outputs"][0];
  EXPECT_EQ(reported["error"], "interrupted by user") << reported;
  EXPECT_EQ(reported["exit_code"], -1) << reported;
  // value() with a default treats a missing timed_out field as false.
  EXPECT_FALSE(reported.value("timed_out", false)) << reported;
  // A count of 1 shows no further execute request was sent after the interruption.
  EXPECT_EQ(runs->load(), 1) << "nothing continues the interrupted turn";

  tmux.type("are you there");
  ASSERT_TRUE(onScreen(tmux, "Still here.")) << tmux.pane();
  // The second action, touch second, was never run after the interrupt.
  EXPECT_FALSE(fs::exists(chat.repo.path() / "second"));
  tmux.key("C-c");
  EXPECT_TRUE(waitUpTo(kPatience, [&] { return tmux.format("#{alternate_on}") == "0"; }));
}

TEST(ChatLocalWork, ATwoFileEditDialogFitsAnEightyByTwentyFourWindow) {
  if (!chattest::tmuxReady())
    GTEST_SKIP() << "tmux is not installed";
  chattest::ChatSession chat;
  const auto [before, after, util] = chattest::twoFileEdit();
  chat.repo.write("app.py", before);
  chat.svc.on("POST", "/v1/skills/execute",
              streamed({{"generated_text", "Doubling every step."},
                        {"response_id", "r1"},
                        {"intent", "fix"},
                        {"code_edits",
                         {{{"path", "app.py"}, {"action", "update"}, {"content", after}},
                          {{"path", "lib/util.py"}, {"action", "create"}, {"content", util}}}}}));

  chattest::ChatStart how;
  how.width = 80;
  how.height = 24;
  testsupport::Tmux& tmux = chat.start(how);
  ASSERT_TRUE(chattest::chatReady(tmux));
  tmux.type("double the steps");
  // This text appears only once the dialog has cut the snippets to fit 24 rows, so the whole
  // dialog is drawn before the pane is read.
  ASSERT_TRUE(onScreen(tmux, "more lines not shown")) << tmux.pane();
  const std::string pane = tmux.pane();
  for (std::string part : {"Code Changes Proposed", "1. ❯ Allow once", "2.   Deny", "UPDATE app.py",
                           "CREATE lib/util.py", "Review the snippet(s)"})
    EXPECT_NE(pane.find(part), std::string::npos) << part << "\n" << pane;
  // The title comes before the first file name, so it has not scrolled out of the window.
  EXPECT_LT(pane.find("Code Changes Proposed"), pane.find("UPDATE app.py")) << pane;

  chattest::readTheDialog();
  // Pressing 2 picks Deny by its number, without moving the highlight.
  tmux.keys("2");
  ASSERT_TRUE(onScreen(tmux, "Code changes denied by user")) << tmux.pane();
  // Denying leaves app.py with its original content.
  EXPECT_EQ(chattest::readFile(chat.repo.path() / "app.py"), before);
  tmux.key("C-c");
  EXPECT_TRUE(waitUpTo(kPatience, [&] { return tmux.format("#{alternate_on}") == "0"; }));
}

} // namespace
