#pragma once
// A throwaway git repository for the chat's git commands: its own HOME with a fixed identity
// (so commits made by the code under test work anywhere), a "main" branch with one commit.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/process.h"
#include "support/temp_home.h"

namespace chattest {

// 2026-07-04T12:13:58Z
inline base::Clock::time_point fixedTime() {
  using namespace std::chrono;
  return sys_days{year{2026} / July / 4} + hours{12} + minutes{13} + seconds{58};
}

// The result of a git command run by a test; failures fail the test.
inline std::string git(const std::filesystem::path& dir, std::initializer_list<std::string> args,
                       bool mustSucceed = true) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::ProcessOptions opts;
  opts.dir = dir;
  opts.combineOutput = true;
  opts.env = {{"GIT_AUTHOR_NAME", "Test Author"},
              {"GIT_AUTHOR_EMAIL", "author@example.test"},
              {"GIT_COMMITTER_NAME", "Test Author"},
              {"GIT_COMMITTER_EMAIL", "author@example.test"}};
  auto r = platform::runProcess(argv, opts);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r)
    return {};
  if (mustSucceed) {
    EXPECT_TRUE(r->success()) << "git failed: " << r->out;
  }
  return r->out;
}

struct GitRepo : ::testing::Test {
  testsupport::TempHome home;
  testsupport::ScopedEnv envHome{"HOME", home.str()};
  testsupport::ScopedEnv envNoSystem{"GIT_CONFIG_NOSYSTEM", "1"};
  testsupport::ScopedEnv envNoGitDir{"GIT_DIR", std::nullopt};
  testsupport::TempDir repo{"quorvel-repo-"};
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(fixedTime());
  std::filesystem::path top; // the repository's top directory as git prints it

  void SetUp() override {
    // Merges, rebases and cherry-picks made by the code under test need an identity.
    home.write(".gitconfig", "[user]\n\tname = Test Author\n\temail = author@example.test\n"
                             "[commit]\n\tgpgsign = false\n[advice]\n\tdetachedHead = false\n");
    git(repo.path(), {"init", "-q", "-b", "main"});
    repo.write("README.md", "hello\n");
    commitAll(repo.path(), "initial");
    top = std::filesystem::canonical(repo.path());
  }

  static void commitAll(const std::filesystem::path& dir, const std::string& message) {
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", message});
  }
};

} // namespace chattest
