// The action entry: type routing, the output cap, the path rule (lexical and through links),
// the context output policy and the chat's auto-approval.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/text.h"
#include "cmd/run/client.h"
#include "cmd/run/config.h"
#include "cmd/runtime/runtime.h"
#include "support/fake_service.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Answer;
using testsupport::FakeService;
using testsupport::TempDir;

// Builds an action with only its type and command set, so every other field of the action keeps
// its default value.
cmd::Action act(std::string type, std::string command) {
  cmd::Action a;
  a.Type = std::move(type);
  a.Command = std::move(command);
  return a;
}

// Empty, padded or upper-case "shell" all reach the shell runner, but an unknown type is quoted
// raw in its error, untrimmed. With a null client, "scm" fails before any request is made.
TEST(ActionEntry, RoutesByTrimmedLowerCasedType) {
  // `bash -l` reads the login profile of HOME: a developer's own must not shape the result.
  testsupport::TempHome home;
  // Points HOME at the fresh temporary home for the scope of this test, so the login shell reads
  // no real profile.
  testsupport::ScopedEnv env{"HOME", home.str()};
  TempDir root;
  struct Case {
    std::string type;
    std::string wantOutput; // "" when an error is wanted
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"shell", "hi", ""},
      {" SHELL ", "hi", ""},
      {"", "hi", ""},
      // The dispatcher knows no verb "echo": its answer tells the branch apart.
      {"FileSystem", "", R"(unsupported filesystem command "echo")"},
      {"scm", "", "SCM actions require an active client"},
      {"git", "", R"(unsupported action type "git")"},
      {" Git\t", "", R"(unsupported action type " Git\t")"},
  };
  // Each case runs the same command, "echo hi", with no client. Only the error text or the output
  // tells which branch was taken.
  for (const Case& c : cases) {
    cmd::actionExecution got =
        cmd::executeActionInRoot(nullptr, root.str(), act(c.type, "echo hi"));
    if (!c.wantOutput.empty()) {
      ASSERT_FALSE(got.error.has_value()) << c.type << ": " << got.error->message();
      ASSERT_TRUE(got.result.has_value());
      // A shell result begins with a "sandbox: " line naming the canonical root. The expected
      // value canonicalises the root too, so the comparison holds even when the temporary folder's
      // path passes through a link.
      EXPECT_EQ(got.result->Output,
                "sandbox: " + fs::canonical(root.path()).generic_string() + "\n" + c.wantOutput)
          << c.type;
      continue;
    }
    ASSERT_TRUE(got.error.has_value()) << c.type;
    EXPECT_EQ(got.error->message(), c.wantError) << c.type;
    EXPECT_FALSE(got.result.has_value()) << c.type;
  }
}

TEST(ActionEntry, SourceControlGoesThroughTheRunClient) {
  FakeService svc;
  // The two answers are used in turn: the first request gets the JSON output and the second gets a
  // 403 with the body "denied".
  svc.on("POST", "/v1/scm/execute",
         {Answer::json(R"({"output":"  On branch main\nnothing to commit, working tree clean\n"})"),
          Answer::text("denied", 403)});
  cmd::Config cfg;
  cfg.APIURL = svc.url();
  cfg.APIKey = "k";
  // With the policy "off", ContextOutput is just the trimmed output. That makes the equality check
  // below independent of compaction.
  cfg.ContextOutputPolicy = "off";
  auto client = cmd::NewClient(cfg);

  // No root is passed, because SCM actions go to the service rather than to a local folder.
  cmd::actionExecution ok = cmd::executeActionInRoot(client.get(), "", act("SCM", "git status"));
  ASSERT_FALSE(ok.error.has_value()) << ok.error->message();
  ASSERT_TRUE(ok.result.has_value());
  // The service's output comes back trimmed: the two leading spaces and the trailing line feed are
  // gone.
  EXPECT_EQ(ok.result->Output, "On branch main\nnothing to commit, working tree clean");
  EXPECT_EQ(ok.result->ContextOutput, ok.result->Output);
  EXPECT_EQ(ok.result->ExitCode, 0);
  auto reqs = svc.requestsTo("POST", "/v1/scm/execute");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find(R"("command":"git status")"), std::string::npos);

  cmd::actionExecution bad = cmd::executeActionInRoot(client.get(), "", act("scm", "git push"));
  ASSERT_TRUE(bad.error.has_value());
  // The error combines the HTTP status and the response body, and no result is attached to it.
  EXPECT_EQ(bad.error->message(), "SCM API error (403): denied");
  EXPECT_FALSE(bad.result.has_value());
}

// Output at exactly the cap is kept whole. Output over the cap is cut to its first 16384 bytes,
// then trimmed, then marked.
TEST(OutputCap, CutsAfter16384Bytes) {
  std::string exact(16384, 'a');
  EXPECT_EQ(cmd::truncateActionOutput(exact), exact);
  // Two blanks, 16380 b's and two blanks make 16384 bytes, which is not over the cap. Only the
  // surrounding blanks are removed.
  EXPECT_TRUE(cmd::truncateActionOutput("  " + std::string(16380, 'b') + "  ") ==
              std::string(16380, 'b'));
  std::string longer = std::string(16384, 'a') + "b";
  EXPECT_TRUE(cmd::truncateActionOutput(longer) == exact + "\n...[truncated]");
  // Leading blanks of the kept part go too.
  EXPECT_TRUE(cmd::truncateActionOutput("\n\n" + std::string(16400, 'c')) ==
              std::string(16382, 'c') + "\n...[truncated]");
}

// Input is trimmed and cleaned lexically. Empty input is refused, and so is anything that starts
// with "..", even a name like "..cache". Absolute paths are refused by default, and the error
// quotes the trimmed path.
TEST(PathRule, CleansAndRefuses) {
  struct Case {
    std::string in;
    std::string want; // cleaned path, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"./a//b/", "a/b", true},
      {"a/..", ".", true},
      {"  src/main.go ", "src/main.go", true},
      {"a/b/../c", "a/c", true},
      {"", "path is required", false},
      {"   ", "path is required", false},
      {"../x", R"(path "../x" escapes the current workspace)", false},
      {"a/../../x", R"(path "a/../../x" escapes the current workspace)", false},
      {"..cache", R"(path "..cache" escapes the current workspace)", false},
      {"..", R"(path ".." escapes the current workspace)", false},
      {" /etc/passwd ", R"(path "/etc/passwd" escapes the current workspace)", false},
  };
  for (const Case& c : cases) {
    auto got = cmd::normalizeRuntimePath(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want) << c.in;
  }
  // With the second argument true, an absolute path is accepted and cleaned instead of refused.
  auto abs = cmd::normalizeRuntimePath("/tmp//x/../y/", true);
  ASSERT_TRUE(abs.has_value());
  EXPECT_EQ(*abs, "/tmp/y");
}

// Links are resolved beneath the root: one leading out is refused wherever it stands on the
// path, one staying inside is accepted (and, as the last element, returned as the link).
TEST(PathRule, LinksNeverLeadOutOfTheRoot) {
  TempDir outside;
  outside.write("secret.txt", "s");
  TempDir dir;
  dir.write("ws/inner/file.txt", "x");
  // The root is canonicalised so that the expected paths below match the resolved form the
  // function returns.
  fs::path root = fs::canonical(dir / "ws");
  fs::create_directory_symlink(outside.path(), root / "out");
  fs::create_symlink(outside / "secret.txt", root / "secret");
  // This link is relative to inner, so "../.." climbs from root/inner to the parent of the root.
  fs::create_symlink("../..", root / "inner/up");
  fs::create_symlink("inner", root / "in");
  fs::create_symlink("inner/file.txt", root / "f");
  // The target outside does not exist. The refusal below shows that a missing target is still
  // judged by where it points.
  fs::create_symlink(outside / "missing", root / "dangling");
  fs::create_symlink("dangling/sub", root / "inner/via");
  fs::create_symlink("loop", root / "loop");

  // Each refused path reports the same escape error, whether the outward link is the last element
  // or sits in the middle of the path.
  const std::vector<std::string> refused = {"out",      "out/secret.txt", "secret",
                                            "inner/up", "inner/up/x",     "dangling"};
  for (const std::string& p : refused) {
    auto got = cmd::resolveRuntimePath(root, p);
    ASSERT_FALSE(got.has_value()) << p;
    EXPECT_EQ(got.error().message(), "path \"" + p + "\" escapes the current workspace");
  }
  struct Case {
    std::string in;
    fs::path want;
  };
  // Links in the middle of a path are resolved ("in" becomes inner). A final link inside the root
  // is returned as the link itself ("f"). Elements that do not exist yet under a resolved folder
  // are accepted.
  const std::vector<Case> accepted = {
      {".", root},
      {"in/file.txt", root / "inner/file.txt"},
      {"f", root / "f"},
      {"in/new/deeper.txt", root / "inner/new/deeper.txt"},
      {"inner/../inner/file.txt", root / "inner/file.txt"},
  };
  for (const Case& c : accepted) {
    auto got = cmd::resolveRuntimePath(root, c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// Running an action in a root, or naming a root that does not exist, must leave the process's
// current folder as it was.
TEST(ActionEntry, NeverChangesTheWorkingFolder) {
  TempDir dir;
  fs::path before = fs::current_path();
  auto got = cmd::executeActionInRoot(nullptr, dir.str(), act("filesystem", "cat nope.txt"));
  EXPECT_TRUE(got.error.has_value());
  EXPECT_EQ(fs::current_path(), before);
  // The root "missing" does not exist, so no result comes back.
  auto missing = cmd::executeFilesystemActionInRoot("pwd", (dir / "missing").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(fs::current_path(), before);
}

// "off" only trims the output. " Compact " is matched after trimming and case-folding, and it
// keeps one line on each side of the fatal line plus a marker.
TEST(ContextOutputPolicy, TrimmedOrCompacted) {
  std::string log;
  for (int i = 1; i <= 100; ++i)
    log += (i == 50 ? "fatal: bad object" : "step " + std::to_string(i)) + "\n";
  cmd::actionExecutionResult r;
  r.Output = "  " + log;
  cmd::applyContextOutputPolicy("off", "make", &r);
  EXPECT_EQ(r.ContextOutput, base::trimSpace(log));
  cmd::applyContextOutputPolicy(" Compact ", "make", &r);
  EXPECT_EQ(r.ContextOutput, "step 49\nfatal: bad object\nstep 51\n...[truncated]");
  cmd::applyContextOutputPolicy("compact", "make", nullptr); // no result: nothing happens
}

// A null client gets "compact". A client's policy is trimmed and lower-cased, and a blank one
// falls back to the null client's value.
TEST(ContextOutputPolicy, ClientPolicyElseProcessWide) {
  EXPECT_EQ(cmd::contextOutputPolicyForClient(nullptr), "compact");
  cmd::Config cfg;
  cfg.ContextOutputPolicy = " OFF ";
  auto client = cmd::NewClient(cfg);
  EXPECT_EQ(cmd::contextOutputPolicyForClient(client.get()), "off");
  cfg.ContextOutputPolicy = "  ";
  auto blank = cmd::NewClient(cfg);
  EXPECT_EQ(cmd::contextOutputPolicyForClient(blank.get()), "compact");
}

TEST(AutoApproval, PermissionPhaseAndBudget) {
  // Builds a state with the given budget, step and next phase. The other fields of the state keep
  // their defaults.
  auto state = [](int64_t budget, int64_t step, std::string next) {
    cmd::runtimeState s;
    s.Budget = budget;
    s.Step = step;
    s.NextPhase = std::move(next);
    return s;
  };
  const std::vector<cmd::Action> shells = {act("shell", "rm -rf x")};
  const std::vector<cmd::Action> reads = {act("filesystem", "read a.txt"),
                                          act("FileSystem ", "STAT a.txt")};
  const std::vector<cmd::Action> withTree = {act("filesystem", "read a.txt"),
                                             act("filesystem", "tree .")};
  // A budget of 3 at step 2 leaves one step. Read-only actions are still approved here, but a
  // batch holding "tree" is not.
  cmd::runtimeState oneLeft = state(3, 2, "");
  cmd::runtimeState review = state(0, 0, "review");
  cmd::runtimeState toolExec = state(0, 0, " Tool_Execution ");
  struct Case {
    std::string name;
    const cmd::runtimeState* st;
    std::vector<cmd::Action> actions;
    std::string permissions;
    bool want;
  };
  // "full_access" is trimmed and case-folded, and it approves anything, even an empty batch. Under
  // "default", an empty batch or any shell action is refused. A next phase other than
  // tool_execution (trimmed, case-insensitive) refuses reads.
  const std::vector<Case> cases = {
      {"full access in capitals", nullptr, shells, "FULL_ACCESS ", true},
      {"full access, empty batch", nullptr, {}, "full_access", true},
      {"default, shell", nullptr, shells, "default", false},
      {"empty batch", nullptr, {}, "default", false},
      {"reads, one step left", &oneLeft, reads, "default", true},
      {"tree, one step left", &oneLeft, withTree, "default", false},
      {"tree, no state", nullptr, withTree, "default", true},
      {"other next phase", &review, reads, "default", false},
      {"tool_execution in mixed case", &toolExec, withTree, "default", true},
      {"shell named read", nullptr, {act("shell", "read notes.txt")}, "default", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cmd::shouldAutoApproveActions(c.st, c.actions, c.permissions), c.want) << c.name;

  // The read verb is matched case-insensitively, and a blank command is not read-only. "cat" is
  // not exploratory, while "Search" is.
  EXPECT_TRUE(cmd::isReadOnlyFilesystemAction(act("filesystem", "READ notes.txt")));
  EXPECT_FALSE(cmd::isReadOnlyFilesystemAction(act("filesystem", "  ")));
  EXPECT_FALSE(cmd::isExploratoryReadOnlyAction(act("filesystem", "cat x")));
  EXPECT_TRUE(cmd::isExploratoryReadOnlyAction(act("filesystem", "Search foo")));
  cmd::runtimeState over = state(2, 5, "");
  // Budget 2 at step 5 would leave -3, but the result is clamped to 0. With no state, 4 steps
  // remain.
  EXPECT_EQ(cmd::remainingRuntimeBudget(&over), 0);
  EXPECT_EQ(cmd::remainingRuntimeBudget(nullptr), 4);
}

// Each run of characters other than lowercase letters and digits becomes one "-", and upper case
// is not lowered first. So " B" turns into a single "-" and "Bug" loses its "B". A file reference
// must start the text, which is why "see file.go:3" does not match.
TEST(Patterns, SlugAndFileLine) {
  std::string slug = "fix the Bug #12";
  RE2::GlobalReplace(&slug, cmd::gitTreeSlugPattern(), "-");
  EXPECT_EQ(slug, "fix-the-ug-12");
  EXPECT_TRUE(RE2::PartialMatch("lib/util.py:42:7: bad", cmd::fileLineReferencePattern()));
  EXPECT_TRUE(RE2::PartialMatch("main.go:3", cmd::fileLineReferencePattern()));
  EXPECT_FALSE(RE2::PartialMatch("see file.go:3", cmd::fileLineReferencePattern()));
}

} // namespace
