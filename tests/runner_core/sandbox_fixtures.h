#pragma once
// What the task sandbox's tests share: a background context, git with an identity of its own for
// the fixtures and the commands in the copy, and an approved edit written as applying it does.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "cmd/runner/code_edits.h"
#include "cmd/runner/task_sandbox.h"
#include "support/git.h"

namespace sandboxtest {

inline const base::Context& bg() {
  static const base::Context ctx = base::Context::background();
  return ctx;
}

// Git run by the fixtures and by the commands in the copy, with an identity of its own.
inline const std::string kGit = "git -c user.name=t -c user.email=t@example.com ";
inline std::string gitAs(const std::filesystem::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", "user.name=t", "-c", "user.email=t@example.com", "-c",
                             "protocol.file.allow=always"});
  return testsupport::git(dir, std::move(args));
}

// An approved edit written in the copy of `t` as applying it does: the file it was made on is
// noted first.
inline void editInCopy(cmd::taskSandbox& t, const std::string& path, const std::string& content) {
  const std::filesystem::path dir = t.taskSandboxDir;
  auto was = base::readFile(dir / path);
  cmd::noteEditBases(dir, {{path, was ? std::optional<std::string>(*was) : std::nullopt}});
  std::filesystem::create_directories((dir / path).parent_path());
  ASSERT_TRUE(base::writeFile(dir / path, content, 0644));
  t.noteAppliedEdits({cmd::CodeEdit{path, was ? "update" : "create", content}});
}

} // namespace sandboxtest
