// `skills materialize` never writes into the home folder: its agents' folders there are the
// user's own settings, as `init` keeps them.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/cli_runner.h"
#include "support/fake_service.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;

std::set<std::string> treeOf(const fs::path& dir) {
  std::set<std::string> paths;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    paths.insert(fs::relative(e.path(), dir).generic_string());
  return paths;
}

TEST(SkillsHomeE2E, MaterializeRefusesTheHomeFolderAndWritesAPlainFolder) {
  testsupport::TempHome home;
  home.writeQuorvel("api_key", "k\n");
  testsupport::FakeService svc;
  svc.on("GET", "/v1/skills", testsupport::Answer::json(R"({"skills":[]})"));
  const auto before = treeOf(home.path());

  testsupport::CliRunner cli(home);
  cli.service(svc).cwd(home.path());
  auto r = cli.run({"skills", "materialize"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  const std::string real = fs::canonical(home.path()).string();
  EXPECT_TRUE(r.err.starts_with("Error: quorvel skills materialize would set up " + real +
                                ", which is your home folder; run quorvel skills materialize in "
                                "a project folder\n"))
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(svc.requestCount(), 0u);
  EXPECT_EQ(treeOf(home.path()), before);

  // A plain folder below the home folder (no git work tree) is set up as before.
  const fs::path notes = home.mkdir("notes");
  r = cli.cwd(notes).run({"skills", "materialize", "--targets", "claude"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "✓ Skills materialized: 10 file(s) written\n");
  EXPECT_TRUE(fs::exists(notes / ".claude/skills/quorvel-fix/SKILL.md"));
  EXPECT_FALSE(fs::exists(home.path() / ".claude"));
}

} // namespace
