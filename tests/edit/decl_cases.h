// The case table both declaration test files run: a file before, the verb's name and text, and
// the whole file afterwards (or the refusal's text, with the file untouched).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/hash.h"
#include "cmd/runtime/edit_verbs.h"
#include "support/temp_home.h"

namespace edittest {

// The language's own checker of the file afterwards, where the tests' machines install one.
enum class Checker { none, python, node };

struct DeclCase {
  const char* verb;
  const char* file;
  std::string name;
  std::string before;
  std::string declaration;
  std::string after; // the file afterwards, or the error text when wantError
  bool wantError = false;
  Checker check = Checker::none;
};

// Runs each case as the dispatcher would; `afterwards` looks further at a file that was written
// as expected (its path and text).
inline void runDeclarationCases(
    const std::vector<DeclCase>& cases,
    const std::function<void(const DeclCase&, const std::filesystem::path&, const std::string&)>&
        afterwards) {
  for (const DeclCase& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.name + ": " + c.before);
    testsupport::TempDir dir;
    std::filesystem::path file = dir.write(c.file, c.before);
    auto root = std::filesystem::canonical(dir.path());
    std::string rest = std::string(c.file) + " " + c.name + " " + base::base64Encode(c.declaration);
    auto r = cmd::executeRuntimeDeclarationVerb(c.verb, rest, root);
    if (c.wantError) {
      ASSERT_FALSE(r.has_value()) << dir.read(c.file);
      EXPECT_EQ(r.error().message(), c.after);
      EXPECT_EQ(dir.read(c.file), c.before);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const std::string got = dir.read(c.file);
    EXPECT_EQ(got, c.after);
    afterwards(c, file, got);
  }
}

} // namespace edittest
