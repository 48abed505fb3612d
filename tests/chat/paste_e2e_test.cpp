// A paste into `quorvel chat` in a real terminal (a private tmux server, 80x24): whatever its
// size and however it arrives (tmux's own bracketed paste, or pieces with pauses between them as
// over a slow link), it lands in the input whole, nothing is sent before Enter, and Enter sends
// one request holding every line in order and the words typed after it. A paste whose end never
// comes is kept, not sent, until Esc ends it; a lone Esc still clears the input.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "chat_session.h"
#include "cmd/chat/model.h"
#include "cmd/run/budgets.h"

namespace {

namespace fs = std::filesystem;
using chattest::executeCount;
using chattest::inputRow;
using chattest::lastInput;
using testsupport::Answer;

// `lines` lines of a CI log, each ending in `eol` but the last.
std::string logLines(int lines, std::string_view eol) {
  std::string out;
  for (int i = 1; i <= lines; ++i) {
    out += "[build " + std::to_string(i) + "] tests/test_api.py::test_case_" + std::to_string(i) +
           " PASSED";
    if (i < lines)
      out += eol;
  }
  return out;
}

enum class Delivery { tmuxPaste, tmuxPasteCR, pieces };

TEST(ChatPaste, APasteIsOneInputAndOnlyEnterSendsIt) {
  if (!chattest::tmuxReady())
    GTEST_SKIP() << "tmux is not installed";
  chattest::ChatSession chat;
  chat.svc.handle("POST", "/v1/skills/execute", [](const testsupport::RecordedRequest&) {
    nlohmann::json done = {{"generated_text", "Looked at it."}, {"intent", "implement"}};
    return Answer::stream({"event: done\ndata: " + done.dump() + "\n\n"});
  });
  chattest::ChatStart how;
  how.width = 80;
  how.height = 24;
  testsupport::Tmux& tmux = chat.start(how);
  ASSERT_TRUE(chattest::chatReady(tmux));

  struct Case {
    int lines;
    Delivery delivery;
    std::string eol;
    int pieces; // for Delivery::pieces
    int pauseMs;
  };
  const Case cases[] = {
      {12, Delivery::pieces, "\n", 2, 80},      {40, Delivery::pieces, "\r\n", 3, 80},
      {200, Delivery::pieces, "\n", 5, 200},    {40, Delivery::tmuxPaste, "\n", 0, 0},
      {200, Delivery::tmuxPasteCR, "\n", 0, 0}, {12, Delivery::pieces, "\r\n", 1, 0},
      {5000, Delivery::tmuxPaste, "\n", 0, 0},
  };
  int round = 0;
  for (const Case& c : cases) {
    ++round;
    SCOPED_TRACE(std::to_string(c.lines) + " lines, round " + std::to_string(round));
    const std::string text = logLines(c.lines, c.eol);
    const size_t before = executeCount(chat.svc);
    if (c.delivery == Delivery::pieces) {
      const std::string stream = "\x1b[200~" + text + "\x1b[201~";
      const size_t size = (stream.size() + static_cast<size_t>(c.pieces) - 1) / c.pieces;
      for (size_t at = 0; at < stream.size(); at += size) {
        tmux.run({"send-keys", "-l", "-t", "chat", stream.substr(at, size)});
        // The link's pace: pieces arrive this far apart.
        std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
      }
    } else {
      const fs::path file = chat.dir / ("paste-" + std::to_string(round));
      std::ofstream(file) << text;
      tmux.run({"load-buffer", "-b", "p", file.string()});
      // Without -r tmux turns each line feed into a carriage return, as a terminal sends them.
      if (c.delivery == Delivery::tmuxPaste)
        tmux.run({"paste-buffer", "-p", "-r", "-b", "p", "-t", "chat"});
      else
        tmux.run({"paste-buffer", "-p", "-b", "p", "-t", "chat"});
    }
    const std::string label =
        c.lines <= 200 ? "[Pasted Text: " + std::to_string(c.lines) + " lines]" : "[Pasted Text: ";
    ASSERT_TRUE(tmux.waitFor([&] { return base::contains(inputRow(tmux), label); })) << tmux.pane();
    // Longer than a request holds: the chat says how much of it will be sent.
    const bool cut = text.size() > cmd::kMaxRunInputRunes;
    if (cut) {
      EXPECT_TRUE(tmux.waitForText("Only the first 23,985 characters of the input will be sent"))
          << tmux.pane();
    }
    tmux.keys(" and fix the failing one");
    // Nothing of the paste has gone out on its own meanwhile.
    EXPECT_EQ(executeCount(chat.svc), before);
    tmux.key("Enter");
    ASSERT_TRUE(tmux.waitFor([&] { return executeCount(chat.svc) == before + 1; })) << tmux.pane();
    ASSERT_TRUE(tmux.waitForText("Looked at it.")) << tmux.pane();
    if (cut) {
      EXPECT_TRUE(tmux.waitForText("! Sent the first 23,985 of ")) << tmux.pane();
      EXPECT_TRUE(tmux.waitForText("more lines were not sent]")) << tmux.pane();
    }
    EXPECT_EQ(executeCount(chat.svc), before + 1);
    const std::string sent = lastInput(chat.svc);
    const std::string want = base::replaceAll(text, "\r\n", "\n") + " and fix the failing one";
    if (want.size() < cmd::kMaxRunInputRunes) {
      // (The chat adds its metrics note after the input.)
      EXPECT_TRUE(sent == want || sent.starts_with(want + "\n\n<!--")) << sent.substr(0, 2000);
    } else {
      // Longer than the run takes: the lines it keeps are the paste's first, in order.
      ASSERT_GT(sent.size(), 20000u);
      EXPECT_TRUE(sent.substr(0, 20000) == want.substr(0, 20000)) << sent.substr(0, 300);
    }
    ASSERT_TRUE(tmux.waitFor([&] { return base::contains(inputRow(tmux), "Type what you want"); }))
        << tmux.pane();
  }

  // A paste whose end marker never comes: after the quiet bound what came is in the input, and
  // the line says how to end the paste; Esc ends it keeping what came, and Enter sends it.
  const size_t before = executeCount(chat.svc);
  tmux.run({"send-keys", "-l", "-t", "chat", "\x1b[200~" + logLines(3, "\n")});
  ASSERT_TRUE(tmux.waitForText("press Esc to end it")) << tmux.pane();
  EXPECT_TRUE(base::contains(inputRow(tmux), "[Pasted Text: 3 lines]")) << tmux.pane();
  EXPECT_EQ(executeCount(chat.svc), before);
  tmux.key("Escape");
  ASSERT_TRUE(tmux.waitForText("The paste was ended")) << tmux.pane();
  EXPECT_TRUE(base::contains(inputRow(tmux), "[Pasted Text: 3 lines]")) << tmux.pane();
  EXPECT_EQ(executeCount(chat.svc), before);
  tmux.key("Enter");
  ASSERT_TRUE(tmux.waitFor([&] { return executeCount(chat.svc) == before + 1; })) << tmux.pane();
  EXPECT_TRUE(lastInput(chat.svc).starts_with(logLines(3, "\n"))) << lastInput(chat.svc);
  ASSERT_TRUE(tmux.waitFor([&] { return base::contains(inputRow(tmux), "Type what you want"); }))
      << tmux.pane();

  // A lone Esc still clears the input (typed once the answer is in: keys typed while the agent
  // works are not taken).
  ASSERT_TRUE(tmux.waitFor([&] { return !base::contains(tmux.pane(), "is thinking"); }))
      << tmux.pane();
  tmux.keys("not this");
  ASSERT_TRUE(tmux.waitFor([&] { return base::contains(inputRow(tmux), "not this"); }))
      << tmux.pane();
  tmux.key("Escape");
  ASSERT_TRUE(tmux.waitFor([&] { return base::contains(inputRow(tmux), "Type what you want"); }))
      << tmux.pane();
  EXPECT_EQ(executeCount(chat.svc), before + 1);
}

} // namespace
