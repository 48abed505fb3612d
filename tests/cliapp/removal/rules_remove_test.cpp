#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/text.h"
#include "cliapp/removal/rules_remove.h"
#include "namespacefiles/blocks.h"
#include "namespacefiles/rule_files.h"
#include "support/cli_runner.h"
#include "support/fake_service.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace namespacefiles;
using testsupport::Answer;

namespace {

const materializationTarget& targetAt(std::string_view path) {
  for (const auto& t : materializationTargets()) {
    if (t.Path == path)
      return t;
  }
  throw std::runtime_error("no target " + std::string(path));
}

struct Outcome {
  bool ok = false;
  std::string out, error;
};

Outcome rulesRemove(const fs::path& dir) {
  std::ostringstream out;
  auto r = cliapp::runRulesRemoveIn(out, dir);
  return {r.has_value(), out.str(), r ? "" : r.error().message()};
}

} // namespace

TEST(RulesRemove, NoRuleFilesPrintsZero) {
  testsupport::TempDir repo;
  const auto r = rulesRemove(repo.path());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out, "Removing materialized effective rules...\nDone: 0 file(s) changed.\n");
}

TEST(RulesRemove, DeletesLeftoverFilesRewritesOthersAndPrunesEmptyFolders) {
  testsupport::TempDir repo;
  const std::string rules = buildRulesBlock("- rule");
  repo.write(".cursor/rules/quorvel.mdc", "\n" + rules); // nothing but the block
  repo.write("GEMINI.md", RenderGeminiRules("- rule"));  // header only, no bootstrap
  repo.write("CLAUDE.md", "My notes\n\n" + rules);
  ASSERT_TRUE(MaterializeToFile(repo / ".windsurf/rules/quorvel.md", "- rule", "", false,
                                targetAt(".windsurf/rules/quorvel.md"))
                  .value());
  repo.write(".github/workflows/ci.yml", "on: push\n");
  repo.write(".github/copilot-instructions.md", "no block here\n");

  const auto r = rulesRemove(repo.path());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.out, "Removing materialized effective rules...\nDone: 4 file(s) changed.\n");
  EXPECT_FALSE(repo.exists(".cursor"));
  EXPECT_FALSE(repo.exists("GEMINI.md"));
  EXPECT_EQ(repo.read("CLAUDE.md"), "My notes\n");
  // A materialised file loses its bootstrap block too: nothing generated is left behind.
  EXPECT_FALSE(repo.exists(".windsurf"));
  EXPECT_EQ(repo.read(".github/copilot-instructions.md"), "no block here\n");
  EXPECT_TRUE(repo.exists(".github/workflows/ci.yml"));
}

// A rule file an earlier version wrote holds the old maintained-by line: with its rules
// block gone, nothing of the user's is left, so it is deleted like a current one.
TEST(RulesRemove, FilesWithTheEarlierHeaderAreDeletedToo) {
  testsupport::TempDir repo;
  const std::string rules = buildRulesBlock("- rule");
  repo.write(".clinerules/quorvel.md",
             "# Quorvel Cline Rule\n\nThis rule is maintained by Quorvel. Edit via `quorvel "
             "rules materialize`.\n\n" +
                 rules);
  repo.write("GEMINI.md", "# GEMINI.md\n\nThese instructions are maintained by Quorvel. Edit "
                          "via `quorvel rules materialize`.\n\nMy own note.\n\n" +
                              rules);
  const auto r = rulesRemove(repo.path());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.out, "Removing materialized effective rules...\nDone: 2 file(s) changed.\n");
  EXPECT_FALSE(repo.exists(".clinerules"));
  EXPECT_NE(repo.read("GEMINI.md").find("My own note."), std::string::npos);
}

TEST(RulesRemove, NeverPrunesTheWorkingFolder) {
  testsupport::TempDir repo;
  repo.write("sub/.clinerules/quorvel.md", buildRulesBlock("x"));
  const auto r = rulesRemove(repo / "sub");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.out, "Removing materialized effective rules...\nDone: 1 file(s) changed.\n");
  EXPECT_FALSE(repo.exists("sub/.clinerules"));
  EXPECT_TRUE(fs::is_directory(repo / "sub"));
}

TEST(RulesRemove, FirstFailureStopsAndEarlierChangesStay) {
  testsupport::TempDir repo;
  repo.write(".claude/rules/quorvel.md", buildRulesBlock("x"));  // target 1
  repo.mkdir("GEMINI.md");                                       // target 5
  repo.write(".kiro/steering/quorvel.md", buildRulesBlock("x")); // target 6
  const auto r = rulesRemove(repo.path());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.out, "Removing materialized effective rules...\n");
  EXPECT_FALSE(repo.exists(".claude"));
  EXPECT_TRUE(repo.exists(".kiro/steering/quorvel.md"));
}

TEST(RulesRemove, LinksOutOfTheRepositoryAreLeftAloneAndTheOtherFilesCleaned) {
  // A cloned repository ships a linked rules folder: it is left with a warning, while the
  // other agents' files (before and after it in the table) lose their rules block.
  struct Case {
    std::string name, link, target, warned;
  };
  testsupport::TempDir outside;
  outside.write("rules/quorvel.mdc", buildRulesBlock("x"));
  outside.write("GEMINI.md", buildRulesBlock("x"));
  const std::vector<Case> cases = {
      {"a folder leading outside", ".cursor", outside.str(), ".cursor"},
      {"a file leading outside", "GEMINI.md", (outside / "GEMINI.md").string(), "GEMINI.md"},
      {"a folder leading into .git", ".cursor", ".git", ".cursor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir repo;
    repo.initGit();
    repo.write(".git/rules/quorvel.mdc", buildRulesBlock("x"));
    repo.write(".claude/rules/quorvel.md", "# mine\n" + buildRulesBlock("x"));
    repo.write(".kiro/steering/quorvel.md", buildRulesBlock("x"));
    fs::create_symlink(c.target, repo / c.link);
    const auto r = rulesRemove(repo.path());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.out, "Removing materialized effective rules...\n"
                     "  Warning: " +
                         c.warned +
                         " is a symbolic link that leads outside the repository; left "
                         "unchanged\n"
                         "Done: 2 file(s) changed.\n");
    EXPECT_EQ(repo.read(".claude/rules/quorvel.md"),
              RemoveRulesBlock("# mine\n" + buildRulesBlock("x")));
    EXPECT_FALSE(repo.exists(".kiro"));
    EXPECT_TRUE(fs::is_symlink(repo / c.link));
    EXPECT_EQ(repo.read(".git/rules/quorvel.mdc"), buildRulesBlock("x"));
  }
  EXPECT_EQ(outside.read("rules/quorvel.mdc"), buildRulesBlock("x"));
  EXPECT_EQ(outside.read("GEMINI.md"), buildRulesBlock("x"));
}

TEST(RulesRemove, ThroughTheProgramALinkOutsideStillEndsWithStatusZero) {
  testsupport::TempHome home;
  testsupport::TempDir outside;
  outside.write("rules/quorvel.mdc", buildRulesBlock("x"));
  testsupport::TempDir repo;
  repo.write("CLAUDE.md", buildRulesBlock("x"));
  fs::create_symlink(outside.path(), repo / ".cursor");
  const auto r = testsupport::CliRunner(home).cwd(repo.path()).run({"rules", "remove"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("  Warning: .cursor is a symbolic link that leads outside the repository; "
                       "left unchanged\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(repo.exists("CLAUDE.md"));
  EXPECT_EQ(outside.read("rules/quorvel.mdc"), buildRulesBlock("x"));
}

TEST(RulesRemove, BootstrapHeaderOnly) {
  EXPECT_EQ(cliapp::bootstrapHeaderOnly(targetAt(".cursor/rules/quorvel.mdc")),
            "---\ndescription: Quorvel managed namespace rules\nalwaysApply: true\n---\n\n"
            "# Quorvel Cursor Rule\n\n"
            "This rule is maintained by Quorvel: the rules come from the service; `quorvel rules "
            "remove` takes them out.");
  EXPECT_EQ(cliapp::bootstrapHeaderOnly(targetAt("CLAUDE.md")), "");
  EXPECT_EQ(cliapp::bootstrapHeaderOnly(targetAt("AGENTS.md")), "");
  EXPECT_EQ(cliapp::bootstrapHeaderOnly({"X", "GEMINI.md", true}),
            "# GEMINI.md\n\nThese instructions are maintained by Quorvel: the rules come from the "
            "service; `quorvel rules remove` takes them out.");
  // The path is compared as the table spells it.
  EXPECT_EQ(cliapp::bootstrapHeaderOnly({"X", ".github\\copilot-instructions.md", true}), "");
  EXPECT_EQ(cliapp::bootstrapHeaderOnly({"X", "docs/GEMINI.md", true}), "");
}

TEST(FetchEffectiveRuleset, SendsSortedQueryAndKeyAndNormalises) {
  testsupport::FakeService svc;
  svc.on("GET", "/v1/rules/effective",
         Answer::json(R"({"organization_id":"o","layers":[{"scope":"org","rules_markdown":"b"},)"
                      R"({"scope":"user","rules_markdown":"a"}]})"));
  auto doc = cliapp::fetchEffectiveRuleset(" " + svc.url() + "// ", " key ", " p 1 ", "n&1", "r1");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_TRUE(base::contains(*doc, "\"merged_markdown\": \"## User rules\\n\\na\\n\\n"
                                   "## Organization rules\\n\\nb\"\n}"));
  const auto reqs = svc.requestsTo("GET", "/v1/rules/effective");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "namespace_uuid=n%261&project_uuid=p+1&repository_uuid=r1");
  EXPECT_EQ(reqs[0].header("X-API-Key"), "key");
}

TEST(FetchEffectiveRuleset, BlankValuesGiveTheBarePathAndNoKey) {
  testsupport::FakeService svc;
  svc.on("GET", "/v1/rules/effective", Answer::json("{}"));
  auto doc = cliapp::fetchEffectiveRuleset(svc.url(), "  ", " ", "", "\t");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  const auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/rules/effective");
  EXPECT_EQ(reqs[0].query, "");
  EXPECT_FALSE(reqs[0].hasHeader("X-API-Key"));
}

TEST(FetchEffectiveRuleset, NonOkStatusAndBadBodyAreErrors) {
  testsupport::FakeService svc;
  svc.on("GET", "/v1/rules/effective",
         {Answer::json(R"({"error":"nope"})", 404), Answer::json("not json")});
  auto notFound = cliapp::fetchEffectiveRuleset(svc.url(), "k", "p", "n", "r");
  ASSERT_FALSE(notFound.has_value());
  EXPECT_EQ(notFound.error().message(), "status 404");
  EXPECT_FALSE(cliapp::fetchEffectiveRuleset(svc.url(), "k", "p", "n", "r").has_value());
}

TEST(RulesRemove, EndToEndThroughTheBinary) {
  testsupport::TempHome home;
  testsupport::TempDir repo;
  repo.write(".clinerules/quorvel.md", buildRulesBlock("- rule"));
  repo.write("CLAUDE.md", "Keep me\n\n" + buildRulesBlock("- rule"));
  auto r = testsupport::CliRunner(home).cwd(repo.path()).run({"rules", "remove"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Removing materialized effective rules...\nDone: 2 file(s) changed.\n");
  EXPECT_FALSE(repo.exists(".clinerules"));
  EXPECT_EQ(repo.read("CLAUDE.md"), "Keep me\n");
  EXPECT_TRUE(fs::is_directory(repo.path()));
}
