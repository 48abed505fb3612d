// The rule files a session start writes, when an earlier version wrote them first.
#include "tools_e2e.h"

namespace mcpservertest {
namespace {

// The old maintained-by line named a command that does not exist; the session's
// materialisation replaces it and keeps the user's text.
TEST_F(ToolsE2E, SessionStartGivesAnEarlierRuleFileTheCurrentMaintainedByLine) {
  svc.on("GET", "/v1/rules/effective",
         Answer::json(R"({"organization_id":"o","merged_markdown":"Be kind."})"));
  svc.on("POST", "/v1/knowledge/sync", Answer::json(R"({"results":[]})"));
  repo.write(".clinerules/quorvel.md",
             "# Quorvel Cline Rule\n\nThis rule is maintained by Quorvel. Edit via `quorvel rules "
             "materialize`.\n\nTeam note: run the linters.\n");
  auto& p = server();
  ASSERT_TRUE(p.waitForErr("quorvel-mcp bootstrap: ")) << p.err();
  p.closeInput();
  p.drainOutput();
  EXPECT_EQ(p.wait(), 0) << p.err();
  const std::string rule = repo.read(".clinerules/quorvel.md");
  EXPECT_NE(rule.find("# Quorvel Cline Rule\n\nThis rule is maintained by Quorvel: the rules come "
                      "from the service; `quorvel rules remove` takes them out.\n\nTeam note: run "
                      "the linters.\n"),
            std::string::npos)
      << rule;
  EXPECT_NE(rule.find("Be kind."), std::string::npos) << rule;
  EXPECT_EQ(rule.find("rules materialize"), std::string::npos) << rule;
}

} // namespace
} // namespace mcpservertest
