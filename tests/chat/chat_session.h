#pragma once
// What the end-to-end chat tests share: the tmux check, the service routes a chat session
// reaches besides its runs, a chat started in a private tmux server, and reading a file the
// session wrote.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cmd/chat/dialog_box.h"
#include "support/fake_service.h"
#include "support/paths.h"
#include "support/temp_home.h"
#include "support/tmux.h"

namespace chattest {

// A person reads a dialog before answering it; Enter or a digit sooner after it was drawn is
// ignored on purpose.
inline void readTheDialog() {
  std::this_thread::sleep_for(cmd::kDialogSettle + std::chrono::milliseconds(150));
}

// Whether tmux is there; on CI its absence is a failure, elsewhere the caller skips.
inline bool tmuxReady() {
  if (testsupport::Tmux::available())
    return true;
  if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true")
    ADD_FAILURE() << "tmux is missing on CI (scripts/setup.sh installs it)";
  return false;
}

// Empty catalogues, an "implement" intent, an empty context, and accepted tool outputs and
// uploads.
inline void serveChatBasics(testsupport::FakeService& svc) {
  using testsupport::Answer;
  svc.on("GET", "/v1/agent-profiles", Answer::json(R"({"profiles":[]})"));
  svc.on("GET", "/v1/skills", Answer::json(R"({"skills":[]})"));
  svc.on("GET", "/v1/system-commands", Answer::json(R"({"commands":[]})"));
  svc.on("GET", "/v1/workflows", Answer::json(R"({"workflows":[]})"));
  svc.on("POST", "/v1/skills/classify-intent", Answer::json(R"({"intent":"implement"})"));
  svc.on("POST", "/v1/context", Answer::json("{}"));
  svc.on("POST", "/v1/tool/outputs", Answer::json("{}"));
  svc.on("POST", "/v1/knowledge/sync", Answer::json(R"({"results":[]})"));
}

// The shell words that run the built program's chat.
inline std::string chatCommand() {
  return "'" + testsupport::quorvelBinary() + "' chat";
}

// How a chat is started in its terminal.
struct ChatStart {
  int width = 120;
  int height = 40;
  std::string apiKey = "k";         // QUORVEL_API_KEY; empty: none
  std::vector<std::string> env;     // more NAME=value words
  std::string before;               // shell commands run in the repository folder first
  std::string line = chatCommand(); // the shell line that runs the chat
};

// A private tmux server (socket in `dir`, created when missing) whose shell goes to `repo`, runs
// `how.before` and then `how.line`, with HOME and the fake service's address in its
// environment. The caller waits for the chat (chatReady).
inline std::unique_ptr<testsupport::Tmux> startChat(const std::filesystem::path& dir,
                                                    const testsupport::TempHome& home,
                                                    const std::filesystem::path& repo,
                                                    const testsupport::FakeService& svc,
                                                    const ChatStart& how = {}) {
  std::filesystem::create_directories(dir);
  std::vector<std::string> env = {"HOME=" + home.str(), "QUORVEL_API_URL=" + svc.url()};
  if (!how.apiKey.empty())
    env.push_back("QUORVEL_API_KEY=" + how.apiKey);
  env.insert(env.end(), how.env.begin(), how.env.end());
  auto tmux = std::make_unique<testsupport::Tmux>(dir, "chat", how.width, how.height, env);
  // The marker (split so the typed line does not show it) says the shell is ready for the chat.
  tmux->type("cd '" + repo.string() + "'; " + how.before + (how.before.empty() ? "" : "; ") +
             "echo MARK''ER");
  if (tmux->waitForText("MARKER"))
    tmux->type(how.line);
  return tmux;
}

// The chat's screen is up.
inline ::testing::AssertionResult chatReady(const testsupport::Tmux& tmux) {
  if (tmux.waitForText("Type what you want"))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the chat did not start:\n" << tmux.pane();
}

// One chat session of a test: a temporary HOME, a repository folder and the fake service
// answering the basics; the terminal once started.
struct ChatSession {
  testsupport::TempHome home;
  testsupport::TempDir repo{"quorvel-chat-repo-"};
  testsupport::FakeService svc;
  std::filesystem::path dir = home.path() / "tmux"; // tmux's socket and the test's own files
  std::unique_ptr<testsupport::Tmux> tmux;

  ChatSession() { serveChatBasics(svc); }
  testsupport::Tmux& start(const ChatStart& how = {}) {
    tmux = startChat(dir, home, repo.path(), svc, how);
    return *tmux;
  }
};

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A two-file edit whose preview is longer than a small window: app.py of 30 functions before
// and after each return value doubles, and a new lib/util.py of 15 constants.
struct TwoFileEdit {
  std::string before, after, util;
};
inline TwoFileEdit twoFileEdit() {
  TwoFileEdit e;
  for (int i = 1; i <= 30; ++i) {
    e.before += "def step_" + std::to_string(i) + "():\n    return " + std::to_string(i) + "\n";
    e.after += "def step_" + std::to_string(i) + "():\n    return " + std::to_string(i * 2) + "\n";
  }
  for (int i = 1; i <= 15; ++i)
    e.util += "LIMIT_" + std::to_string(i) + " = " + std::to_string(i * 10) + "\n";
  return e;
}

// How many prompts the chat has sent, and the input of the last one.
inline size_t executeCount(const testsupport::FakeService& svc) {
  return svc.requestsTo("POST", "/v1/skills/execute").size();
}

inline std::string lastInput(const testsupport::FakeService& svc) {
  auto reqs = svc.requestsTo("POST", "/v1/skills/execute");
  return reqs.empty() ? "" : nlohmann::json::parse(reqs.back().body).value("input", "");
}

// The input box's row on the screen (the transcript echoes earlier pastes with the same label).
inline std::string inputRow(const testsupport::Tmux& tmux) {
  for (const std::string& line : base::split(tmux.pane(), "\n"))
    if (line.starts_with("│"))
      return line;
  return "";
}

} // namespace chattest
