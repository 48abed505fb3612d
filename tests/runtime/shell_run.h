#pragma once
// What the tests of commands run in a sandbox copy share: a quiet login profile, whether the
// namespace works here, one command run in a copy, and a folder's files to compare.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/files.h"
#include "cmd/runtime/shell.h"
#include "platform/isolation.h"
#include "support/temp_home.h"

namespace shellrun {

// `bash -l` reads the login profile of HOME: a developer's own must not shape the results.
struct QuietHome {
  testsupport::TempHome home;
  testsupport::ScopedEnv env{"HOME", home.str()};
};

inline bool namespacesWork() {
  return platform::isolation::availability().available;
}

inline cmd::actionExecution runIn(const std::filesystem::path& copy,
                                  const std::filesystem::path& workspace,
                                  const std::string& command) {
  auto parsed = cmd::parseShellRuntimeCommand(command);
  EXPECT_TRUE(parsed.has_value()) << command;
  return cmd::executeShellActionInExistingRoot(*parsed, copy, workspace, "off");
}

// Every file below a folder with its content, links as their targets (never followed).
inline std::map<std::string, std::string> contents(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), dir).generic_string();
    if (it->is_symlink())
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      out[rel] = base::readFile(it->path()).value_or("?");
  }
  return out;
}

} // namespace shellrun
