/*
 * Exercises MaterializeEffectiveRules, which writes rule text and an optional persona into each
 * file named by materializationTargets under a repository root. A helper captures the returned
 * counts and the error stream. The tests pin the exact bytes each target gets and which parts of
 * an existing file survive. They also cover how blank input strips managed blocks, how symbolic
 * links and folders standing in for targets are handled, and that concurrent runs on one root
 * write each file once. The renderer tests check the target table row by row against
 * bootstrapFileContent.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "base/text.h"
#include "namespacefiles/blocks.h"
#include "namespacefiles/rule_files.h"
#include "support/temp_home.h"

using namespace namespacefiles;
namespace fs = std::filesystem;

namespace {

const std::string BN = bootstrapBlockText();
// B is BN without its last character, the final newline, so expected texts can join it with
// explicit separators such as "\n\n".
const std::string B = BN.substr(0, BN.size() - 1);
const std::string kRules = "- Use tabs.\n- Write tests.";

// Pairs a run's counts with everything it wrote to the error stream, so a test can check both.
struct Outcome {
  MaterializeCounts counts;
  std::string errors;
};

// Runs one materialisation into a fresh string stream; the fourth argument is always false here
// and no stop callback is passed.
Outcome materialize(const fs::path& root, std::string_view rules, std::string_view persona = "") {
  std::ostringstream err;
  Outcome r;
  r.counts = MaterializeEffectiveRules(root, rules, persona, false, err);
  r.errors = err.str();
  return r;
}

// Finds a target by its exact path; a mistyped path throws instead of returning some other target,
// so the test fails loudly.
const materializationTarget& targetAt(std::string_view path) {
  for (const auto& t : materializationTargets()) {
    if (t.Path == path)
      return t;
  }
  throw std::runtime_error("no target " + std::string(path));
}

} // namespace

TEST(Materialize, FirstRunCreatesThirteenFilesAndSecondChangesNothing) {
  testsupport::TempDir repo;
  auto first = materialize(repo.path(), kRules);
  EXPECT_EQ(first.errors, "");
  // There are 14 targets; all except AGENTS.md are created when missing, giving 13 written, and
  // the absent AGENTS.md counts as unchanged.
  EXPECT_EQ(first.counts.written, 13);
  EXPECT_EQ(first.counts.unchanged, 1); // the missing AGENTS.md

  // The paths follow the table order with AGENTS.md last, so every path but the last must now
  // exist.
  const auto paths = MaterializationTargetPaths(repo.path());
  ASSERT_EQ(paths.size(), 14u);
  for (size_t i = 0; i + 1 < paths.size(); ++i)
    EXPECT_TRUE(fs::exists(paths[i])) << paths[i];
  EXPECT_EQ(paths.back(), repo.path() / "AGENTS.md");
  EXPECT_FALSE(repo.exists("AGENTS.md"));
  // New files are expected at mode 0644 and the folders made for them at 0755.
  EXPECT_EQ(repo.mode("GEMINI.md"), 0644u);
  EXPECT_EQ(repo.mode(".cursor/rules"), 0755u);

  // Same input again: every file already holds what would be written, so all 14 count unchanged.
  auto second = materialize(repo.path(), kRules);
  EXPECT_EQ(second.errors, "");
  EXPECT_EQ(second.counts.written, 0);
  EXPECT_EQ(second.counts.unchanged, 14);
}

TEST(Materialize, NewCursorRuleHasFrontMatterBootstrapHeaderAndRules) {
  testsupport::TempDir repo;
  // The rules carry leading spaces and trailing blank lines; the expected text shows them trimmed
  // inside the rules block, after front matter, the bootstrap block, the header and the
  // maintained-by line.
  materialize(repo.path(), "  " + kRules + "\n\n");
  std::string want = "---\n"
                     "description: Quorvel managed namespace rules\n"
                     "alwaysApply: true\n"
                     "---\n"
                     "\n" +
                     B +
                     "\n"
                     "\n"
                     "# Quorvel Cursor Rule\n"
                     "\n"
                     "This rule is maintained by Quorvel: the rules come from the service; "
                     "`quorvel rules remove` takes them out.\n"
                     "\n"
                     "<!-- quorvel:rules:v1 start -->\n"
                     "- Use tabs.\n"
                     "- Write tests.\n"
                     "<!-- quorvel:rules:v1 end -->\n";
  EXPECT_EQ(repo.read(".cursor/rules/quorvel.mdc"), want);
}

TEST(Materialize, NewClaudeMdHasNoHeader) {
  testsupport::TempDir repo;
  materialize(repo.path(), kRules);
  // A target with no renderer gets only the bootstrap block, a blank line and the rules block;
  // with a persona, its block sits between them, followed by a single newline.
  EXPECT_EQ(repo.read("CLAUDE.md"), B + "\n\n" + buildRulesBlock(kRules));

  testsupport::TempDir withPersona;
  materialize(withPersona.path(), kRules, "Be terse.");
  EXPECT_EQ(withPersona.read("CLAUDE.md"),
            B + "\n\n" + buildPersonaBlock("Be terse.") + "\n" + buildRulesBlock(kRules));
}

TEST(Materialize, PersonaIsWrittenTheSameBySecondSession) {
  testsupport::TempDir repo;
  const std::string persona = "Be terse.";
  materialize(repo.path(), kRules, persona);
  const std::string fm = "---\ntrigger: always_on\n---\n\n";
  // The rendered text starts with fm, so cutting fm.size() bytes leaves the header, the
  // maintained-by line and the rules block.
  const std::string header = RenderWindsurfRules(kRules).substr(fm.size());
  // A new file: two empty lines after the persona block.
  EXPECT_EQ(repo.read(".windsurf/rules/quorvel.md"),
            fm + B + "\n\n" + buildPersonaBlock(persona) + "\n\n" + header);

  // The next session writes the same bytes: a committed file stays as committed.
  auto second = materialize(repo.path(), kRules, persona);
  // Nothing is rewritten, so updating an existing file places the persona exactly as creating it
  // did.
  EXPECT_EQ(second.counts.written, 0);
  EXPECT_EQ(second.counts.unchanged, 14);
  EXPECT_EQ(repo.read(".windsurf/rules/quorvel.md"),
            fm + B + "\n\n" + buildPersonaBlock(persona) + "\n\n" + header);
}

TEST(Materialize, UserTextOutsideTheBlocksSurvives) {
  testsupport::TempDir repo;
  // A user's own file gets the bootstrap block on top and the managed blocks appended; the second
  // run swaps the rules and adds a persona.
  repo.write("GEMINI.md", "# My notes\n\nKeep answers short.\n");
  materialize(repo.path(), "old rule");
  materialize(repo.path(), "new rule", "persona");
  // A new persona block goes to the very top of a file without front matter.
  const std::string persona = buildPersonaBlock("persona");
  // Expected order: the persona block minus its last newline, a blank line, the bootstrap block,
  // the user's text, then a rules block holding only "new rule".
  EXPECT_EQ(repo.read("GEMINI.md"), persona.substr(0, persona.size() - 1) + "\n\n" + B +
                                        "\n\n# My notes\n\nKeep answers short.\n\n" +
                                        buildRulesBlock("new rule"));
}

// A rule file written by an earlier version named a command that does not exist; the next
// materialisation gives it the current line and leaves the rest as it is.
TEST(Materialize, AnEarlierMaintainedByLineIsReplaced) {
  testsupport::TempDir repo;
  materialize(repo.path(), kRules);
  const std::string current = repo.read(".kiro/steering/quorvel.md");
  const std::string oldLine =
      "This steering file is maintained by Quorvel. Edit via `quorvel rules materialize`.";
  const std::string newLine = "This steering file is maintained by Quorvel: the rules come from "
                              "the service; `quorvel rules remove` takes them out.";
  ASSERT_NE(current.find(newLine), std::string::npos);
  // Both files are given the older wording: the steering file by swapping its current line back,
  // and .goosehints written by hand with a user hint after it.
  repo.write(".kiro/steering/quorvel.md", base::replaceAll(current, newLine, oldLine));
  repo.write(".goosehints", "# Quorvel goose hints\n\nThese instructions are maintained by "
                            "Quorvel. Edit via `quorvel rules materialize`.\n\nMy hint.\n");

  auto again = materialize(repo.path(), kRules);
  // Only these two files differ from what would be written; the steering file returns byte for
  // byte to its first-run text, and the user's hint in .goosehints stays.
  EXPECT_EQ(again.counts.written, 2);
  EXPECT_EQ(repo.read(".kiro/steering/quorvel.md"), current);
  const std::string goose = repo.read(".goosehints");
  EXPECT_NE(goose.find("# Quorvel goose hints\n\nThese instructions are maintained by Quorvel: "
                       "the rules come from the service; `quorvel rules remove` takes them "
                       "out.\n\nMy hint.\n"),
            std::string::npos)
      << goose;
  EXPECT_EQ(goose.find("rules materialize"), std::string::npos);
  EXPECT_EQ(upgradeMaintainedByLine("no such line\n"), "no such line\n");
}

TEST(Materialize, AgentsMdGetsOnlyTheBootstrapBlock) {
  testsupport::TempDir repo;
  // This AGENTS.md holds a persona block and a rules block. The run removes both, puts the
  // bootstrap block on top and keeps only "intro", followed by a single newline.
  repo.write("AGENTS.md", "intro\n\n" + buildPersonaBlock("p") + "\n" + buildRulesBlock("r"));
  materialize(repo.path(), kRules, "persona");
  EXPECT_EQ(repo.read("AGENTS.md"), B + "\n\nintro\n");

  // The AGENTS.md that init writes is rewritten once with a second final newline.
  testsupport::TempDir fresh;
  fresh.write("AGENTS.md", BN);
  // Thirteen files are created, and the existing AGENTS.md is rewritten because it ends in one
  // newline instead of two, making 14; a further run writes nothing.
  EXPECT_EQ(materialize(fresh.path(), kRules).counts.written, 14);
  EXPECT_EQ(fresh.read("AGENTS.md"), B + "\n\n");
  EXPECT_EQ(materialize(fresh.path(), kRules).counts.written, 0);
}

TEST(Materialize, BlankRulesAndPersonaCleanExistingFilesAndCreateNone) {
  testsupport::TempDir repo;
  materialize(repo.path(), kRules, "persona");
  // With .kimi deleted, 12 of the first run's files remain.
  repo.remove(".kimi");
  // One space of rules and one newline of persona count as blank. The 12 remaining files lose
  // their managed blocks, and neither the deleted .kimi file nor the missing AGENTS.md is created.
  auto clean = materialize(repo.path(), " ", "\n");
  EXPECT_EQ(clean.errors, "");
  EXPECT_EQ(clean.counts.written, 12);
  EXPECT_FALSE(repo.exists(".kimi"));
  const std::string gemini = repo.read("GEMINI.md");
  // The bootstrap block and the rendered header stay; only the rules and persona markers go.
  EXPECT_TRUE(HasBootstrapBlock(gemini));
  EXPECT_TRUE(base::contains(gemini, "# GEMINI.md"));
  EXPECT_FALSE(base::contains(gemini, "quorvel:rules"));
  EXPECT_FALSE(base::contains(gemini, "quorvel:persona"));

  testsupport::TempDir empty;
  // Blank input on an empty root creates no file or folder, and all 14 targets count unchanged.
  auto none = materialize(empty.path(), "", "");
  EXPECT_EQ(none.counts.written, 0);
  EXPECT_EQ(none.counts.unchanged, 14);
  EXPECT_TRUE(fs::is_empty(empty.path()));
}

TEST(Materialize, FolderInPlaceOfTargetIsReportedAndOthersAreWritten) {
  testsupport::TempDir repo;
  // A folder named GEMINI.md makes reading that target fail; the run reports it and goes on with
  // the others.
  repo.mkdir("GEMINI.md");
  auto run = materialize(repo.path(), kRules);
  const std::string prefix =
      "[quorvel] materialize error for Gemini CLI (GEMINI.md): could not read " +
      (repo.path() / "GEMINI.md").string() + ": ";
  EXPECT_TRUE(base::hasPrefix(run.errors, prefix)) << run.errors;
  // One error line ending in a newline splits into two pieces, the second one empty.
  EXPECT_EQ(base::split(run.errors, "\n").size(), 2u); // one line
  // 12 written plus the missing AGENTS.md as unchanged makes 13 of 14, so the failed target counts
  // in neither.
  EXPECT_EQ(run.counts.written, 12);
  EXPECT_EQ(run.counts.unchanged, 1);
  EXPECT_TRUE(repo.exists("CLAUDE.md"));
  EXPECT_TRUE(repo.exists(".kimi/rules/quorvel.md"));
}

TEST(Materialize, LinksThatDoNotLeadToARegularFileOfTheRepositoryAreLeftAlone) {
  testsupport::TempDir outside;
  outside.write("secret.md", "outside file\n");
  outside.mkdir("dir");
  // The exact line a link left alone produces: indented and ending in a newline.
  auto warning = [](const std::string& name) {
    return "  Warning: " + name +
           " is a symbolic link that does not lead to a regular file of the repository; left "
           "unchanged\n";
  };

  // In most cases the link is the target file itself and is skipped with a warning. In the refused
  // case a folder on the target's path leads out of the root, and that target gets an error line
  // instead.
  struct LinkCase {
    std::string name, linkAt, pointsTo;
    std::string errors; // exact, or the start of an error line when `refused`
    bool refused = false;
  };
  const std::vector<LinkCase> cases = {
      {"rule file leading outside", ".cursor/rules/quorvel.mdc", (outside / "secret.md").string(),
       warning(".cursor/rules/quorvel.mdc")},
      {"relative link leading outside", "CLAUDE.md",
       "../" + outside.path().filename().string() + "/secret.md", warning("CLAUDE.md")},
      {"into .git", "CLAUDE.md", ".git/config", warning("CLAUDE.md")},
      {"dangling", "GEMINI.md", "missing.md", warning("GEMINI.md")},
      {"to a folder", "GEMINI.md", "docs", warning("GEMINI.md")},
      {"to a named pipe", "GEMINI.md", "pipe", warning("GEMINI.md")},
      {"agent folder leading outside", ".cursor", (outside / "dir").string(),
       "[quorvel] materialize error for Cursor (.cursor/rules/quorvel.mdc): ", true},
  };
  const std::string gitConfig = "[core]\n\tbare = false\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir repo;
    // Each case gets a .git folder, an empty docs folder and a named pipe, so links can point into
    // .git, at a folder or at a pipe.
    repo.write(".git/config", gitConfig);
    repo.mkdir("docs");
    ASSERT_EQ(::mkfifo((repo / "pipe").c_str(), 0644), 0);
    fs::create_directories((repo / c.linkAt).parent_path());
    // The link stores pointsTo as given; a relative one resolves from the link's own folder.
    fs::create_symlink(c.pointsTo, repo / c.linkAt);
    auto run = materialize(repo.path(), kRules);
    if (c.refused) {
      EXPECT_TRUE(base::hasPrefix(run.errors, c.errors)) << run.errors;
      EXPECT_TRUE(base::contains(run.errors, "leads outside")) << run.errors;
    } else {
      EXPECT_EQ(run.errors, c.errors);
      // A link left alone counts as unchanged, beside the missing AGENTS.md.
      EXPECT_EQ(run.counts.unchanged, 2); // the link and the missing AGENTS.md
    }
    EXPECT_EQ(run.counts.written, 12);
    // The link stays a link, and nothing it points at is written, created or filled.
    EXPECT_TRUE(fs::is_symlink(repo / c.linkAt));
    EXPECT_EQ(repo.read(".git/config"), gitConfig);
    EXPECT_FALSE(repo.exists("missing.md"));
    EXPECT_TRUE(fs::is_empty(repo / "docs"));
  }
  EXPECT_EQ(outside.read("secret.md"), "outside file\n");
  EXPECT_TRUE(fs::is_empty(outside / "dir"));
}

TEST(Materialize, SymbolicLinkInsideTheRootIsWrittenThrough) {
  testsupport::TempDir repo;
  repo.write("docs/claude.md", "shared notes\n");
  // A link that resolves to a regular file inside the root is followed: the linked file gets the
  // bootstrap block and the rules.
  fs::create_symlink("docs/claude.md", repo / "CLAUDE.md");
  auto run = materialize(repo.path(), kRules);
  EXPECT_EQ(run.errors, "");
  EXPECT_TRUE(fs::is_symlink(repo / "CLAUDE.md"));
  EXPECT_EQ(repo.read("docs/claude.md"), B + "\n\nshared notes\n\n" + buildRulesBlock(kRules));
}

TEST(Materialize, ConcurrentRunsOverOneRootDoNotOverlap) {
  testsupport::TempDir repo;
  constexpr int kRuns = 6;
  std::vector<Outcome> runs(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    // Each thread writes only its own slot, and runs is sized up front so no element moves while
    // threads write.
    threads.emplace_back([&, i] { runs[i] = materialize(repo.path(), kRules); });
  }
  for (auto& t : threads)
    t.join();
  // A total above 13 would mean some file was written by two runs.
  int written = 0;
  for (const auto& r : runs) {
    EXPECT_EQ(r.errors, "");
    written += r.counts.written;
  }
  // Exactly one run found the files missing; every later one saw them complete.
  EXPECT_EQ(written, 13);
}

TEST(Renderers, BootstrapFileContentByPath) {
  // Content is chosen by path: front matter, header, maintained-by line and rules block, each
  // separated by a blank line; empty rules still give an empty rules block.
  EXPECT_EQ(bootstrapFileContent(targetAt(".windsurf/rules/quorvel.md"), "r"),
            "---\ntrigger: always_on\n---\n\n# Quorvel Windsurf Rule\n\nThis rule is maintained by "
            "Quorvel: the rules come from the service; `quorvel rules remove` takes them out.\n\n" +
                buildRulesBlock("r"));
  EXPECT_EQ(bootstrapFileContent(targetAt(".kiro/steering/quorvel.md"), ""),
            "---\ninclusion: always\n---\n\n# Quorvel Kiro Steering\n\nThis steering file is "
            "maintained by Quorvel: the rules come from the service; `quorvel rules remove` takes "
            "them out.\n\n" +
                buildRulesBlock(""));
  // A target without a renderer gets empty content, whether it is in the table or not.
  EXPECT_EQ(bootstrapFileContent(targetAt("CLAUDE.md"), "r"), "");
  EXPECT_EQ(bootstrapFileContent(targetAt("AGENTS.md"), "r"), "");
  EXPECT_EQ(bootstrapFileContent({"X", "other.md", true}, "r"), "");
  // A backslash-separated path renders as the same target as its forward-slash form.
  EXPECT_EQ(bootstrapFileContent({"X", ".github\\copilot-instructions.md", true}, "r"),
            RenderCopilotInstructions("r"));
  // Only a top-level AGENTS.md is bootstrap-only; one in a subfolder is not.
  EXPECT_TRUE(targetIsBootstrapOnly({"X", "AGENTS.md", false}));
  EXPECT_FALSE(targetIsBootstrapOnly({"X", "docs/AGENTS.md", false}));
}

TEST(Renderers, TargetTableAndEveryRendererLine) {
  const std::string rule = "This rule is maintained by Quorvel: the rules come from the service; "
                           "`quorvel rules remove` takes them out.";
  const std::string instructions = "These instructions are maintained by Quorvel: the rules come "
                                   "from the service; `quorvel rules remove` takes them out.";
  struct Row {
    std::string name, path;
    bool create;
    std::string frontMatter, header, maintainedBy; // header empty: no renderer
  };
  const std::vector<Row> rows = {
      {"Claude Code", ".claude/rules/quorvel.md", true, "", "# Quorvel Claude Rule", rule},
      {"Cline", ".clinerules/quorvel.md", true, "", "# Quorvel Cline Rule", rule},
      {"Cursor", ".cursor/rules/quorvel.mdc", true,
       "description: Quorvel managed namespace rules\nalwaysApply: true\n", "# Quorvel Cursor Rule",
       rule},
      {"Windsurf", ".windsurf/rules/quorvel.md", true, "trigger: always_on\n",
       "# Quorvel Windsurf Rule", rule},
      {"Gemini CLI", "GEMINI.md", true, "", "# GEMINI.md", instructions},
      {"Kiro", ".kiro/steering/quorvel.md", true, "inclusion: always\n", "# Quorvel Kiro Steering",
       "This steering file is maintained by Quorvel: the rules come from the service; `quorvel "
       "rules remove` takes them out."},
      {"Augment", "CLAUDE.md", true, "", "", ""},
      {"Continue", ".continue/rules/quorvel.md", true, "", "# Continue Rules", instructions},
      {"goose", ".goosehints", true, "", "# Quorvel goose hints", instructions},
      {"Roo Code", ".roo/rules/quorvel.md", true, "", "# Quorvel Roo Rule", rule},
      {"Amp", ".agents/checks/quorvel.md", true, "", "# Quorvel Amp Check",
       "This check is maintained by Quorvel: the rules come from the service; `quorvel rules "
       "remove` takes them out."},
      {"GitHub Copilot", ".github/copilot-instructions.md", true, "", "# Copilot Instructions",
       instructions},
      {"Kimi", ".kimi/rules/quorvel.md", true, "", "# Kimi Rules", instructions},
      {"Agents / OpenCode", "AGENTS.md", false, "", "", ""},
  };
  const auto targets = materializationTargets();
  // Index i pairs each row with the target at the same place, so the table must hold exactly these
  // rows in this order.
  ASSERT_EQ(targets.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    EXPECT_EQ(targets[i].Name, row.name) << i;
    EXPECT_EQ(targets[i].Path, row.path) << i;
    EXPECT_EQ(targets[i].CreateIfMissing, row.create) << row.path;
    std::string want;
    if (!row.header.empty()) {
      if (!row.frontMatter.empty())
        want = "---\n" + row.frontMatter + "---\n\n";
      // The expected text is rebuilt from the row. Optional front matter goes between --- lines,
      // then the header, the maintained-by line and buildRulesBlock of the same input, so trimming
      // cannot make the two sides differ.
      want += row.header + "\n\n" + row.maintainedBy + "\n\n" + buildRulesBlock("  r\n");
    }
    EXPECT_EQ(bootstrapFileContent(targets[i], "  r\n"), want) << row.path;
  }
}

// A removal that starts while a session writes the rule files stops the rest: the session asks
// before each file.
TEST(RuleFilesHeld, ARemovalUnderWayStopsTheNextFile) {
  testsupport::TempDir root;
  int asked = 0;
  std::ostringstream errors;
  const auto counts = namespacefiles::MaterializeEffectiveRules(
      root.path(), "- Keep functions small.", "", false, errors, [&] { return ++asked > 1; });
  // One file was written before the second ask stopped the run, and only that one regular file
  // exists under the root.
  EXPECT_EQ(counts.written, 1);
  EXPECT_EQ(asked, 2);
  int files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root.path()))
    files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);
}
