/*
 * Checks how watch.yaml is produced and changed. createWatchConfig renders a fixed text from the
 * two identifiers, optional central settings and a ProjectAnalysis, and the tests compare that
 * text byte for byte or piece by piece. fetchRepositoryWatchSettings is driven through a
 * FakeService to cover settings that are present, null, missing and malformed.
 * updateRepositoryUUIDInWatchConfig is checked to change only the repository_uuid line of a file
 * created first at the HOME-based path. watchPatternsForLanguages and analyzeProject are checked
 * for how several languages combine their patterns and extra excludes.
 */
#include "cliapp/setup/watch_settings.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/fake_service.h"
#include "support/service_ids.h"
#include "support/temp_home.h"
#include "workspacecfg/watch_file.h"
#include "workspacecfg/workspacecfg.h"

namespace {

using testsupport::Answer;

using testsupport::kN;
using testsupport::kP;

// Builds an analysis that carries only a language, so each test picks the language row
// createWatchConfig uses; every other field keeps its default.
cliapp::ProjectAnalysis lang(std::string language) {
  cliapp::ProjectAnalysis a;
  a.Language = std::move(language);
  return a;
}

// Golden test of the whole file for a Go project with no central settings. The repository
// identifier passed is a single space, yet the expected text has an empty repository_uuid value,
// so blank input is written as nothing.
TEST(WatchSettings, GoProjectGolden) {
  testsupport::TempDir dir;
  auto path = dir / "watch.yaml";
  ASSERT_TRUE(cliapp::createWatchConfig(path, std::nullopt, kP, kN, " ", lang("go")));
  // The exclude list is the common list followed by the language's extra excludes; for Go that
  // extra is the test-fixtures pattern at the end. Items that start with an asterisk are quoted,
  // since a bare * would begin a YAML alias, while plain ones such as go.mod are left bare.
  const std::string want = std::string("# Quorvel Watch Configuration\n"
                                       "# Auto-generated - review and customize\n"
                                       "\n"
                                       "# Project UUIDs\n"
                                       "project_uuid: ") +
                           kP + "\nnamespace_uuid: " + kN +
                           "\n"
                           "repository_uuid: \n"
                           "\n"
                           "# File patterns to watch\n"
                           "patterns:\n"
                           "  - \"**/*.go\"\n"
                           "  - \"**/*.proto\"\n"
                           "  - \"**/*.md\"\n"
                           "  - go.mod\n"
                           "  - go.sum\n"
                           "\n"
                           "# Patterns to exclude\n"
                           "exclude:\n"
                           "  - \"**/node_modules/**\"\n"
                           "  - \"**/vendor/**\"\n"
                           "  - \"**/.git/**\"\n"
                           "  - \"**/dist/**\"\n"
                           "  - \"**/build/**\"\n"
                           "  - \"**/*.min.js\"\n"
                           "  - \"**/*.generated.*\"\n"
                           "  - .quorvel/**\n"
                           "  - .agents/**\n"
                           "  - .claude/**\n"
                           "  - .gemini/**\n"
                           "  - .cursor/**\n"
                           "  - .cline/**\n"
                           "  - .clinerules/\n"
                           "  - .roo/**\n"
                           "  - .rivez/**\n"
                           "  - .kimi/**\n"
                           "  - .kimirc\n"
                           "  - .kiro/**\n"
                           "  - .windsurf/**\n"
                           "  - .factory/**\n"
                           "  - .continue/**\n"
                           "  - .augment/**\n"
                           "  - .amp/**\n"
                           "  - .devin/**\n"
                           "  - .goose/**\n"
                           "  - .goosehints\n"
                           "  - .opencode/**\n"
                           "  - .mcp.json\n"
                           "  - mcp.json\n"
                           "  - .vscode/mcp.json\n"
                           "  - .github/copilot-instructions.md\n"
                           "  - .github/skills/**\n"
                           "  - QUORVEL.md\n"
                           "  - AGENTS.md\n"
                           "  - CLAUDE.md\n"
                           "  - GEMINI.md\n"
                           "  - agent.toml\n"
                           "  - agents/explain.toml\n"
                           "  - agents/implement.toml\n"
                           "  - agents/fix.toml\n"
                           "  - agents/analyze.toml\n"
                           "  - agents/context.toml\n"
                           "  - agents/metrics.toml\n"
                           "  - agents/materialize.toml\n"
                           "  - agents/persona.toml\n"
                           "  - opencode.json\n"
                           "  - \"**/test-fixtures/**\"\n"
                           "\n"
                           "# Debounce duration for batching changes\n"
                           "debounce: 5s\n"
                           "\n"
                           "# Maximum files per sync batch\n"
                           "batch_size: 50\n";
  EXPECT_EQ(dir.read("watch.yaml"), want);
  // The file is written with mode 0644: the owner can write it, and everyone else can only read
  // it.
  EXPECT_EQ(dir.mode("watch.yaml"), 0644u);
}

// Each case looks for pieces of the output rather than comparing the whole text, so only the parts
// the settings can change are pinned down.
TEST(WatchSettings, CentralSettingsOverrides) {
  struct Case {
    const char* name;
    cliapp::WatchSettingsConfig settings;
    std::string patternsBlock, excludeTail, debounce, batch;
  };
  // The lists are left unset, so the language's patterns and excludes stay; the whitespace-only
  // debounce falls back to 5s.
  cliapp::WatchSettingsConfig empty;
  empty.Debounce = "  ";
  // Non-empty lists replace the language's lists entirely, the common excludes included, and the
  // debounce is trimmed from " 2s " to 2s.
  cliapp::WatchSettingsConfig full;
  full.Patterns = {"src/**", "*.py"};
  full.Exclude = {"tmp/**"};
  full.Debounce = " 2s ";
  full.BatchSize = 7;
  // A list that is given but holds only blank items is written as an empty flow list [] and is not
  // refilled from the language; the negative batch size falls back to 50.
  cliapp::WatchSettingsConfig blanks;
  blanks.Patterns = {" ", ""};
  blanks.Exclude = {""};
  blanks.BatchSize = -3;
  // In the first case the Python excludes end with the venv pattern followed by a blank line,
  // which shows where the language's extras sit in the list.
  const Case cases[] = {
      {"empty lists keep language ones", empty,
       "patterns:\n  - \"**/*.py\"\n  - \"**/*.md\"\n  - requirements*.txt\n  - pyproject.toml\n",
       "  - \"**/venv/**\"\n\n", "debounce: 5s\n", "batch_size: 50\n"},
      {"settings replace", full, "patterns:\n  - src/**\n  - \"*.py\"\n\n",
       "exclude:\n  - tmp/**\n\n", "debounce: 2s\n", "batch_size: 7\n"},
      {"blank items", blanks, "patterns:\n  []\n", "exclude:\n  []\n", "debounce: 5s\n",
       "batch_size: 50\n"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    // Python is used so that the fallback case can be told apart from the case where the settings
    // replace the lists.
    ASSERT_TRUE(cliapp::createWatchConfig(dir / "w.yaml", c.settings, kP, kN, "", lang("python")));
    const std::string text = dir.read("w.yaml");
    for (const auto& piece : {c.patternsBlock, c.excludeTail, c.debounce, c.batch})
      EXPECT_NE(text.find(piece), std::string::npos) << c.name << "\n" << piece << "\n" << text;
  }
}

// Both identifiers must parse as UUIDs. Every failure returns the same message and writes no file.
TEST(WatchSettings, InvalidIdentifiersWriteNothing) {
  testsupport::TempDir dir;
  // The pairs cover a malformed first value, an empty second value, and both values empty.
  for (auto [p, n] : {std::pair{"p", kN}, std::pair{kP, ""}, std::pair{"", ""}}) {
    auto r = cliapp::createWatchConfig(dir / "w.yaml", std::nullopt, p, n, "", lang("go"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "project_uuid and namespace_uuid must be UUIDs");
  }
  // None of the failed calls created the file, which is why this check comes before the successful
  // call below.
  EXPECT_FALSE(dir.exists("w.yaml"));
  // The other UUID spellings count.
  EXPECT_TRUE(cliapp::createWatchConfig(dir / "w.yaml", std::nullopt,
                                        "{11111111-1111-4111-8111-111111111111}",
                                        "22222222222242228222222222222222", "", lang("x")));
}

// An object under watch_settings gives settings. Null gives an empty optional inside a success. A
// 404 gives an error naming the status, and a non-object value gives an error.
TEST(WatchSettings, Fetch) {
  testsupport::FakeService svc;
  // The identifier travels as one path segment (the fake service sees it decoded).
  svc.on("GET", "/v1/repositories/r?x/watch-settings",
         Answer::json(R"({"watch_settings":{"patterns":["a"],"batch_size":9}})"));
  svc.on("GET", "/v1/repositories/none/watch-settings", Answer::json(R"({"watch_settings":null})"));
  svc.on("GET", "/v1/repositories/gone/watch-settings", Answer::of(404, "{}"));
  svc.on("GET", "/v1/repositories/bad/watch-settings", Answer::json(R"({"watch_settings":[1]})"));

  // The '?' has to be escaped in the path; unescaped, it would start a query string and the r?x
  // route would not match, which the empty query checked below confirms.
  auto got = cliapp::fetchRepositoryWatchSettings(svc.url(), "k", "r?x");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Patterns, (std::vector<std::string>{"a"}));
  EXPECT_EQ((*got)->BatchSize, 9);
  // The key travels in the X-API-Key header only.
  EXPECT_EQ(svc.requests().at(0).header("X-API-Key"), "k");
  EXPECT_EQ(svc.requests().at(0).query, "");

  auto none = cliapp::fetchRepositoryWatchSettings(svc.url(), "k", "none");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto gone = cliapp::fetchRepositoryWatchSettings(svc.url(), "k", "gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "status 404");
  EXPECT_FALSE(cliapp::fetchRepositoryWatchSettings(svc.url(), "k", "bad"));
}

TEST(WatchSettings, UpdateRepositoryUUID) {
  testsupport::TempHome home;
  // The watch file's location is derived from HOME, so HOME is pointed at the temporary home for
  // the length of the test.
  testsupport::ScopedEnv env("HOME", home.str());
  const std::string root = "/work/repo";
  // With no file at the root's path, the update fails with a read error and does not create the
  // file.
  auto missing = cliapp::updateRepositoryUUIDInWatchConfig(root, "r");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("failed to read watch.yaml: open "))
      << missing.error().message();

  // WatchPath maps the root to a file below HOME. The config is created there first so that the
  // update has a file to change.
  auto path = workspacecfg::WatchPath(home.path(), root);
  ASSERT_TRUE(cliapp::createWatchConfig(path, std::nullopt, kP, kN, "", lang("go")));
  const std::string before = home.read(path.lexically_relative(home.path()));
  const std::string id = "33333333-3333-4333-8333-333333333333";
  ASSERT_TRUE(cliapp::updateRepositoryUUIDInWatchConfig(root, id));
  const std::string after = home.read(path.lexically_relative(home.path()));
  std::string want = before;
  // 18 is the length of "repository_uuid: \n". Apart from that line, the file must come out
  // byte-identical.
  want.replace(want.find("repository_uuid: \n"), 18, "repository_uuid: " + id + "\n");
  EXPECT_EQ(after, want);

  // A value that is no plain scalar cannot add keys to the file.
  ASSERT_TRUE(cliapp::updateRepositoryUUIDInWatchConfig(root, "x\nbatch_size: 1"));
  // Parsing back shows the value with a newline was kept as one scalar: batch_size stays 50 and
  // does not become the 1 carried inside the value.
  auto parsed = workspacecfg::parseWatchYAML(home.read(path.lexically_relative(home.path())));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->RepositoryUUID, "x\nbatch_size: 1");
  EXPECT_EQ(parsed->BatchSize, 50);
}

TEST(WatchSettings, PatternsOfSeveralLanguagesAreUnited) {
  struct Case {
    std::vector<std::string> languages;
    std::vector<std::string> patterns;
    std::vector<std::string> extraExcludes;
  };
  const Case cases[] = {
      {{"rust", "c"},
       {"**/*.rs", "**/*.md", "Cargo.toml", "Cargo.lock", "**/*.c", "**/*.h", "**/*.cc", "**/*.cpp",
        "**/*.cxx", "**/*.hpp", "**/*.hh", "CMakeLists.txt", "meson.build", "Makefile"},
       {"**/target/**"}},
      {{"rust", "python"},
       {"**/*.rs", "**/*.md", "Cargo.toml", "Cargo.lock", "**/*.py", "requirements*.txt",
        "pyproject.toml"},
       {"**/target/**", "**/__pycache__/**", "**/.venv/**", "**/venv/**"}},
      // A language without a row of its own adds the generic patterns.
      {{"go", "java"},
       {"**/*.go", "**/*.proto", "**/*.md", "go.mod", "go.sum", "**/*.*"},
       {"**/test-fixtures/**"}},
      {{}, {"**/*.md", "**/*.*"}, {}},
  };
  for (const auto& c : cases) {
    auto got = cliapp::watchPatternsForLanguages(c.languages);
    EXPECT_EQ(got.patterns, c.patterns) << c.languages.size();
    EXPECT_EQ(got.extraExcludes, c.extraExcludes) << c.languages.size();
  }
}

// A C tree with a Cargo.toml (git's own repository) syncs its C sources.
TEST(WatchSettings, MixedCAndRustRepositorySyncsItsCSources) {
  // analyzeProject finds Rust from Cargo.toml and C from the Makefile and joins them as "rust, c".
  // createWatchConfig has to split that joined string so that both rows contribute.
  testsupport::TempDir repo;
  repo.write("Cargo.toml", "[package]\nname = \"x\"\n");
  repo.write("Makefile", "all:\n");
  auto analysis = cliapp::analyzeProject(repo.path());
  EXPECT_EQ(analysis.Language, "rust, c");
  auto path = repo / "watch.yaml";
  ASSERT_TRUE(cliapp::createWatchConfig(path, std::nullopt, kP, kN, "", analysis));
  // The file is read back with the real parser, so the checks hold for the YAML content and not
  // just the raw text.
  auto file = workspacecfg::parseWatchYAML(repo.read("watch.yaml"));
  ASSERT_TRUE(file);
  for (const char* p : {"**/*.rs", "**/*.c", "**/*.h", "Makefile"})
    EXPECT_NE(std::find(file->Patterns.begin(), file->Patterns.end(), p), file->Patterns.end())
        << p;
  EXPECT_NE(std::find(file->Exclude.begin(), file->Exclude.end(), "**/target/**"),
            file->Exclude.end());
}

} // namespace
