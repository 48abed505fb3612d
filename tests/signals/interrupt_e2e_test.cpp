// Interrupting the built program: a direct prompt and the chat stopped while an approved
// command runs leave no process of its group and no sandbox, the chat's terminal is given
// back, and each ends with 128 + the signal; a direct prompt stopped while it copies the
// workspace or promotes the sandbox leaves no copy and writes nothing after the signal; a sync
// stopped while the service holds its second batch keeps the first in its checkpoint; the MCP
// server stops serving and ends with 0. Every case runs its own program.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "chat/chat_session.h"
#include "process_groups.h"
#include "support/child_process.h"
#include "support/cli_runner.h"
#include "support/fake_service.h"
#include "support/paths.h"
#include "support/service_ids.h"
#include "support/temp_home.h"
#include "support/tmux.h"
#include "workspacecfg/workspacecfg.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testsupport::Answer;

// Allows the open dialog's action. A key counts only once the chat has had the dialog on the
// screen for its settle; on a loaded machine the chat may note its drawing later than the pane
// shows it, so a key the dialog did not take is pressed again after another settle.
void allowTheAction(testsupport::Tmux& tmux) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    chattest::readTheDialog();
    tmux.keys("1");
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
      if (tmux.pane().find("Allow once") == std::string::npos)
        return;
      std::this_thread::sleep_for(50ms);
    }
  }
}

// The approved command: its sleep is named `name` (the test finds its group by it: a command in
// a PID namespace knows only its pid inside), and a marker would appear only if it outlived the
// program.
std::string slowCommand(const std::string& name, const fs::path& marker) {
  return "bash -c 'exec -a " + name + " sleep 30'; touch '" + marker.string() + "'";
}

Answer proposing(const std::string& command) {
  json a = {{"generated_text", "Running it."},
            {"response_id", "r1"},
            {"intent", "implement"},
            {"proposed_actions",
             {{{"type", "shell"}, {"command", command}, {"description", "wait a while"}}}}};
  return Answer::json(a.dump());
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  return names;
}

pid_t parentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  size_t close = stat.rfind(')');
  char state = 0;
  long ppid = 0;
  if (close == std::string::npos ||
      std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2)
    return -1;
  return static_cast<pid_t>(ppid);
}

struct Interrupted : ::testing::Test {
  testsupport::TempHome home;
  testsupport::TempDir repo{"quorvel-signal-repo-"};
  testsupport::TempDir scratch{"quorvel-signal-scratch-"};
  testsupport::FakeService svc;
  fs::path tmp = scratch / "tmp";
  std::string slowName = "quorvel-slow-" + scratch.path().filename().string();
  fs::path marker = scratch / "marker";

  void SetUp() override {
    fs::create_directories(tmp);
    repo.write("notes.txt", "notes\n");
    repo.write(".env", "SECRET=1\n");
    chattest::serveChatBasics(svc);
  }
};

TEST_F(Interrupted, DirectPromptEndsTheApprovedCommandAndItsSandbox) {
  svc.on("POST", "/v1/skills/execute",
         {proposing(slowCommand(slowName, marker)), Answer::json(R"({"generated_text":"x"})")});
  auto env = testsupport::inheritedChildEnv();
  env["HOME"] = home.str();
  env["QUORVEL_API_URL"] = svc.url();
  env["QUORVEL_API_KEY"] = "k";
  env["TMPDIR"] = tmp.string();
  auto child =
      testsupport::spawnChild({testsupport::quorvelBinary(), "wait a while"}, env, repo.path());
  ASSERT_EQ(::write(child.in, "y\n", 2), 2);
  auto pgid = testsupport::groupOfProcessNamed(slowName, 20s);
  ASSERT_TRUE(pgid);
  EXPECT_FALSE(entries(tmp).empty()) << "the sandbox is there while the command runs";

  const auto sent = std::chrono::steady_clock::now();
  ::kill(child.pid, SIGINT);
  auto status = testsupport::waitChild(child.pid, sent + 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
  for (int fd : {child.in, child.out, child.err})
    ::close(fd);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 130);
  EXPECT_TRUE(signaltest::groupEndsPromptly(*pgid));
  EXPECT_TRUE(entries(tmp).empty());
  EXPECT_FALSE(fs::exists(marker));
}

// The same while the edits are verified: the project's test command is ended with the program.
TEST_F(Interrupted, DirectPromptEndsTheVerificationInTime) {
  repo.write("app.py", "print(1)\n");
  // The project's virtualenv, whose python hangs.
  repo.write(".venv/pyvenv.cfg", "home = /usr/bin\n");
  repo.write(".venv/bin/python", "#!/bin/sh\n" + slowCommand(slowName, marker) + "\n");
  fs::permissions(repo / ".venv/bin/python", fs::perms(0755));
  json edits = {
      {"generated_text", "Fixed."},
      {"response_id", "r1"},
      {"intent", "implement"},
      {"code_edits", {{{"path", "app.py"}, {"action", "update"}, {"content", "print(2)\n"}}}}};
  svc.on("POST", "/v1/skills/execute", Answer::json(edits.dump()));
  auto env = testsupport::inheritedChildEnv();
  env["HOME"] = home.str();
  env["QUORVEL_API_URL"] = svc.url();
  env["QUORVEL_API_KEY"] = "k";
  env["TMPDIR"] = tmp.string();
  auto child =
      testsupport::spawnChild({testsupport::quorvelBinary(), "fix the app"}, env, repo.path());
  ASSERT_EQ(::write(child.in, "y\n", 2), 2);
  auto pgid = testsupport::groupOfProcessNamed(slowName, 60s);
  ASSERT_TRUE(pgid) << "the verification did not start";

  const auto sent = std::chrono::steady_clock::now();
  ::kill(child.pid, SIGINT);
  auto status = testsupport::waitChild(child.pid, sent + 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
  for (int fd : {child.in, child.out, child.err})
    ::close(fd);
  ASSERT_TRUE(status && WIFEXITED(*status)) << (status ? *status : -1);
  EXPECT_EQ(WEXITSTATUS(*status), 130);
  EXPECT_TRUE(signaltest::groupEndsPromptly(*pgid));
  EXPECT_TRUE(entries(tmp).empty());
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(repo.read("app.py"), "print(1)\n");
}

// What the child wrote until it closed its output.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  return out;
}

struct InterruptedTask : Interrupted {
  testsupport::ChildPipes child;

  void start(const std::string& input) {
    auto env = testsupport::inheritedChildEnv();
    env["HOME"] = home.str();
    env["QUORVEL_API_URL"] = svc.url();
    env["QUORVEL_API_KEY"] = "k";
    env["TMPDIR"] = tmp.string();
    child = testsupport::spawnChild({testsupport::quorvelBinary(), "tidy up"}, env, repo.path());
    if (!input.empty()) {
      ASSERT_EQ(::write(child.in, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
  }
  // Interrupts the program; its output, once it ended with 130.
  std::string interrupt() {
    ::kill(child.pid, SIGINT);
    auto status = testsupport::waitChild(child.pid, std::chrono::steady_clock::now() + 10s);
    std::string out = readAll(child.out);
    for (int fd : {child.in, child.out, child.err})
      ::close(fd);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 130)
        << (status ? *status : -1) << out;
    return out;
  }
};

// Stopped while the workspace is being copied: the partial copy goes, and nothing of the task is
// printed after the signal.
TEST_F(InterruptedTask, DuringTheCopyLeavesNoCopy) {
  for (int i = 0; i < 20000; ++i)
    repo.write("src/m" + std::to_string(i / 500) + "/f" + std::to_string(i) + ".ts",
               "export const n = " + std::to_string(i) + ";\n");
  svc.on("POST", "/v1/skills/execute", proposing("true"));
  start("");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  fs::path copy;
  std::error_code ec;
  while (copy.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : fs::directory_iterator(tmp, ec))
      copy = e.path();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(copy.empty()) << "no copy was started";
  while (fs::is_empty(copy, ec) && !ec && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);

  EXPECT_EQ(interrupt(), "Running it.\n");
  EXPECT_TRUE(entries(tmp).empty());
}

// Stopped while the sandbox is promoted: the file being written is finished, none after it is
// started, and the clean-up says how far the promotion got and which files it wrote.
TEST_F(InterruptedTask, DuringThePromotionWritesNothingAfterTheSignal) {
  constexpr int kFiles = 3000;
  auto name = [](int i) {
    std::string n = std::to_string(i);
    return "data/f" + std::string(4 - n.size(), '0') + n + ".txt";
  };
  for (int i = 0; i < kFiles; ++i)
    repo.write(name(i), "before\n");
  json edits = {
      {"generated_text", "Now the note."},
      {"response_id", "r2"},
      {"intent", "explain"},
      {"code_edits", {{{"path", "notes.txt"}, {"action", "update"}, {"content", "x\n"}}}}};
  svc.on(
      "POST", "/v1/skills/execute",
      {proposing("for f in data/*.txt; do echo after > \"$f\"; done"), Answer::json(edits.dump())});
  start("y\ny\n");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (repo.read(name(0)) != "after\n" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(repo.read(name(0)), "after\n") << "the promotion did not start";

  const std::string out = interrupt();
  const std::string head = "Promotion interrupted: ";
  const size_t at = out.rfind(head);
  ASSERT_NE(at, std::string::npos) << out;
  const int written = std::stoi(out.substr(at + head.size()));
  // The files are written in the order of their names, so those written come first.
  std::string report =
      head + std::to_string(written) + " of " + std::to_string(kFiles + 1) + " files written.\n";
  for (int i = 0; i < std::min(written, kFiles); ++i)
    report += "- update " + name(i) + "\n";
  if (written == kFiles + 1)
    report += "- update notes.txt\n";
  EXPECT_EQ(out.substr(at), report);
  // Before the report, the log of the edits applied in the sandbox was the last thing printed.
  EXPECT_TRUE(out.substr(0, at).ends_with("\n- update notes.txt\n\n")) << out;
  int changed = repo.read("notes.txt") == "x\n" ? 1 : 0;
  for (int i = 0; i < kFiles; ++i)
    changed += repo.read(name(i)) == "after\n" ? 1 : 0;
  EXPECT_EQ(changed, written);
  EXPECT_LT(written, kFiles + 1);
  EXPECT_TRUE(entries(tmp).empty());
}

// How a promotion is interrupted: one signal, or Ctrl-C pressed twice.
struct Interruption {
  int sig;
  bool twice;
};

class InterruptedLargePromotion : public InterruptedTask,
                                  public ::testing::WithParamInterface<Interruption> {};

// Stopped while a large file the task made is promoted: the program ends within the clean-up's
// three seconds, the unfinished file is not left in the working folder, and the report tells
// what was written.
TEST_P(InterruptedLargePromotion, RemovesTheUnfinishedFileAndEndsInTime) {
  constexpr uintmax_t kSize = uintmax_t{256} << 20;
  json edits = {
      {"generated_text", "Now the note."},
      {"response_id", "r2"},
      {"intent", "explain"},
      {"code_edits", {{{"path", "notes.txt"}, {"action", "update"}, {"content", "x\n"}}}}};
  svc.on("POST", "/v1/skills/execute",
         {proposing("{ printf '\\377'; yes 0123456789abcdef; } | head -c " + std::to_string(kSize) +
                    " > disk.img"),
          Answer::json(edits.dump())});
  start("y\ny\n");
  auto partial = [&]() -> std::optional<std::string> {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(repo.path(), ec))
      if (e.path().filename().string().starts_with(".disk.img.tmp-"))
        return e.path().filename().string();
    return std::nullopt;
  };
  // A loaded machine takes a while to make, copy and snapshot the image.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!partial() && !repo.exists("disk.img") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  // A test thread kept off the processor can miss the whole promotion: nothing left to interrupt.
  if (!partial() && repo.exists("disk.img"))
    GTEST_SKIP() << "the promotion ended before this test saw it under way";
  ASSERT_TRUE(partial()) << "the promotion of the image was not seen under way";

  const auto sent = std::chrono::steady_clock::now();
  ::kill(child.pid, GetParam().sig);
  if (GetParam().twice)
    ::kill(child.pid, GetParam().sig);
  auto status = testsupport::waitChild(child.pid, sent + 10s);
  const auto took = std::chrono::steady_clock::now() - sent;
  const std::string out = readAll(child.out);
  for (int fd : {child.in, child.out, child.err})
    ::close(fd);
  ASSERT_TRUE(status && WIFEXITED(*status)) << (status ? *status : -1) << out;
  EXPECT_EQ(WEXITSTATUS(*status), 128 + GetParam().sig) << out;
  RecordProperty(
      "signal_to_exit_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 3s);

  EXPECT_FALSE(partial()) << "a partial file stayed: " << *partial();
  EXPECT_TRUE(entries(tmp).empty());
  EXPECT_EQ(repo.read("notes.txt"), "notes\n") << "written after the image: never started";
  std::error_code ec;
  const uintmax_t size = fs::file_size(repo / "disk.img", ec);
  if (!GetParam().twice) {
    // A machine fast enough to finish the image before the signal reports it written.
    const std::string report = ec ? "Promotion interrupted: 0 of 2 files written.\n"
                                  : "Promotion interrupted: 1 of 2 files written.\n"
                                    "- update disk.img\n";
    EXPECT_TRUE(out.ends_with(report)) << out;
  }
  if (!ec) {
    EXPECT_EQ(size, kSize) << "only a finished file takes the name";
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedLargePromotion,
                         ::testing::Values(Interruption{SIGINT, false}, Interruption{SIGINT, true},
                                           Interruption{SIGTERM, false},
                                           Interruption{SIGHUP, false}),
                         [](const auto& p) {
                           return std::string(sigabbrev_np(p.param.sig)) +
                                  (p.param.twice ? "Twice" : "");
                         });

// The chat however it is ended: by Ctrl-C's signal, a closed terminal or a kill.
class InterruptedChat : public Interrupted, public ::testing::WithParamInterface<int> {};

TEST_P(InterruptedChat, EndsTheCommandRemovesTheSandboxAndRestoresTheTerminal) {
  if (!chattest::tmuxReady())
    GTEST_SKIP() << "tmux is not installed";
  const int sig = GetParam();
  // The fake service may still call the handler after this body ends: it owns what it reads.
  const std::string command = slowCommand(slowName, marker);
  svc.handle("POST", "/v1/skills/execute", [command](const testsupport::RecordedRequest& r) {
    nlohmann::json answer = {
        {"generated_text", "I will wait."},
        {"response_id", "r1"},
        {"intent", "implement"},
        {"proposed_actions",
         {{{"type", "shell"}, {"command", command}, {"description", "wait a while"}}}}};
    if (r.header("Accept") != "text/event-stream")
      return Answer::json(answer.dump());
    return Answer::stream({"event: done\ndata: " + answer.dump() + "\n\n"});
  });
  chattest::ChatStart how;
  how.env = {"TMPDIR=" + tmp.string()};
  how.before = "S=$(stty -g)";
  how.line = chattest::chatCommand() +
             "; echo \"status=$?\"; [ \"$(stty -g)\" = \"$S\" ] && echo modes-restored";
  auto terminal = chattest::startChat(scratch / "tmux", home, repo.path(), svc, how);
  testsupport::Tmux& tmux = *terminal;
  ASSERT_TRUE(chattest::chatReady(tmux));
  tmux.type("wait a while");
  ASSERT_TRUE(tmux.waitForText("Action Required")) << tmux.pane();
  allowTheAction(tmux);
  auto pgid = testsupport::groupOfProcessNamed(slowName, 20s);
  ASSERT_TRUE(pgid) << tmux.pane();
  EXPECT_FALSE(entries(tmp).empty()) << "the sandbox is there while the command runs";
  pid_t chat = parentOf(*pgid);
  ASSERT_GT(chat, 1);

  ::kill(chat, sig);
  const std::string status = "status=" + std::to_string(128 + sig);
  ASSERT_TRUE(tmux.waitForText(status)) << tmux.pane();
  EXPECT_TRUE(signaltest::groupEndsPromptly(*pgid));
  EXPECT_TRUE(entries(tmp).empty());
  EXPECT_TRUE(tmux.waitForText("modes-restored")) << tmux.pane();
  EXPECT_EQ(tmux.format("#{alternate_on}"), "0");
  EXPECT_FALSE(fs::exists(marker));
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedChat, ::testing::Values(SIGINT, SIGHUP, SIGTERM),
                         [](const auto& p) { return std::string(sigabbrev_np(p.param)); });

// The chat's terminal closed while it promotes a large image the task made: the unfinished file
// does not stay in the working folder and the chat ends with 129.
TEST_F(Interrupted, ChatClosedDuringAPromotionLeavesNoPartialFile) {
  if (!chattest::tmuxReady())
    GTEST_SKIP() << "tmux is not installed";
  // The parent of the command's group leader is the chat: found while the named sleep runs.
  const std::string command = "bash -c 'exec -a " + slowName +
                              " sleep 2'; { printf '\\377'; yes 0123456789abcdef; } | head -c " +
                              std::to_string(256 << 20) + " > disk.img";
  // The fake service may still call the handler after this body ends: it owns what it reads.
  auto asked = std::make_shared<std::atomic<int>>(0);
  svc.handle("POST", "/v1/skills/execute", [asked, command](const testsupport::RecordedRequest& r) {
    nlohmann::json answer = {{"generated_text", "Image made."}, {"response_id", "r2"}};
    if ((*asked)++ == 0)
      answer = {{"generated_text", "Making the image."},
                {"response_id", "r1"},
                {"intent", "implement"},
                {"proposed_actions",
                 {{{"type", "shell"}, {"command", command}, {"description", "make the image"}}}}};
    if (r.header("Accept") != "text/event-stream")
      return Answer::json(answer.dump());
    return Answer::stream({"event: done\ndata: " + answer.dump() + "\n\n"});
  });
  chattest::ChatStart how;
  how.env = {"TMPDIR=" + tmp.string()};
  how.line = chattest::chatCommand() + "; echo \"status=$?\"";
  auto terminal = chattest::startChat(scratch / "tmux", home, repo.path(), svc, how);
  testsupport::Tmux& tmux = *terminal;
  ASSERT_TRUE(chattest::chatReady(tmux));
  tmux.type("make a disk image");
  ASSERT_TRUE(tmux.waitForText("Action Required")) << tmux.pane();
  allowTheAction(tmux);
  auto group = testsupport::groupOfProcessNamed(slowName, 20s);
  ASSERT_TRUE(group) << tmux.pane();
  const pid_t chat = parentOf(*group);
  ASSERT_GT(chat, 1);
  auto partial = [&]() -> std::optional<std::string> {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(repo.path(), ec))
      if (e.path().filename().string().starts_with(".disk.img.tmp-"))
        return e.path().filename().string();
    return std::nullopt;
  };
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!partial() && !repo.exists("disk.img") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(partial()) << "the promotion of the image was not seen under way\n" << tmux.pane();
  const auto sent = std::chrono::steady_clock::now();
  ::kill(chat, SIGHUP);
  ASSERT_TRUE(tmux.waitForText("status=129")) << tmux.pane();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
  EXPECT_FALSE(partial()) << "a partial file stayed: " << *partial();
  EXPECT_TRUE(entries(tmp).empty());
  std::error_code ec;
  if (const uintmax_t size = fs::file_size(repo / "disk.img", ec); !ec) {
    EXPECT_EQ(size, uintmax_t{256} << 20) << "only a finished file takes the name";
  }
}

using testsupport::kN;
using testsupport::kP;
using testsupport::kR;
constexpr const char* kSyncPath = "/v1/knowledge/sync";

std::set<std::string> uploaded(const testsupport::RecordedRequest& r) {
  std::set<std::string> files;
  const json body = json::parse(r.body);
  for (const auto& f : body["files"])
    files.insert(f["source_path"].get<std::string>());
  return files;
}

TEST_F(Interrupted, SyncKeepsTheBatchesTheServiceAccepted) {
  home.writeQuorvel("api_key", "key\n");
  workspacecfg::Scope scope;
  scope.ProjectUUID = kP;
  scope.NamespaceUUID = kN;
  scope.RepositoryUUID = kR;
  ASSERT_TRUE(workspacecfg::SaveScope(home.path(), repo.str(), scope));
  repo.remove("notes.txt");
  repo.remove(".env");
  for (int i = 0; i < 120; ++i)
    repo.write("f" +
                   std::string(i < 10    ? "00"
                               : i < 100 ? "0"
                                         : "") +
                   std::to_string(i) + ".md",
               "x" + std::to_string(i));
  svc.onPrefix("GET", "/v1/repositories/", Answer::json(R"({"watch_settings":null})"));
  // The second batch is held until the service goes.
  svc.on("POST", kSyncPath,
         {Answer::json(R"({"results":[]})"), Answer::json(R"({"results":[]})").after(60s)});

  auto env = testsupport::inheritedChildEnv();
  env["HOME"] = home.str();
  env["QUORVEL_API_URL"] = svc.url();
  auto child = testsupport::spawnChild({testsupport::quorvelBinary(), "sync"}, env, repo.path());
  ::close(child.in);
  ASSERT_TRUE(svc.waitForRequests(2, 20s));
  while (svc.requestsTo("POST", kSyncPath).size() < 2)
    ASSERT_TRUE(svc.waitForRequests(svc.requestCount() + 1, 20s));
  ::kill(child.pid, SIGTERM);
  auto status = testsupport::waitChild(child.pid, std::chrono::steady_clock::now() + 10s);
  ::close(child.out);
  ::close(child.err);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 143);

  auto first = svc.requestsTo("POST", kSyncPath).at(0);
  const std::set<std::string> accepted = uploaded(first);
  ASSERT_EQ(accepted.size(), 50u);
  auto checkpoint = json::parse(home.read(
      workspacecfg::SyncCheckpointPath(home.path(), repo.str()).lexically_relative(home.path())));
  std::set<std::string> recorded;
  for (const auto& [path, digest] : checkpoint["files"].items())
    recorded.insert(path);
  EXPECT_EQ(recorded, accepted);

  // The next run sends only the rest.
  svc.clearRequests();
  svc.on("POST", kSyncPath, Answer::json(R"({"results":[]})"));
  testsupport::CliRunner cli(home);
  cli.service(svc).cwd(repo.path());
  auto again = cli.run({"sync"});
  ASSERT_EQ(again.exitCode, 0) << again.err << again.out;
  std::set<std::string> rest;
  for (const auto& r : svc.requestsTo("POST", kSyncPath))
    for (const auto& f : uploaded(r))
      rest.insert(f);
  EXPECT_EQ(rest.size(), 70u);
  for (const auto& f : accepted)
    EXPECT_FALSE(rest.contains(f)) << f;
}

// The server ends serving on any of the three and exits as it does at the end of its input.
class InterruptedServer : public Interrupted, public ::testing::WithParamInterface<int> {};

TEST_P(InterruptedServer, StopsServingAndEndsWithZero) {
  home.writeQuorvel("api_key", "k\n");
  auto env = testsupport::inheritedChildEnv();
  env["HOME"] = home.str();
  env["QUORVEL_API_URL"] = svc.url();
  auto child =
      testsupport::spawnChild({testsupport::quorvelBinary(), "mcp", "serve"}, env, scratch.path());
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                           "\n";
  ASSERT_EQ(::write(child.in, ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  // Once it answers, it serves (and its signal handling is in place).
  pollfd ready{child.out, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 20000), 1);
  char buf[256];
  ASSERT_GT(::read(child.out, buf, sizeof buf), 0);

  ::kill(child.pid, GetParam());
  auto status = testsupport::waitChild(child.pid, std::chrono::steady_clock::now() + 15s);
  for (int fd : {child.in, child.out, child.err})
    ::close(fd);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedServer, ::testing::Values(SIGINT, SIGHUP, SIGTERM),
                         [](const auto& p) { return std::string(sigabbrev_np(p.param)); });

} // namespace
