// A paste into `quorvel chat` over a link that stalls (a private tmux server, 80x24): the part
// that came before the stall is in the input with the stall line, what comes later up to the end
// marker is added to it, line breaks included, and only the user's Enter sends one request
// holding every line in order. A start marker split across reads is never typed.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "chat_session.h"

namespace {

using chattest::executeCount;
using chattest::inputRow;
using chattest::lastInput;
using testsupport::Answer;
using namespace std::chrono_literals;

std::string logLines(int from, int to, std::string_view eol) {
  std::string out;
  for (int i = from; i <= to; ++i)
    out += "[ci " + std::to_string(i) + "] FAILED tests/test_api.py::test_case_" +
           std::to_string(i) + std::string(eol);
  return out;
}

struct StalledChat {
  chattest::ChatSession chat;
  testsupport::Tmux* tmux = nullptr;

  bool start() {
    chat.svc.handle("POST", "/v1/skills/execute", [](const testsupport::RecordedRequest&) {
      nlohmann::json done = {{"generated_text", "Looked at it."}, {"intent", "implement"}};
      return Answer::stream({"event: done\ndata: " + done.dump() + "\n\n"});
    });
    chattest::ChatStart how;
    how.width = 80;
    how.height = 24;
    tmux = &chat.start(how);
    return chattest::chatReady(*tmux);
  }
  void send(const std::string& bytes) { tmux->run({"send-keys", "-l", "-t", "chat", bytes}); }
  // Enter, then the one request it sends; its input.
  std::string enterAndSent(size_t before) {
    tmux->key("Enter");
    EXPECT_TRUE(tmux->waitFor([&] { return executeCount(chat.svc) == before + 1; }))
        << tmux->pane();
    // The answer is in once the agent no longer works (keys typed meanwhile are not taken).
    EXPECT_TRUE(tmux->waitFor([&] { return !base::contains(tmux->pane(), "is thinking"); }))
        << tmux->pane();
    EXPECT_TRUE(tmux->waitForText("Looked at it.")) << tmux->pane();
    EXPECT_TRUE(tmux->waitFor([&] {
      return base::contains(inputRow(*tmux), "Type what you want");
    })) << tmux->pane();
    return lastInput(chat.svc);
  }
};

// The chat's stall bound is 5 s: stalls of 7 s and 20 s mid-paste, LF and CRLF line ends.
TEST(ChatPasteStall, AStalledPasteIsSentWholeOnlyByEnter) {
  if (!chattest::tmuxReady())
    GTEST_SKIP() << "tmux is not installed";
  StalledChat s;
  ASSERT_TRUE(s.start());
  testsupport::Tmux& tmux = *s.tmux;
  struct Case {
    std::string eol;
    std::chrono::seconds stall;
  };
  for (const Case& c : {Case{"\n", 7s}, Case{"\r\n", 20s}}) {
    SCOPED_TRACE(std::to_string(c.eol.size()) + " " + std::to_string(c.stall.count()));
    const size_t before = executeCount(s.chat.svc);
    const std::string first = logLines(1, 21, c.eol), rest = logLines(22, 40, c.eol);
    const auto sentAt = std::chrono::steady_clock::now();
    s.send("\x1b[200~" + first);
    ASSERT_TRUE(tmux.waitForText("press Esc to end it")) << tmux.pane();
    EXPECT_TRUE(base::contains(inputRow(tmux), "[Pasted Text: 22")) << tmux.pane();
    std::this_thread::sleep_until(sentAt + c.stall);
    EXPECT_EQ(executeCount(s.chat.svc), before);
    s.send(rest + "\x1b[201~");
    ASSERT_TRUE(tmux.waitFor([&] { return base::contains(inputRow(tmux), "[Pasted Text: 41"); }))
        << tmux.pane();
    EXPECT_EQ(executeCount(s.chat.svc), before);
    const std::string sent = s.enterAndSent(before);
    EXPECT_EQ(sent.substr(0, sent.find("\n\n<!--")),
              base::trimSpace(base::replaceAll(first + rest, "\r\n", "\n")));
  }
}

// A start marker split after `ESC[2`, `ESC[20`, `ESC[200`, its rest 0.1 s or 1 s later: the
// paste lands whole; nothing of the marker is typed and nothing is sent before Enter.
TEST(ChatPasteStall, ASplitStartMarkerIsNeverTyped) {
  if (!chattest::tmuxReady())
    GTEST_SKIP() << "tmux is not installed";
  StalledChat s;
  ASSERT_TRUE(s.start());
  testsupport::Tmux& tmux = *s.tmux;
  for (std::string head : {"\x1b[2", "\x1b[20", "\x1b[200"}) {
    for (auto gap : {100ms, 1000ms}) {
      SCOPED_TRACE(head.substr(1) + " " + std::to_string(gap.count()));
      const size_t before = executeCount(s.chat.svc);
      s.send(head);
      std::this_thread::sleep_for(gap);
      s.send(std::string("\x1b[200~").substr(head.size()) + "line one\nline two\x1b[201~");
      ASSERT_TRUE(tmux.waitFor([&] { return base::contains(inputRow(tmux), "[Pasted Text: 2"); }))
          << tmux.pane();
      EXPECT_EQ(executeCount(s.chat.svc), before);
      EXPECT_EQ(tmux.pane().find("[200~"), std::string::npos) << tmux.pane();
      const std::string sent = s.enterAndSent(before);
      EXPECT_EQ(sent.substr(0, sent.find("\n\n<!--")), "line one\nline two");
    }
  }
}

} // namespace
