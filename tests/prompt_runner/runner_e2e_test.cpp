// Direct prompts through the built program against the fake service, with the answers to the
// approval questions piped on standard input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "base/text.h"
#include "cmd/run/budgets.h"
#include "platform/process.h"
#include "support/child_process.h"
#include "support/cli_runner.h"
#include "support/fake_service.h"
#include "support/paths.h"
#include "support/temp_home.h"
#include "support/tmux.h"

namespace {

using json = nlohmann::json;
using testsupport::Answer;
using testsupport::CliResult;
using testsupport::CliRunner;
using testsupport::FakeService;
using testsupport::TempDir;
using testsupport::TempHome;

// Route of the main answer requests; script() queues its replies here, and counting its bodies
// counts the program's round trips.
const std::string kRunPath = "/v1/skills/execute";

// Builds one proposed action of type shell. The description has a default, so most tests give only
// the command.
json shell(std::string command, std::string description = "run it") {
  return {
      {"type", "shell"}, {"command", std::move(command)}, {"description", std::move(description)}};
}

// Builds one code edit. An empty content is enough for a "delete".
json edit(std::string path, std::string action, std::string content = "") {
  return {
      {"path", std::move(path)}, {"action", std::move(action)}, {"content", std::move(content)}};
}

// One scripted answer. Every member has a default, so a brace list like {"Done."} gives only the
// text, and {"x", {action}} gives text and actions.
struct Reply {
  std::string text = "";
  std::vector<json> actions = {};
  std::vector<json> edits = {};
  // Sent as the answer's intent. The verification tests set "fix" here.
  std::string intent = "explain";
  int budget = 0; // no runtime state when 0
};

// Turns a Reply into a JSON answer whose response_id is "r" plus n. The token figures are fixed at
// 10 used of 40 estimated, with 75% saved. That is why tests expect "Tokens: 10 (↓ 30, 75%)": 40 -
// 10 = 30.
Answer reply(const Reply& r, int n) {
  json a = {{"generated_text", r.text},
            {"response_id", "r" + std::to_string(n)},
            {"intent", r.intent},
            {"tokens_used", 10},
            {"estimated_tokens_without_quorvel", 40},
            {"tokens_saved_percentage", 75},
            {"latency_ms", 5}};
  // The keys for actions, edits and runtime state are added only when there is something to put in
  // them. A plain Reply then comes out as a text-only answer.
  if (!r.actions.empty())
    a["proposed_actions"] = r.actions;
  if (!r.edits.empty())
    a["code_edits"] = r.edits;
  if (r.budget > 0)
    a["runtime_state"] = {{"budget", r.budget}};
  return Answer::json(a.dump());
}

// Each test gets a new home, a new working folder and a new fake service, so no state carries from
// one test to the next.
struct PromptRunner : ::testing::Test {
  TempHome home;
  TempDir repo;
  FakeService svc;
  // Extra environment for run(). Tests fill it before calling run(), and each call applies
  // whatever it holds at that moment.
  std::map<std::string, std::string> extraEnv;

  // notes.txt starts as "notes\n", and many tests check that it is still that. The four side
  // routes get empty successful answers, so only the routes a test overrides can fail.
  void SetUp() override {
    repo.write("notes.txt", "notes\n");
    home.serveWorkspace(repo.path());
    svc.on("POST", "/v1/skills/classify-intent", Answer::json(R"({"intent":"explain"})"));
    svc.on("POST", "/v1/context", Answer::json("{}"));
    svc.on("POST", "/v1/tool/outputs", Answer::json("{}"));
    svc.on("POST", "/v1/knowledge/sync", Answer::json(R"({"results":[]})"));
  }

  // Replies are numbered from 1, so the first answer is "r1". The whole list is registered in
  // order for the main route.
  void script(const std::vector<Reply>& replies) {
    std::vector<Answer> answers;
    for (size_t i = 0; i < replies.size(); ++i)
      answers.push_back(reply(replies[i], static_cast<int>(i) + 1));
    svc.on("POST", kRunPath, answers);
  }

  // The expected exit status defaults to 0. If the status differs, the failure prints both output
  // streams. The input text is piped to the program as its answers to the approval questions.
  CliResult run(std::string input, std::string prompt = "tidy the notes", int status = 0) {
    CliRunner cli(home);
    cli.service(svc).cwd(repo.path()).input(std::move(input)).env("QUORVEL_API_KEY", "k");
    // Applied after the API key, so an entry in extraEnv for the same name comes later than the
    // fixed one.
    for (const auto& [name, value] : extraEnv)
      cli.env(name, value);
    // A generous limit, because some steps build Go code or run package tools inside the sandbox.
    cli.timeout(std::chrono::minutes(3));
    auto r = cli.run({std::move(prompt)});
    EXPECT_EQ(r.exitCode, status) << r.out << r.err;
    return r;
  }

  // Parses every recorded POST body sent to the route, in the order they arrived. A body that is
  // not JSON makes json::parse throw.
  std::vector<json> bodies(const std::string& route) {
    std::vector<json> out;
    for (const auto& r : svc.requestsTo("POST", route))
      out.push_back(json::parse(r.body));
    return out;
  }
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// On CI a missing tool is a failure, not a skip: scripts/setup.sh installs it there.
bool toolMissing(const std::string& what) {
  // Only the exact value "true" counts as CI. The failure is recorded, and the function still
  // returns true, so the caller skips as well.
  if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true")
    ADD_FAILURE() << what << " is missing on CI (scripts/setup.sh installs it)";
  // Always true: outside CI a missing tool is only a skip.
  return true;
}

// Builds a filesystem action, such as "move web site" or "read .env".
json filesystem(std::string command) {
  return {{"type", "filesystem"}, {"command", std::move(command)}, {"description", "do it"}};
}

// Project commands in the task sandbox find the packages installed in the working folder.
TEST_F(PromptRunner, ProjectCommandsFindTheInstalledPackages) {
  // Skips when npm is not on the PATH. On CI, toolMissing also records a failure.
  if (!platform::lookPath("npm") && toolMissing("npm"))
    GTEST_SKIP() << "npm is not installed";
  // The project's test script needs the package below, which is present only in node_modules.
  repo.write(
      "package.json",
      R"({"name":"shop","version":"1.0.0","private":true,"scripts":{"test":"node test.js"}})");
  repo.write("test.js", "const price = require('price-format');\n"
                        "if (price(1234) !== '$12.34') process.exit(1);\n"
                        "console.log('price ok');\n");
  // A package as npm would install it. price(1234) gives '$' + (1234 / 100).toFixed(2) = '$12.34',
  // which is the value test.js checks for.
  repo.write("node_modules/price-format/package.json",
             R"({"name":"price-format","version":"1.0.0","main":"index.js"})");
  repo.write("node_modules/price-format/index.js",
             "module.exports = (cents) => '$' + (cents / 100).toFixed(2);\n");
  // The first answer proposes "npm test"; the second ends the task.
  script({{"Testing.", {shell("npm test")}}, {"Done."}});
  auto r = run("y\n");
  EXPECT_TRUE(contains(r.out, "\nprice ok\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "Action failed")) << r.out;
  // -9 is the fallback in case exit_code is missing, so only a reported 0 passes.
  EXPECT_EQ(bodies("/v1/tool/outputs").at(0)["tool_outputs"][0].value("exit_code", -9), 0);
}

// Every file below a folder: "path" or "path -> target" for a link, with its content digest.
std::set<std::string> listing(const std::filesystem::path& root) {
  // A set, so the comparison does not depend on the order the iterator walks in.
  std::set<std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    std::string rel = std::filesystem::relative(it->path(), root).string();
    // Links are checked first because is_regular_file follows a link. A link is recorded with its
    // target, and a regular file with its size.
    if (it->is_symlink())
      out.insert(rel + " -> " + std::filesystem::read_symlink(it->path()).string());
    else if (it->is_regular_file())
      out.insert(rel + " " + std::to_string(std::filesystem::file_size(it->path())));
    else
      out.insert(rel + "/");
  }
  return out;
}

// An approved command that uninstalls a package from the activated virtualenv changes the
// sandbox's copy of it; the workspace's stays as it was, and nothing of it is promoted.
TEST_F(PromptRunner, ApprovedCommandsNeverChangeTheWorkspaceVirtualenv) {
  // The test's CliRunner is used here to run python3 itself in the working folder.
  CliRunner venv(home);
  venv.binary("python3").cwd(repo.path()).timeout(std::chrono::minutes(2));
  auto made = venv.run({"-m", "venv", ".venv"});
  if (made.exitCode != 0 && toolMissing("python3 venv"))
    GTEST_SKIP() << "python3 -m venv failed: " << made.err;
  // A package as pip installs it: its files and a record of them.
  std::filesystem::path site;
  // The loop keeps the last entry under .venv/lib; a new venv has a single pythonX.Y folder there.
  for (const auto& lib : std::filesystem::directory_iterator(repo / ".venv/lib"))
    site = lib.path() / "site-packages";
  ASSERT_TRUE(std::filesystem::is_directory(site)) << site;
  // repo.write takes paths relative to the working folder, so the site-packages path is made
  // relative.
  const std::string rel = std::filesystem::relative(site, repo.path()).string();
  // The package's files, plus a RECORD that lists them, as pip writes it when it installs a
  // package; pip's uninstall uses RECORD to remove them.
  repo.write(rel + "/greeting/__init__.py", "def hello():\n    return 'hi'\n");
  repo.write(rel + "/greeting-1.0.dist-info/METADATA",
             "Metadata-Version: 2.1\nName: greeting\nVersion: 1.0\n");
  repo.write(rel + "/greeting-1.0.dist-info/INSTALLER", "pip\n");
  repo.write(rel + "/greeting-1.0.dist-info/RECORD",
             "greeting/__init__.py,,\ngreeting-1.0.dist-info/METADATA,,\n"
             "greeting-1.0.dist-info/INSTALLER,,\ngreeting-1.0.dist-info/RECORD,,\n");
  // The venv as it is before the task, compared at the end.
  const auto before = listing(repo / ".venv");
  // The first answer activates the venv and uninstalls the package. The second answer's edit makes
  // the task promote, so the test can check what promotion leaves out.
  script({{"Removing it.", {shell("source .venv/bin/activate && pip uninstall -y greeting")}},
          {"And a note.", {}, {edit("notes.txt", "update", "changed\n")}}});
  // The first "y" approves the command; the second approves the edit.
  auto r = run("y\ny\n");
  // The uninstall really ran, in the sandbox's copy of the venv.
  EXPECT_TRUE(contains(r.out, "Successfully uninstalled greeting-1.0")) << r.out;
  EXPECT_FALSE(contains(r.out, "sandbox_changes:")) << r.out;
  // Promotion names only notes.txt: none of the removed package files.
  EXPECT_TRUE(
      contains(r.out, "Promoted sandbox changes:\n- update notes.txt\nKnowledge sync: ok\n"))
      << r.out;
  EXPECT_EQ(listing(repo / ".venv"), before);
}

// The user saves a file while the approval question waits: promotion keeps the user's file.
TEST_F(PromptRunner, FilesSavedWhileTheTaskRunsAreKept) {
  repo.write("app.py", "def main():\n    pass\n");
  script({{"Edits.",
           {},
           {edit("app.py", "update", "def main():\n    print('hi')\n"),
            edit("util.py", "create", "def helper():\n    return 1\n")}}});
  // The child is spawned directly rather than through CliRunner, so the test can write to its
  // standard input halfway through the run.
  auto env = testsupport::inheritedChildEnv();
  env["HOME"] = home.str();
  env["QUORVEL_API_URL"] = svc.url();
  env["QUORVEL_API_KEY"] = "k";
  auto child =
      testsupport::spawnChild({testsupport::quorvelBinary(), "add a helper"}, env, repo.path());
  std::string out;
  // One deadline serves both the reading loop and waitChild below.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // Reads output until the approval question for the edits appears, or until the deadline.
  while (!contains(out, "Apply these code changes? [y/N]: ") &&
         std::chrono::steady_clock::now() < deadline) {
    // A poll of 100 ms lets the loop check the deadline even when the child prints nothing. A read
    // of 0 or less means end of file or an error, and ends the loop.
    pollfd ready{child.out, POLLIN, 0};
    if (::poll(&ready, 1, 100) == 1) {
      char buf[4096];
      ssize_t n = ::read(child.out, buf, sizeof buf);
      if (n <= 0)
        break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ASSERT_TRUE(contains(out, "Apply these code changes? [y/N]: ")) << out;
  // The user's save, made after the sandbox copy was taken and before the answer is given.
  repo.write("app.py", "def main():\n    pass\n\n\ndef mine():\n    return 2\n");
  // Answers "y", then closes the input, so no other question can read more.
  ASSERT_EQ(::write(child.in, "y\n", 2), 2);
  ::close(child.in);
  auto status = testsupport::waitChild(child.pid, deadline);
  // Drains what the child printed after the answer until end of file.
  for (char buf[4096];;) {
    ssize_t n = ::read(child.out, buf, sizeof buf);
    if (n <= 0)
      break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(child.out);
  ::close(child.err);
  // An empty status means the child did not finish before the deadline.
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << out;
  // The created file is promoted. app.py is skipped, with the reason it was changed in the working
  // folder.
  EXPECT_TRUE(contains(out, "Promoted sandbox changes:\n- update util.py\n- skipped app.py "
                            "(changed in the working folder since the task began)\n"))
      << out;
  // The user's saved version is what remains, not the edit's.
  EXPECT_EQ(repo.read("app.py"), "def main():\n    pass\n\n\ndef mine():\n    return 2\n");
  EXPECT_EQ(repo.read("util.py"), "def helper():\n    return 1\n");
}

// A moved folder keeps its links: they point inside the working folder, so they are made again.
TEST_F(PromptRunner, AMoveKeepsTheLinksInside) {
  namespace fs = std::filesystem;
  repo.write("web/index.html", "<img src=\"static/logo.svg\">\n");
  repo.write("web/assets/logo-v3.svg", "<svg/>\n");
  // Two relative links inside the folder: web/static points to assets, and web/assets/logo.svg
  // points to logo-v3.svg.
  fs::create_symlink("assets", repo / "web/static");
  fs::create_symlink("logo-v3.svg", repo / "web/assets/logo.svg");
  // The edit in the second answer makes the task promote the move.
  script({{"Moving.", {filesystem("move web site")}},
          {"And a note.", {}, {edit("notes.txt", "update", "moved\n")}}});
  auto r = run("y\ny\n");
  // The links are made again under the new name with the same relative targets, and the old link
  // is deleted.
  EXPECT_TRUE(contains(r.out, "- link site/assets/logo.svg -> logo-v3.svg\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "- link site/static -> assets\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "- delete web/static\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "skipped")) << r.out;
  EXPECT_EQ(fs::read_symlink(repo / "site/static"), "assets");
  EXPECT_EQ(fs::read_symlink(repo / "site/assets/logo.svg"), "logo-v3.svg");
  // Read through both links, the moved folder still reaches the file's content.
  EXPECT_EQ(repo.read("site/static/logo.svg"), "<svg/>\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(repo / "web/static")));
  EXPECT_FALSE(repo.exists("web/index.html"));
}

// A sparse file stays sparse in the task sandbox (a smaller one than the runtime's test of the
// copy: each snapshot still reads it whole).
TEST_F(PromptRunner, ASparseFileStaysSparseInTheCopy) {
  TempDir tmp;
  // A temporary folder of the test's own, so the sandbox copy is made inside it.
  extraEnv = {{"TMPDIR", tmp.str()}};
  // repo.write returns the file's path. The file is then grown to 256 << 20 = 268435456 bytes
  // without any data being written, which leaves it sparse.
  std::filesystem::resize_file(repo.write("disk.img", ""), uintmax_t{256} << 20);
  script({{"Looking.", {shell("stat -c 'size=%s blocks=%b' disk.img")}}, {"Done."}});
  auto r = run("y\n");
  // The size is kept, and blocks=0 shows that no data blocks were allocated for the copy.
  EXPECT_TRUE(contains(r.out, "\nsize=268435456 blocks=0\n")) << r.out;
}

// A copy that does not fit in the temporary folder is refused before it starts.
TEST_F(PromptRunner, ACopyThatDoesNotFitIsRefused) {
  // unshare is needed to give the run a small file system of its own.
  if (!platform::lookPath("unshare"))
    GTEST_SKIP() << "no unshare";
  TempDir tmp;
  // 2 << 20 bytes, which is the "2.0 MiB needed" in the message below.
  repo.write("data.bin", std::string(2 << 20, 'x'));
  script({{"Looking.", {shell("true")}}, {"Done."}});
  CliRunner cli(home);
  cli.service(svc).cwd(repo.path()).input("y\n").env("QUORVEL_API_KEY", "k");
  cli.env("TMPDIR", tmp.str()).binary("unshare").timeout(std::chrono::minutes(1));
  // A 1 MiB file system of its own as the temporary folder.
  auto r = cli.run({::geteuid() == 0 ? "-m" : "-rm", "sh", "-c",
                    "mount -t tmpfs -o size=1m tmpfs \"$TMPDIR\" || exit 99; exec \"$@\"", "sh",
                    testsupport::quorvelBinary(), "tidy the notes"});
  // 99 is the inner shell's sign that the mount failed here.
  if (r.exitCode == 99)
    GTEST_SKIP() << "cannot mount a small file system here: " << r.err;
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "\nError: Not enough space in " + tmp.str() +
                                  " for the task sandbox: 2.0 MiB needed, 1.0 MiB free\n"))
      << r.out;
  // The refusal comes before any action is shown for approval.
  EXPECT_FALSE(contains(r.out, "Proposed action")) << r.out;
}

// An approved action that fails says so in red after its output, with what the service is told.
TEST_F(PromptRunner, AFailedActionIsShown) {
  struct Case {
    json action;
    std::string printed; // "" when nothing failed
  };
  // A non-zero exit; a command with a "timeout=1s" prefix that outlasts it; an unknown filesystem
  // command, which fails at once after the question; and a success, whose printed text is empty.
  const Case cases[] = {
      {shell("echo broken; exit 3"), "\nbroken\nAction failed: exit status 3\n"},
      {shell("timeout=1s sleep 5"), "\nAction failed: command timed out after 1s\n"},
      {filesystem("frobnicate notes.txt"),
       "[y/N]: Action failed: unsupported filesystem command \"frobnicate\"\n"},
      {shell("echo fine"), ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.action.dump());
    // Clears the earlier cases' requests, so bodies() sees only this case's.
    svc.clearRequests();
    script({{"Go.", {tc.action}}, {"Done."}});
    auto r = run("y\n");
    if (tc.printed.empty()) {
      EXPECT_FALSE(contains(r.out, "Action failed")) << r.out;
      continue;
    }
    EXPECT_TRUE(contains(r.out, tc.printed)) << r.out;
    const json sent = bodies("/v1/tool/outputs").at(0)["tool_outputs"][0];
    // 15 is the length of "Action failed: ". What follows it, newline included, must equal the
    // error sent to the service plus "\n". For example, "exit status 3\n".
    const std::string shown = tc.printed.substr(tc.printed.find("Action failed: ") + 15);
    EXPECT_EQ(sent.value("error", "") + "\n", shown);
  }
  // A denial is no failure.
  svc.clearRequests();
  // A command that would fail, denied with "n".
  script({{"Go.", {shell("exit 3")}}, {"Done."}});
  EXPECT_FALSE(contains(run("n\n").out, "Action failed")) << "denied";
}

// A server an approved action started in the background serves the next action and ends with
// the task, which says so after the promotion summary.
TEST_F(PromptRunner, WhatTheActionsLeftRunningEndsWithTheTask) {
  // Found by name afterwards: in the task's namespace the command knows only its pid inside.
  const std::string name = "quorvel-served-" + repo.path().filename().string();
  // The first action starts an HTTP server on port 0 in a background subshell, named by exec -a.
  // It then waits up to 500 × 0.02 s = 10 s for the port to appear in server.log. The second
  // action reads that port with sed and fetches notes.txt from the server.
  script({{"Start it.",
           {shell("(exec -a " + name +
                  " python3 -u -m http.server 0 --bind 127.0.0.1 > server.log 2>&1 &); "
                  "for i in $(seq 1 500); do grep -q ' port ' server.log && break; "
                  "sleep 0.02; done")}},
          {"Ask it.",
           {shell("port=$(sed -n 's/.* port \\([0-9]*\\) .*/\\1/p' server.log); python3 -c "
                  "\"import urllib.request as u; print(u.urlopen('http://127.0.0.1:' + '$port' "
                  "+ '/notes.txt').read().decode(), end='')\"")}},
          {"Now the edit.", {}, {edit("notes.txt", "update", "served\n")}},
          {"unused"}});
  // One "y" for each of the two actions and one for the edit. The fourth answer is never
  // requested.
  auto r = run("y\ny\ny\n");
  EXPECT_TRUE(contains(r.out, "\nnotes\n")) << r.out; // the second action reached the server
  EXPECT_TRUE(contains(r.out, "Promoted sandbox changes:\n- update notes.txt\n")) << r.out;
  // The count of ended processes comes after the promotion summary and before the metrics
  // separator.
  EXPECT_TRUE(contains(r.out, "\n(ended 1 background process(es) the task's commands left "
                              "running)\n\n---\n"))
      << r.out;
  EXPECT_EQ(repo.read("notes.txt"), "served\n");
  // A wait of 0 ms: the process must already be gone when the run returns.
  EXPECT_FALSE(testsupport::processNamed(name, std::chrono::milliseconds(0)))
      << "the server still runs";
}

// Only "y" or "yes", in any case and with spaces around it, approves, and only when it ends with a
// newline. "ye", "n", an empty line, no input at all, and a "y" with no newline all deny.
TEST_F(PromptRunner, ApprovalAnswersAndTheirReports) {
  struct Case {
    std::string input;
    bool approved;
  };
  for (const Case& tc : std::vector<Case>{{"y\n", true},
                                          {" YES \n", true},
                                          {"Yes\n", true},
                                          {"ye\n", false},
                                          {"n\n", false},
                                          {"\n", false},
                                          {"", false},
                                          {"y", false}}) {
    // Prints the input with its escapes, so empty and newline-only cases can be told apart in the
    // trace.
    SCOPED_TRACE(testing::PrintToString(tc.input));
    svc.clearRequests();
    script(
        {{"Looking.", {shell("echo made > made.txt; echo done", "make a file")}}, {"All done."}});
    auto r = run(tc.input);
    EXPECT_TRUE(contains(r.out, "Looking.\n\nProposed action\nType: shell\nCommand: echo made > "
                                "made.txt; echo done\nDescription: make a file\nAllow this "
                                "action? [y/N]: "))
        << r.out;
    EXPECT_TRUE(contains(r.out, "\nAll done.\n")) << r.out;

    // One report is sent whether the action ran or was denied.
    auto outputs = bodies("/v1/tool/outputs");
    ASSERT_EQ(outputs.size(), 1u);
    // The report names the answer that proposed the action.
    EXPECT_EQ(outputs[0]["response_id"], "r1");
    const json& sent = outputs[0]["tool_outputs"].at(0);
    // The first request and a single continuation, which carries the result.
    auto runs = bodies(kRunPath);
    ASSERT_EQ(runs.size(), 2u);
    const json& context = runs[1]["context"];
    EXPECT_EQ(context["runtime_phase"], "tool_execution");
    EXPECT_EQ(context["runtime_step"], 1);
    // The reply's budget is 0, so the answer has no runtime state, and the continuation shows a
    // budget of 4.
    EXPECT_EQ(context["runtime_budget"], 4);
    const std::string input = runs[1]["input"];
    if (tc.approved) {
      // The full text travels in context_output, its compaction in output.
      EXPECT_TRUE(contains(sent.value("context_output", ""), "\ndone\n")) << sent;
      // The compacted output must still say something when the command succeeded.
      EXPECT_NE(sent.value("output", ""), "");
      EXPECT_EQ(sent.value("exit_code", -9), 0);
      EXPECT_FALSE(sent.contains("error") && sent["error"] != "") << sent;
      // The sandbox notice is printed right after the answer to the question.
      EXPECT_TRUE(contains(r.out, "[y/N]: sandbox: ")) << r.out;
      EXPECT_TRUE(contains(r.out, "\ndone\n")) << r.out;
      EXPECT_TRUE(contains(input, "exit_code: 0\noutput:\n")) << input;
    } else {
      EXPECT_EQ(sent.value("output", ""), "");
      EXPECT_EQ(sent.value("error", ""), "denied by user");
      // The fallback is 0, so this passes only when -1 is sent.
      EXPECT_EQ(sent.value("exit_code", 0), -1);
      EXPECT_TRUE(contains(input, "exit_code: -1\nerror:\ndenied by user")) << input;
    }
    // What actions change in the sandbox never reaches the workspace without verified edits.
    EXPECT_FALSE(repo.exists("made.txt"));
  }
}

// A proposed search and reads of .env, approved: no line of it reaches the service, only the
// refusal.
TEST_F(PromptRunner, SecretFilesAreNeverReported) {
  // A secret file, a source line that names its variable but not its value, and a link to the
  // secret file under another name.
  repo.write(".env", "DB_PASSWORD=hunter2\n");
  repo.write("src/db.py", "password = env('DB_PASSWORD')\n");
  std::filesystem::create_symlink(".env", repo / "config.txt");
  // A search across the files, a read, a cat through the link, and a ranged read of the secret
  // file.
  script({{"Checking.",
           {filesystem("search PASSWORD"), filesystem("read .env"), filesystem("cat config.txt"),
            filesystem("read_range .env 1 1")}},
          {"Done."}});
  // Each of the four actions is approved.
  auto r = run("y\ny\ny\ny\n");
  EXPECT_FALSE(contains(r.out, "hunter2")) << r.out;
  // The secret value is absent from every request to every route, not only from the reports.
  for (const auto& req : svc.requests())
    EXPECT_FALSE(contains(req.body, "hunter2")) << req.path << ": " << req.body;
  std::vector<std::string> errors;
  for (const auto& body : bodies("/v1/tool/outputs"))
    errors.push_back(body["tool_outputs"].at(0).value("error", ""));
  // The search has no error. Each read is refused under the path it asked for: config.txt, not the
  // file it links to.
  EXPECT_EQ(errors,
            (std::vector<std::string>{"", ".env may hold secrets; its content is not sent",
                                      "config.txt may hold secrets; its content is not sent",
                                      ".env may hold secrets; its content is not sent"}));
  EXPECT_TRUE(contains(bodies("/v1/tool/outputs").at(0).dump(), "src/db.py:1:"));
}

// The number of requests for each budget: budget 2 gives the first request and 2 continuations, so
// 3. A budget of 0 sends no runtime state and gives 1 + 4 = 5. 100000 is held to the ceiling of
// 20, so 1 + 20 = 21.
TEST_F(PromptRunner, ContinuationsStopAtTheBudget) {
  struct Case {
    int budget;
    size_t runs;
  };
  // A budget past the ceiling counts as the ceiling: 20 continuations after the first answer.
  for (const Case& tc : std::vector<Case>{{2, 3}, {0, 5}, {100000, 21}}) {
    SCOPED_TRACE(tc.budget);
    svc.clearRequests();
    std::vector<Reply> replies;
    std::string denials;
    // 25 replies, which is more than any case can use. Each proposes one action, and each is
    // denied.
    for (int i = 0; i < 25; ++i) {
      replies.push_back({"step " + std::to_string(i), {shell("true")}, {}, "explain", tc.budget});
      denials += "n\n";
    }
    script(replies);
    auto r = run(denials);
    // Every answer proposes one action and each is reported, so the two counts match.
    EXPECT_EQ(bodies(kRunPath).size(), tc.runs);
    EXPECT_EQ(bodies("/v1/tool/outputs").size(), tc.runs);
    EXPECT_TRUE(contains(r.out, "Runtime continuation budget exhausted after tool execution.\n"))
        << r.out;
    // The last request's step is the number of continuations. For example, 2 for budget 2.
    EXPECT_EQ(bodies(kRunPath).back()["context"]["runtime_step"], tc.runs - 1);
  }
}

TEST_F(PromptRunner, ActionsComeBeforeEdits) {
  // One answer holds both an action and an edit. The second "y" is left over, because the edit
  // question never comes.
  script({{"Both.", {shell("true")}, {edit("notes.txt", "update", "changed\n")}}, {"Done."}});
  auto r = run("y\ny\n");
  EXPECT_TRUE(contains(r.out, "Allow this action? [y/N]: ")) << r.out;
  EXPECT_FALSE(contains(r.out, "Apply these code changes?")) << r.out;
  // The edit is not even previewed, and notes.txt keeps its content.
  EXPECT_FALSE(contains(r.out, "UPDATE notes.txt")) << r.out;
  EXPECT_EQ(repo.read("notes.txt"), "notes\n");
}

TEST_F(PromptRunner, ApprovedEditsArePromotedAndUploaded) {
  // The file the action makes in the sandbox is promoted together with the later edits. The third
  // reply is never requested.
  script({{"First a file.", {shell("echo made > made.txt")}},
          {"Now the edits.",
           {},
           {edit("notes.txt", "update", "changed\n"), edit("lib/new.txt", "create", "new\n")}},
          {"unused"}});
  auto r = run("y\ny\n");
  // The preview of each edit: an update names its changed line range, and a create lists its
  // lines.
  EXPECT_TRUE(contains(r.out, "UPDATE notes.txt (changed lines 1-1)\n1:changed\n\nCREATE "
                              "lib/new.txt\n1:new\nApply these code changes? [y/N]: "))
      << r.out;
  EXPECT_TRUE(contains(r.out, "Applied code edits in sandbox: ")) << r.out;
  EXPECT_TRUE(contains(r.out, "Promoted sandbox changes:\n")) << r.out;
  EXPECT_EQ(repo.read("made.txt"), "made\n");
  EXPECT_EQ(repo.read("notes.txt"), "changed\n");
  EXPECT_EQ(repo.read("lib/new.txt"), "new\n");
  // Approving the edits ends the task, with no continuation.
  EXPECT_EQ(bodies(kRunPath).size(), 2u);
  auto syncs = bodies("/v1/knowledge/sync");
  ASSERT_EQ(syncs.size(), 1u);
  std::set<std::string> uploaded;
  for (const json& f : syncs[0]["files"])
    uploaded.insert(f["source_path"].get<std::string>());
  // Every promoted path is uploaded, including the one made by the shell action.
  EXPECT_EQ(uploaded, (std::set<std::string>{"made.txt", "notes.txt", "lib/new.txt"}));
}

TEST_F(PromptRunner, PromotionGoesPastANamedPipe) {
  repo.write("old.txt", "old\n");
  // A named pipe stands where the "p.txt" create would write.
  ASSERT_EQ(::mkfifo((repo.path() / "p.txt").c_str(), 0644), 0);
  script({{"Edits.",
           {},
           {edit("a.txt", "create", "a\n"), edit("p.txt", "create", "p\n"),
            edit("z.txt", "create", "z\n"), edit("old.txt", "delete")}}});
  auto r = run("y\n");
  // The other three paths are promoted first. The pipe is listed last as skipped, and the sync
  // still runs.
  EXPECT_TRUE(contains(r.out, "Promoted sandbox changes:\n- update a.txt\n- update z.txt\n- "
                              "delete old.txt\n- skipped p.txt (not a regular file)\nKnowledge "
                              "sync: ok\n"))
      << r.out;
  EXPECT_EQ(repo.read("a.txt"), "a\n");
  EXPECT_EQ(repo.read("z.txt"), "z\n");
  EXPECT_FALSE(repo.exists("old.txt"));
  // The pipe is still a pipe after promotion.
  EXPECT_EQ(std::filesystem::status(repo.path() / "p.txt").type(),
            std::filesystem::file_type::fifo);
  auto syncs = bodies("/v1/knowledge/sync");
  ASSERT_EQ(syncs.size(), 1u);
  std::set<std::string> uploaded;
  for (const json& f : syncs[0]["files"])
    uploaded.insert(f["source_path"].get<std::string>());
  // The skipped path is not uploaded.
  EXPECT_EQ(uploaded, (std::set<std::string>{"a.txt", "z.txt"}));
}

TEST_F(PromptRunner, DeniedOrRefusedEditsLeaveTheWorkspace) {
  struct Case {
    std::string name;
    json edits;
    std::string input;
    std::string printed;
    int status;
  };
  // A denial ends with status 0. An unknown action in the second edit fails the whole set with
  // status 1, even though the first edit is valid.
  for (const Case& tc : std::vector<Case>{
           {"denied",
            {edit("notes.txt", "update", "changed\n")},
            "n\n",
            "Code changes denied by user.\n",
            0},
           {"unknown action",
            {edit("notes.txt", "update", "changed\n"), edit("notes.txt", "rename", "x")},
            "y\n",
            "\nError: unknown edit action \"rename\"\n",
            1}}) {
    SCOPED_TRACE(tc.name);
    svc.clearRequests();
    // The JSON array of edits is converted back into the vector that Reply holds.
    script({{"Edits.", {}, tc.edits.get<std::vector<json>>()}});
    auto r = run(tc.input, "tidy the notes", tc.status);
    EXPECT_TRUE(contains(r.out, "Apply these code changes? [y/N]: " + tc.printed)) << r.out;
    // In both cases nothing is written, and nothing is uploaded.
    EXPECT_EQ(repo.read("notes.txt"), "notes\n");
    EXPECT_TRUE(bodies("/v1/knowledge/sync").empty());
    // The metrics block is printed even after the error, with reply()'s fixed figures.
    EXPECT_TRUE(contains(r.out, "\n---\nTokens: 10 (↓ 30, 75%)\n")) << r.out;
  }
}

TEST_F(PromptRunner, VerificationDecidesBetweenFixAndPromotion) {
  // A Go module whose test passes only with the right tool(); the Go build cache is shared by
  // the runs so that the standard library is compiled once.
  TempDir gocache;
  // GOPROXY=off and GOTOOLCHAIN=local keep the Go tool from fetching modules or toolchains, so the
  // test can run offline.
  extraEnv = {{"GOCACHE", gocache.str()},
              {"GOFLAGS", "-mod=mod"},
              {"GOPROXY", "off"},
              {"GOTOOLCHAIN", "local"}};
  repo.write("go.mod", "module example.com/x\n");
  repo.write("main.go", "package main\n\nfunc main() {}\n");
  repo.write("main_test.go", "package main\n\nimport \"testing\"\n\nfunc TestTool(t *testing.T) "
                             "{\n\tif tool() != 1 {\n\t\tt.Fatal(\"tool is not 1\")\n\t}\n}\n");
  struct Case {
    int value;
    bool promoted;
  };
  // tool() returning 2 fails the test in main_test.go, and returning 1 passes it.
  for (const Case& tc : std::vector<Case>{{2, false}, {1, true}}) {
    SCOPED_TRACE(tc.value);
    svc.clearRequests();
    const std::string tool =
        "package main\n\nfunc tool() int { return " + std::to_string(tc.value) + " }\n";
    // The edit's answer has the intent "fix", followed by a final answer.
    script({{"Edits.", {}, {edit("tool.go", "create", tool)}, "fix"}, {"Fixed."}});
    auto r = run("y\n");
    auto runs = bodies(kRunPath);
    EXPECT_EQ(repo.exists("tool.go"), tc.promoted) << r.out;
    if (tc.promoted) {
      // A verified edit is promoted, and the task ends without a continuation.
      EXPECT_EQ(runs.size(), 1u);
      EXPECT_TRUE(contains(r.out, "- go test: ok\n")) << r.out;
      EXPECT_EQ(bodies("/v1/knowledge/sync").size(), 1u);
    } else {
      // A failed verification asks the service again, at step 1, with the failure described. The
      // changes are then discarded.
      ASSERT_EQ(runs.size(), 2u) << r.out;
      EXPECT_EQ(runs[1]["context"]["runtime_phase"], "verification_failure");
      EXPECT_EQ(runs[1]["context"]["runtime_step"], 1);
      EXPECT_TRUE(contains(runs[1]["input"], "The applied repository changes failed automatic "
                                             "verification."));
      EXPECT_TRUE(contains(r.out, "- go test: failed (exit 1)")) << r.out;
      EXPECT_TRUE(contains(r.out, "\nFixed.\nSandbox changes discarded: the last code changes "
                                  "failed verification.\n\n---\n"))
          << r.out;
      EXPECT_TRUE(bodies("/v1/knowledge/sync").empty());
    }
  }
  // A budget of one allows one fix; the second failure ends the task.
  repo.remove("tool.go");
  svc.clearRequests();
  const Reply failing{"Edits.",
                      {},
                      {edit("tool.go", "create", "package main\n\nfunc tool() int { return 3 }\n")},
                      "fix",
                      1};
  // The first failing edit leads to one fix request, because the budget is 1. That fix fails too,
  // and the task ends after 2 requests.
  script({failing, failing, {"unused"}});
  auto spent = run("y\ny\n");
  EXPECT_EQ(bodies(kRunPath).size(), 2u);
  EXPECT_TRUE(contains(spent.out, "Runtime continuation budget exhausted after verification "
                                  "failure.\nSandbox changes discarded: the last code changes "
                                  "failed verification.\n\n---\n"))
      << spent.out;
  EXPECT_FALSE(repo.exists("tool.go"));

  svc.clearRequests();
  // A create whose Go source does not parse is refused before it is applied, and the run exits 1.
  script({{"Edits.", {}, {edit("tool.go", "create", "package main\n\nfunc (\n")}, "fix"}});
  auto r = run("y\n", "tidy the notes", 1);
  EXPECT_TRUE(
      contains(r.out, "\nError: refusing to apply invalid Go source for \"tool.go\": tool.go:"))
      << r.out;
  EXPECT_FALSE(repo.exists("tool.go"));
}

// "ok" is said of the tree the working folder gets. The user renamed cleanPath in mux.go; an
// approved `git stash` takes that out of the copy, where an edit calling cleanPath passes, but
// mux.go is kept as the user has it: the steps run again with it, fail, and the service is asked
// for a fix with a report naming mux.go. Its fix, made on the user's mux.go, passes both runs
// and is promoted beside the kept file.
TEST_F(PromptRunner, VerificationJudgesTheTreeWithTheUsersKeptWork) {
  TempDir gocache;
  extraEnv = {{"GOCACHE", gocache.str()},
              {"GOFLAGS", "-mod=mod"},
              {"GOPROXY", "off"},
              {"GOTOOLCHAIN", "local"}};
  repo.write("go.mod", "module example.com/x\n");
  repo.write("mux.go", "package main\n\nfunc cleanPath(p string) string { return p }\n");
  repo.write("route.go", "package main\n\nfunc main() {}\n");
  // Runs git with a fixed identity, so the commit works in any home. The five inserted words shift
  // the subcommand to args[5], for example "init", which is what a failure prints.
  auto git = [this](std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-c", "user.name=t", "-c", "user.email=t@example.com"});
    platform::ProcessOptions o;
    o.dir = repo.path();
    auto ran = platform::runProcess(args, o);
    ASSERT_TRUE(ran && ran->success()) << args[5];
  };
  git({"init", "-q", "."});
  git({"add", "-A"});
  // The committed mux.go still defines cleanPath.
  git({"commit", "-q", "-m", "first"});
  const std::string users = "package main\n\nfunc cleanURLPath(p string) string { return p }\n";
  // The user's uncommitted rename, which the stash will take out of the sandbox copy.
  repo.write("mux.go", users);
  const std::string calls = "package main\n\nfunc main() { _ = cleanPath(\"/\") }\n";
  const std::string fixed = "package main\n\nfunc main() { _ = cleanURLPath(\"/\") }\n";
  // Stash, then an edit that calls the old name, then a fix that calls the user's new name.
  script({{"Stash.", {shell("git stash -q")}},
          {"Edits.", {}, {edit("route.go", "update", calls)}, "fix"},
          {"Fix.", {}, {edit("route.go", "update", fixed)}, "fix"}});
  auto r = run("y\ny\ny\n");
  auto runs = bodies(kRunPath);
  ASSERT_EQ(runs.size(), 3u) << r.out;
  // The third request is the fix request that follows the failed verification.
  EXPECT_EQ(runs[2]["context"]["runtime_phase"], "verification_failure");
  const std::string input = runs[2]["input"];
  EXPECT_TRUE(contains(input, "undefined: cleanPath")) << input;
  EXPECT_TRUE(contains(input, "- kept mux.go: your uncommitted work")) << input;
  EXPECT_TRUE(contains(r.out, "- kept mux.go: your uncommitted work")) << r.out;
  EXPECT_TRUE(contains(r.out, "- update route.go\n")) << r.out;
  EXPECT_EQ(repo.read("mux.go"), users);
  // The user's mux.go stays as it was, next to the promoted fix.
  EXPECT_EQ(repo.read("route.go"), fixed);
}

// A reader that stops early (`| true`) neither ends the run by a signal nor leaves the sandbox
// copy of the working folder behind.
TEST_F(PromptRunner, AClosedOutputPipeEndsTheRunCleanly) {
  script({{"Looking.", {shell("echo made > made.txt")}}, {"All done."}});
  TempDir tmp;
  CliRunner cli(home);
  cli.service(svc).cwd(repo.path()).input("y\n").env("QUORVEL_API_KEY", "k");
  // The program runs under bash, so its output can be piped to a reader that exits at once.
  cli.env("TMPDIR", tmp.str()).binary("/bin/bash").timeout(std::chrono::minutes(3));
  // pipefail makes the pipe's status the program's own when the program fails, so a death by
  // SIGPIPE would show as non-zero. "$0" is the binary and "$1" is the prompt.
  auto r = cli.run({"-c", "set -o pipefail; \"$0\" \"$1\" | true", testsupport::quorvelBinary(),
                    "tidy the notes"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The sandbox copy made for the approved action is gone afterwards.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// Only an answer that acts on the folder costs a copy of it: the temporary folder is not even
// written to (its modification time says so; the tests may run as root, so a read-only folder
// would prove nothing).
TEST_F(PromptRunner, ATextOnlyAnswerCopiesNothing) {
  TempDir tmp;
  // The folder's modification time before the run. Any file created in the folder and then removed
  // would change it.
  const auto before = std::filesystem::last_write_time(tmp.path());
  extraEnv = {{"TMPDIR", tmp.str()}};
  script({{"Just an answer."}});
  // No input, because a text-only answer asks no question.
  auto r = run("");
  EXPECT_TRUE(contains(r.out, "Just an answer.\n\n---\n")) << r.out;
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  EXPECT_EQ(std::filesystem::last_write_time(tmp.path()), before);
}

TEST_F(PromptRunner, MetricsBlockAndFailures) {
  struct Case {
    std::string used, estimated, tokensLine;
  };
  // The extreme values of a 64-bit signed integer.
  const std::string kMin = "-9223372036854775808", kMax = "9223372036854775807";
  // Used 150 of 100 shows a saving of 0, not a negative one. Used 100 of 150 shows 50. Max minus
  // min does not fit in 64 bits, and the saving shows kMax. Used max of min shows 0. In every case
  // 33.4% prints as 33%.
  for (const Case& tc : std::vector<Case>{
           {"150", "100", "Tokens: 150 (↓ 0, 33%)"},
           {"100", "150", "Tokens: 100 (↓ 50, 33%)"},
           {kMin, kMax, "Tokens: " + kMin + " (↓ " + kMax + ", 33%)"},
           {kMax, kMin, "Tokens: " + kMax + " (↓ 0, 33%)"},
       }) {
    SCOPED_TRACE(tc.used + " " + tc.estimated);
    svc.on("POST", kRunPath,
           Answer::json(R"({"generated_text":"Hi.","tokens_used":)" + tc.used +
                        R"(,"estimated_tokens_without_quorvel":)" + tc.estimated +
                        R"(,"tokens_saved_percentage":33.4,"latency_ms":120})"));
    auto r = run("");
    // The whole output, exactly, including the 120 ms latency and the closing rule.
    EXPECT_EQ(r.out, "Hi.\n\n---\n" + tc.tokensLine + "\nLatency: 120ms\n--------------\n");
    EXPECT_EQ(r.err, "");
  }

  // A first request that fails prints the error and no metrics block.
  svc.on("POST", kRunPath, Answer::json(R"({"error":"boom"})", 500));
  auto r = run("", "tidy the notes", 1);
  EXPECT_TRUE(r.out.starts_with("\nError: API error (500)")) << r.out;
  EXPECT_FALSE(contains(r.out, "---")) << r.out;

  // A failed continuation ends the task without a metrics block.
  svc.on("POST", kRunPath, {reply({"Go.", {shell("true")}}, 1), Answer::json("{}", 502)});
  r = run("y\n", "tidy the notes", 1);
  EXPECT_TRUE(contains(r.out, "\nError: API error (502)")) << r.out;
  EXPECT_FALSE(contains(r.out, "---")) << r.out;
}

// A task that could not do what was approved fails the command; one that ran its course, however
// it ended, does not.
// A path the promotion cannot write is listed; the others are written and uploaded, the prompt
// ends with status 1 and its sandbox is removed at exit.
TEST_F(PromptRunner, APromotionThatFailsOnOnePathWritesTheOthers) {
  TempDir tmp;
  extraEnv = {{"TMPDIR", tmp.str()}};
  // Its temporary twin beside it would be longer than a file name may be.
  const std::string longName(245, 'n');
  // The action creates the long name in the sandbox. The edits add two short paths, so promotion
  // has one path it cannot write among two it can.
  script({{"Go.", {shell("echo long > " + longName)}},
          {"Edits.", {}, {edit("a.txt", "create", "a\n"), edit("z.txt", "create", "z\n")}}});
  // Status 1, even though the other paths were written.
  auto r = run("y\ny\n", "tidy the notes", 1);
  // The failure is listed after the successful paths, with the open error, and the sync still
  // runs.
  EXPECT_TRUE(contains(r.out, "Promoted sandbox changes:\n- update a.txt\n- update z.txt\n- "
                              "failed " +
                                  longName + ": open " + (repo.path() / longName).string() +
                                  ": file name too long\nKnowledge sync: ok\n"))
      << r.out;
  EXPECT_EQ(repo.read("a.txt"), "a\n");
  EXPECT_EQ(repo.read("z.txt"), "z\n");
  auto syncs = bodies("/v1/knowledge/sync");
  ASSERT_EQ(syncs.size(), 1u);
  std::set<std::string> uploaded;
  for (const json& f : syncs[0]["files"])
    uploaded.insert(f["source_path"].get<std::string>());
  // The path that failed is not uploaded.
  EXPECT_EQ(uploaded, (std::set<std::string>{"a.txt", "z.txt"}));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "the sandbox is removed at exit";
}

TEST_F(PromptRunner, ExitStatusTellsWhetherTheTaskFailed) {
  const json makeFile = shell("echo made > made.txt");
  const json notes = edit("notes.txt", "update", "changed\n");
  struct Case {
    std::string name;
    std::vector<Answer> runs;
    std::string input;
    int status;
    std::string printed;
    std::map<std::string, std::string> env = {};
    std::optional<Answer> reports = std::nullopt;
    std::optional<Answer> uploads = std::nullopt;
  };
  // Among these cases, TMPDIR=/proc has 0 bytes free, so the copy is refused. An edit to
  // "../out.txt" fails when it is applied. A failed report, a failed action, a spent budget and
  // denials all end with status 0.
  const Case cases[] = {
      {"first run fails", {Answer::json("{}", 500)}, "", 1, "\nError: API error (500)"},
      {"sandbox copy fails",
       {reply({"Go.", {makeFile}}, 1)},
       "y\n",
       1,
       "\nError: Not enough space in /proc for the task sandbox: 4.0 KiB needed, 0 bytes free\n",
       {{"TMPDIR", "/proc"}}},
      {"continuation fails",
       {reply({"Go.", {makeFile}}, 1), Answer::json("{}", 502)},
       "y\n",
       1,
       "\nError: API error (502)"},
      {"applying edits fails",
       {reply({"Edits.", {}, {edit("../out.txt", "create", "x")}}, 1)},
       "y\n",
       1,
       "\nError: "},
      {"upload fails after promotion",
       {reply({"Edits.", {}, {notes}}, 1)},
       "y\n",
       1,
       "\nPromoted sandbox changes:\n- update notes.txt\nKnowledge sync failed: API error "
       "(503): busy (the files were written locally)\n\n---\n",
       {},
       std::nullopt,
       Answer::json(R"({"message":"busy"})", 503)},
      {"reporting a result fails",
       {reply({"Go.", {makeFile}}, 1), reply({"Done."}, 2)},
       "y\n",
       0,
       "\nError submitting tool output: ",
       {},
       Answer::json("{}", 500)},
      {"an action fails",
       {reply({"Go.", {shell("echo broken; exit 3")}}, 1), reply({"Done."}, 2)},
       "y\n",
       0,
       "broken"},
      {"budget spent",
       {reply({"Go.", {makeFile}, {}, "explain", 1}, 1), reply({"Again.", {makeFile}}, 2)},
       "y\ny\n",
       0,
       "Runtime continuation budget exhausted after tool execution."},
      {"user denies", {reply({"Go.", {makeFile}}, 1), reply({"Done."}, 2)}, "n\n", 0, "Done."},
      {"edits denied", {reply({"Edits.", {}, {notes}}, 1)}, "n\n", 0, "denied by user"},
      {"normal end", {reply({"Hello."}, 1)}, "", 0, "Hello."},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Clears the service, then runs SetUp again, which registers the default routes and writes
    // notes.txt back to "notes\n" for the next case.
    svc.reset();
    SetUp();
    svc.on("POST", kRunPath, tc.runs);
    // A case can override the report or upload route after SetUp's default.
    if (tc.reports)
      svc.on("POST", "/v1/tool/outputs", *tc.reports);
    if (tc.uploads)
      svc.on("POST", "/v1/knowledge/sync", *tc.uploads);
    // Replaced for each case, so one case's environment does not carry into the next.
    extraEnv = tc.env;
    auto r = run(tc.input, "tidy the notes", tc.status);
    EXPECT_TRUE(contains(r.out, tc.printed)) << r.out;
    if (tc.uploads) {
      // Even when the upload fails, the promoted file is written locally.
      EXPECT_EQ(repo.read("notes.txt"), "changed\n") << "written all the same";
    }
  }
}

TEST_F(PromptRunner, PipedOutputIsPlainAndOutsideTextCannotSteerTheTerminal) {
  // Outside text carries an escape to clear the screen, a title change ended by a bell, lines in a
  // command and a description that imitate fields, a right-to-left override and a zero-width
  // space.
  const std::string esc = "\x1b";
  // The first answer arrives slowly, in pieces: no spinner is drawn into a pipe.
  json first = {{"generated_text", "Look" + esc + "[2J here."},
                {"response_id", "r1"},
                {"proposed_actions",
                 {shell("printf '\\033[31mred\\033[0m\\n' # " + esc + "[8mhidden",
                        "harmless" + esc + "]0;title\a"),
                  shell("echo a\nDescription: fake", "two\nCommand: rm -rf ~"),
                  shell("rm -rf ./\u202ehs.txt", "sa\u200bfe")}}};
  std::string body = first.dump();
  // The answer is sent in two pieces, 250 ms apart, slowly enough that a terminal would show a
  // spinner.
  svc.on("POST", kRunPath,
         {Answer::stream({body.substr(0, 20), body.substr(20)}, std::chrono::milliseconds(250),
                         "application/json"),
          Answer::json(R"({"generated_text":"ok"})")});
  // The first action is approved and the other two are denied.
  auto r = run("y\nn\nn\n");
  EXPECT_FALSE(contains(r.out, esc)) << r.out;
  EXPECT_FALSE(contains(r.out, "\a")) << r.out;
  EXPECT_FALSE(contains(r.out, "Thinking")) << r.out;
  // The escape character is dropped from the answer text, and the visible rest is kept.
  EXPECT_TRUE(contains(r.out, "Look[2J here.\n")) << r.out;
  // In the Command line, the escape is shown as the text \x1b, so the user sees what will run.
  EXPECT_TRUE(contains(r.out, "Command: printf '\\033[31mred\\033[0m\\n' # \\x1b[8mhidden\n"))
      << r.out;
  // In the description, the escape and the bell are dropped.
  EXPECT_TRUE(contains(r.out, "Description: harmless]0;title\n")) << r.out;
  // The command's output has its escape characters removed, so the colour codes print as plain
  // text.
  EXPECT_TRUE(contains(r.out, "\n[31mred[0m\n")) << r.out;
  // A newline in a command is shown as \n. In a description, the continuation line is indented by
  // two spaces, so neither can pass for a field of its own.
  EXPECT_TRUE(contains(r.out, "Command: echo a\\nDescription: fake\nDescription: two\n  "
                              "Command: rm -rf ~\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "Command: rm -rf ./\\u202ehs.txt\nDescription: sa\\u200bfe\n"))
      << r.out;
}

TEST_F(PromptRunner, ATerminalGetsTheSpinnerAndColours) {
  // `script` gives the program a terminal for its standard output.
  svc.on("POST", kRunPath,
         Answer::json(R"({"generated_text":"Hi."})").after(std::chrono::milliseconds(400)));
  CliRunner cli(home);
  cli.binary("script").service(svc).cwd(repo.path()).env("QUORVEL_API_KEY", "k");
  // script -qfec runs the command line with a terminal and discards its own typescript into
  // /dev/null. The 400 ms delay on the answer leaves time for the spinner to draw.
  auto r = cli.run({"-qfec", "'" + testsupport::quorvelBinary() + "' hello", "/dev/null"});
  // Exit 127 means the shell could not find the script program.
  if (r.exitCode == 127)
    GTEST_SKIP() << "no script program: " << r.err;
  EXPECT_TRUE(contains(r.out, "\x1b[38;5;4m⣾\x1b[0m Thinking...")) << r.out;
  // The spinner line is cleared with a carriage return and an erase to the end of the line before
  // the answer is printed.
  EXPECT_TRUE(contains(r.out, "\r\x1b[KHi.")) << r.out;
  EXPECT_TRUE(contains(r.out, "\x1b[38;5;242m---\x1b[0m")) << r.out;
}

// NO_COLOR: the same spinner and lines, and the quota warning, without a colour.
TEST_F(PromptRunner, NoColourOnATerminalDrawsNoColour) {
  // A quota header of 80 prints as "80.00%".
  svc.on("POST", kRunPath,
         Answer::json(R"({"generated_text":"Hi."})")
             .header("X-Quorvel-SCU-Used-Pct", "80")
             .after(std::chrono::milliseconds(400)));
  CliRunner cli(home);
  cli.binary("script").service(svc).cwd(repo.path()).env("QUORVEL_API_KEY", "k");
  cli.env("NO_COLOR", "1");
  auto r = cli.run({"-qfec", "'" + testsupport::quorvelBinary() + "' hello", "/dev/null"});
  if (r.exitCode == 127)
    GTEST_SKIP() << "no script program: " << r.err;
  EXPECT_TRUE(contains(r.out, "⣾ Thinking...")) << r.out;
  EXPECT_TRUE(contains(r.out, "\r\x1b[KHi.")) << r.out;
  EXPECT_TRUE(contains(r.out, "[WARNING] Quorvel SCU quota usage is at 80.00%")) << r.out;
  EXPECT_TRUE(contains(r.out, "\n---")) << r.out;
  // No foreground, background or yellow colour prefix appears anywhere in the output.
  for (const char* colour : {"\x1b[38;5;", "\x1b[48;5;", "\x1b[33m", "\x1b[3"})
    EXPECT_FALSE(contains(r.out, colour)) << r.out;
}

// The quota warning is coloured only when standard error is a terminal and NO_COLOR is unset:
// piped into a file (as an MCP server's log is) it is plain text.
TEST_F(PromptRunner, TheQuotaWarningIsColouredOnlyOnATerminal) {
  // 91.5 prints with two decimals, as 91.50.
  svc.on("POST", kRunPath,
         Answer::json(R"({"generated_text":"Hi."})").header("X-Quorvel-SCU-Used-Pct", "91.5"));
  const std::string plain = "[WARNING] Quorvel SCU quota usage is at 91.50%";
  const std::string yellow = "\x1b[33m" + plain + "\x1b[0m";
  const std::string bin = "'" + testsupport::quorvelBinary() + "' run the tests please";
  struct Case {
    const char* name;
    std::string shell; // run by `script` (a terminal) or by bash (pipes)
    bool terminal;
    bool noColour;
    bool coloured;
  };
  // The second case runs under a terminal, but standard error goes to a file, so the warning is
  // still plain. Only the bare terminal case with NO_COLOR unset is coloured.
  const Case cases[] = {
      {"piped", bin + " 2>err.txt | cat; cat err.txt", false, false, false},
      {"piped through a terminal's shell", bin + " 2>err.txt | cat; cat err.txt", true, false,
       false},
      {"terminal", bin, true, false, true},
      {"terminal, NO_COLOR", bin, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliRunner cli(home);
    cli.service(svc).cwd(repo.path()).env("QUORVEL_API_KEY", "k");
    if (c.noColour)
      cli.env("NO_COLOR", "1");
    // script gives the command a terminal; bash gives it only pipes.
    auto r = c.terminal ? cli.binary("script").run({"-qfec", c.shell, "/dev/null"})
                        : cli.binary("bash").run({"-c", c.shell});
    if (r.exitCode == 127)
      GTEST_SKIP() << "no script program: " << r.err;
    // Under script, every stream reaches the output, so both streams are searched.
    const std::string all = r.out + r.err;
    EXPECT_TRUE(contains(all, plain)) << all;
    EXPECT_EQ(contains(all, yellow), c.coloured) << all;
    EXPECT_EQ(contains(all, "\x1b[33m"), c.coloured) << all;
  }
}

// On a terminal, a "y" typed while an approved command runs is dropped when the next question
// is printed: only a key typed at that question answers it.
TEST_F(PromptRunner, KeysTypedBeforeAQuestionNeverAnswerIt) {
  if (!testsupport::Tmux::available()) {
    if (toolMissing("tmux"))
      GTEST_SKIP() << "tmux is not installed";
  }
  // The first command sleeps for a second, which leaves time for the second "y" to be typed while
  // it runs.
  script({Reply{"Two steps.", {shell("sleep 1; echo one"), shell("echo two > two.txt")}},
          Reply{"Done."}});
  TempDir scratch;
  // A tmux pane of 100 columns by 30 rows, with the home, service address and key the program
  // needs.
  testsupport::Tmux tmux(
      scratch.path(), "prompt", 100, 30,
      {"HOME=" + home.str(), "QUORVEL_API_URL=" + svc.url(), "QUORVEL_API_KEY=k"});
  // The empty quotes keep the typed line itself from containing the word EXITED, so only the
  // shell's echo after the program ends can match.
  tmux.type("cd '" + repo.str() + "' && '" + testsupport::quorvelBinary() +
            "' 'tidy the notes'; echo EXI''TED $?");
  ASSERT_TRUE(tmux.waitForText("Allow this action? [y/N]:")) << tmux.pane();
  tmux.type("y");
  tmux.type("y"); // typed while the first command sleeps
  // The first action's report is sent once the first "y" has been read and the command has run.
  ASSERT_TRUE(tmux.waitFor([&] { return bodies("/v1/tool/outputs").size() == 1; })) << tmux.pane();
  // The second question waits for its own answer.
  ASSERT_TRUE(tmux.waitFor([&] {
    const std::string pane = tmux.pane();
    // The question appears twice in the pane only once the second one has been printed.
    return pane.find("Allow this action? [y/N]:") != pane.rfind("Allow this action? [y/N]:");
  })) << tmux.pane();
  tmux.type("n");
  ASSERT_TRUE(tmux.waitForText("EXITED 0")) << tmux.pane();
  const auto reports = bodies("/v1/tool/outputs");
  // The second report is a denial, so the early "y" was not taken as its answer.
  ASSERT_EQ(reports.size(), 2u) << tmux.pane();
  EXPECT_EQ(reports[1]["tool_outputs"][0].value("error", ""), "denied by user") << reports[1];
}

} // namespace

namespace {

// A direct prompt whose approved actions create, change and delete files, with no code edit
// after them: the actions' outputs list the changes as the task copy's, and the last line before
// the metrics names every path that is not kept. With a code edit after them the changes are
// promoted and no such line is printed.
TEST_F(PromptRunner, ChangesOfApprovedActionsThatAreNotKeptAreNamed) {
  // The paths are listed by name: gone.txt, notes.txt, then "out file ü.txt".
  const std::string notKept =
      "! Not kept: gone.txt, notes.txt, out file ü.txt (changed by approved actions in the task's "
      "copy, no code edit followed; the chat keeps such changes)\n";
  for (bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "with a code edit" : "without a code edit");
    // Each pass starts from the same two files.
    repo.write("notes.txt", "notes\n");
    repo.write("gone.txt", "old\n");
    svc.clearRequests();
    Reply last{"done"};
    // With a code edit, the approved actions' changes are promoted together with the edit.
    if (edited)
      last = {"Now the edit.", {}, {edit("lib/new.txt", "create", "new\n")}};
    script({{"Making a marker.",
             {shell("echo hi > 'out file ü.txt'"), shell("echo more >> notes.txt"),
              shell("rm gone.txt")}},
            last,
            {"unused"}});
    // One "y" for each of the three actions, plus one for the edit when there is one.
    auto r = run(edited ? "y\ny\ny\ny\n" : "y\ny\ny\n", "write a marker file please");
    EXPECT_TRUE(contains(r.out, "sandbox_changes (in the task's copy):\ncreated out file ü.txt"))
        << r.out;
    EXPECT_FALSE(contains(r.out, "\nsandbox_changes:\n")) << r.out;
    // What the service receives is unchanged.
    EXPECT_TRUE(contains(bodies("/v1/tool/outputs").at(0)["tool_outputs"][0].value("output", ""),
                         "sandbox_changes:\n"));
    if (edited) {
      EXPECT_FALSE(contains(r.out, "Not kept")) << r.out;
      EXPECT_EQ(repo.read("out file ü.txt"), "hi\n");
      EXPECT_FALSE(repo.exists("gone.txt"));
      continue;
    }
    // The line comes after the final text and before the metrics separator. None of the three
    // changes reaches the working folder.
    EXPECT_TRUE(contains(r.out, "\ndone\n" + notKept + "\n---\n")) << r.out;
    EXPECT_FALSE(repo.exists("out file ü.txt"));
    EXPECT_EQ(repo.read("notes.txt"), "notes\n");
    EXPECT_EQ(repo.read("gone.txt"), "old\n");
  }
}

// A log of about `bytes` bytes in words of at most 100 KiB (one argument holds no more than
// 128 KiB), as `quorvel explain $(cat build.log)` passes it.
std::vector<std::string> logWords(size_t bytes) {
  // Adds numbered test lines until the log is long enough, then cuts it to exactly the requested
  // size.
  std::string log;
  for (int i = 1; log.size() < bytes; ++i)
    log += "[build " + std::to_string(i) + "] tests/test_api.py::test_case_" + std::to_string(i) +
           " PASSED\n";
  log.resize(bytes);
  std::vector<std::string> words;
  while (!log.empty()) {
    // The rest of the log is taken whole when it fits in 100 KiB. Otherwise the cut falls at the
    // last newline at or before byte 102400.
    size_t end = log.size() <= (100u << 10) ? log.size() : log.rfind('\n', 100u << 10);
    words.push_back(log.substr(0, end));
    // Drops the newline at the cut. end + 1 can go past the end only when the rest was taken
    // whole, and min holds it to the size. The dropped newline comes back as the space the words
    // are joined with.
    log.erase(0, std::min(log.size(), end + 1));
  }
  return words;
}

// A direct prompt longer than a request holds: the request holds its first 23,985 code points
// and the marker, and one line before the answer says so with the request's figures.
TEST_F(PromptRunner, ACutPromptSaysHowMuchOfItWasSent) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
  };
  // 23999 and 24001 characters fall on either side of the 24000 limit. The logs are far past it.
  const Case cases[] = {{"23,999", {std::string(23999, 'a')}},
                        {"24,001", {std::string(24001, 'a')}},
                        {"64 KB", logWords(64 << 10)},
                        {"648 KB", logWords(648 << 10)},
                        {"1.5 MB", logWords(3 << 19)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc.clearRequests();
    script({{"Looked at it."}});
    // A home of its own: no earlier conversation for the run to carry or compact.
    TempHome fresh;
    fresh.serveWorkspace(repo.path());
    CliRunner cli(fresh);
    cli.service(svc).cwd(repo.path()).env("QUORVEL_API_KEY", "k");
    cli.timeout(std::chrono::minutes(3));
    auto r = cli.run(c.words);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The prompt is built as the program receives it: the words joined by spaces, with the ends
    // trimmed.
    const std::string prompt = base::trimSpace(base::join(c.words, " "));
    const std::string input = bodies(kRunPath).at(0).value("input", "");
    const size_t runes = base::runeCount(prompt);
    // Up to 24000 code points, the prompt is sent whole and no notice is printed.
    if (runes <= 24000) {
      EXPECT_EQ(input, prompt);
      EXPECT_FALSE(contains(r.out, "! Sent the first")) << r.out.substr(0, 300);
      continue;
    }
    // The input is 23985 characters plus the 15-character marker, which makes 24000. The logs are
    // ASCII, so bytes and code points agree here.
    EXPECT_EQ(input, prompt.substr(0, 23985) + "\n...[truncated]");
    // The notice is the only text before the answer. For example, for 24001 characters it reads
    // "the first 23,985 of 24,001 characters".
    EXPECT_EQ(r.out.substr(0, r.out.find("Looked at it.")),
              "! Sent the first 23,985 of " + cmd::groupThousands(runes) +
                  " characters: the rest did not reach the agent\n");
  }
}

} // namespace
