#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "project/types.h"

namespace {

TEST(ExcludePatterns, Normalize) {
  EXPECT_EQ(
      project::NormalizeExcludePatterns({" ", "build/**", "dist\\**", "build/**", "*.log"}),
      (std::vector<std::string>{"build/**", "**/build/**", "dist/**", "**/dist/**", "*.log"}));
  EXPECT_TRUE(project::NormalizeExcludePatterns({}).empty());
  // The variant is not repeated when it was given explicitly first.
  EXPECT_EQ(project::NormalizeExcludePatterns({"**/tmp/**", "tmp/**"}),
            (std::vector<std::string>{"**/tmp/**", "tmp/**"}));
}

TEST(ExcludePatterns, RecursiveVariant) {
  const std::pair<const char*, const char*> cases[] = {
      {"build/**", "**/build/**"},
      {"src/*/gen/**", ""},
      {"a/b/**", ""},
      {"/**", ""},
      {"b?d/**", ""},
      {"[ab]/**", ""},
      {"build", ""},
      {"build/*", ""},
  };
  for (const auto& [pattern, want] : cases) {
    EXPECT_EQ(project::recursiveExcludeVariant(pattern), want) << pattern;
  }
}

struct ExcludeCase {
  const char* path;
  std::vector<std::string> patterns;
  bool excluded;
};

TEST(ExcludePatterns, IsPathExcluded) {
  const ExcludeCase cases[] = {
      {"build", {"build/**"}, true},
      {"build/out.js", {"build/**"}, true},
      {"src/build/out.js", {"build/**"}, true},
      {"builder/x.js", {"build/**"}, false},
      {"x/y/tmp", {"**/tmp"}, true},
      {"tmp", {"**/tmp"}, true},
      {"x/tmpfile", {"**/tmp"}, false},
      {"a/dist/b.js", {"**/dist/**"}, true},
      {"dist/b.js", {"**/dist/**"}, true},
      {"logs/app.log", {"*.log"}, true},
      {"logs/app.txt", {"*.log"}, false},
      {"docs/a/b.md", {"docs/*"}, true},
      {"docs/readme.md", {"docs/readme.md"}, true},
      {"docs\\readme.md", {" docs/readme.md "}, true},
      {"src/a/gen/x.go", {"src/*/gen/**"}, true},
      {"src/a/b.go", {"src/?/b.go"}, true},
      {"[abc", {"[abc"}, true},
      {"a", {"[abc"}, false},
      {"b.txt", {"[a-c].txt"}, true},
      {"d.txt", {"[a-c].txt"}, false},
      {"d.txt", {"[^a-c].txt"}, true},
      {"!.txt", {"[!a].txt"}, true}, // only '^' negates; '!' is a member of the class
      {"b.txt", {"[!a].txt"}, false},
      {"node_modules/pkg/index.js", {}, true},
      {"src/main.go", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " vs " +
                 (c.patterns.empty() ? std::string("(none)") : c.patterns.front()));
    EXPECT_EQ(project::IsPathExcluded(c.path, c.patterns), c.excluded);
  }
}

TEST(ExcludePatterns, HardExcluded) {
  const std::pair<const char*, bool> cases[] = {
      {"src/Vendor/lib.ts", true},   {"./node_modules/pkg/index.js", true}, {"coverage", true},
      {"a/.GIT/config", true},       {"web/cypress/e2e.ts", true},          {"x\\vendors\\y", true},
      {"src/vendorlib/x.ts", false}, {"my_node_modules/x", false},          {"", false},
      {"../src/app.ts", false},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(project::IsPathHardExcluded(path), want) << path;
  }
}

} // namespace
