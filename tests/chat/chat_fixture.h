#pragma once
// A chat model wired to a fake service, a temporary HOME and workspace, a fake clock and fixed
// answers for the working folder and the git branch, so its state and screen can be checked
// message by message.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/clock.h"
#include "cmd/chat/launch.h"
#include "cmd/chat/model.h"
#include "cmd/run/client.h"
#include "support/fake_service.h"
#include "support/temp_home.h"

namespace chattest {

namespace term = platform::terminal;

inline term::KeyMsg key(term::KeyType t, std::string runes = "") {
  return term::KeyMsg{term::Key{t, std::move(runes)}};
}
inline term::KeyMsg typed(std::string text) {
  return key(term::KeyType::Runes, std::move(text));
}
inline term::KeyMsg ctrl(char c) {
  return key(term::KeyType::Ctrl, std::string(1, c));
}

// The text without its escape sequences.
std::string plain(std::string_view s);
// As plain(), with the blanks at the end of each line dropped (styled blocks pad their lines).
std::string plainTrimmed(std::string_view s);

struct ChatFixture : ::testing::Test {
  testsupport::TempHome home;
  testsupport::ScopedEnv env{"HOME", home.str()};
  testsupport::TempDir workspace{"quorvel-chat-ws-"};
  testsupport::FakeService svc;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<cmd::Client> client;
  std::shared_ptr<cmd::CommandRegistry> registry;
  std::unique_ptr<cmd::model> m;

  cmd::Config config() {
    cmd::Config c;
    c.APIURL = svc.url();
    c.APIKey = "k";
    c.Project = "p";
    c.Namespace = "ns";
    c.Model = "auto";
    c.Permissions = "default";
    return c;
  }

  void SetUp() override {
    workspace.write("a.txt", "one\n");
    client = cmd::NewClient(config());
    registry = cmd::NewCommandRegistry(client);
    cmd::registerBuiltinCommands(*registry);
    m = std::make_unique<cmd::model>(client, registry, true, config(), workspace.path());
    m->clock = clock;
    m->workingDirectory = [] { return std::string("/home/dev/repo"); };
    m->gitBranch = [] { return std::string("main"); };
    m->update(term::WindowSizeMsg{80, 40});
  }

  // As the terminal program and a person at it: the screen is drawn before each key, and a
  // dialog has been on it for a moment (kDialogSettle) when Enter or a digit answers it.
  // Tests of that moment itself call m->update directly.
  term::Cmd send(const term::Msg& msg) {
    if (const auto* k = std::any_cast<term::KeyMsg>(&msg)) {
      (void)m->view();
      (void)m->shown(clock->now());
      if (m->state != cmd::approvalNone && cmd::isAnswerKey(k->key))
        clock->advance(cmd::kDialogSettle);
    }
    return m->update(msg);
  }
  // Runs the local work that `c` started, and the work that follows it, to its end; the
  // command after it (a continuation run, for example), if any.
  term::Cmd finishWork(term::Cmd c) {
    while (c && m->localJob)
      c = send(c());
    return c;
  }
  void type(const std::string& text) {
    for (char c : text)
      send(typed(std::string(1, c)));
  }
};

} // namespace chattest
