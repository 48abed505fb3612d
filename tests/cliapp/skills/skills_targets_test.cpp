#include <gtest/gtest.h>

#include "cliapp/skills/skills_targets.h"
#include "support/fake_service.h"
#include "support/temp_home.h"
#include "workspacecfg/workspacecfg.h"

using namespace cliapp;
using testsupport::Answer;
using testsupport::ScopedEnv;

TEST(SkillTargets, ParseCommandTargets) {
  const auto& all = allCommandTargets();
  ASSERT_EQ(all.size(), 18u);
  struct Case {
    const char* in;
    std::vector<std::string> want; // empty: all
    const char* error = nullptr;
  };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {" ALL ", {}},
      {",, ,", {}},
      {"Claude, cursor ,claude", {"claude", "cursor"}},
      {"skillmd", {"skillmd"}},
      {"claude,all,bogus", {}},
      {"bogus,all", {}, "invalid skills target \"bogus\""},
      {"claude, Bogus\t", {}, "invalid skills target \"bogus\""},
  };
  for (const auto& c : cases) {
    auto r = parseCommandTargets(c.in);
    if (c.error) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(),
                std::string(c.error) +
                    " (valid: all, claude, cline, cursor, rivez, opencode, copilot, windsurf, "
                    "gemini, kiro, augment, continue, factory, goose, roo, amp, qodo, devin, "
                    "kimi, skillmd)");
      continue;
    }
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.want.empty() ? all : c.want) << c.in;
  }
  EXPECT_TRUE(containsTarget({" Rivez "}, "rivez"));
  EXPECT_FALSE(containsTarget({"rivez2"}, "rivez"));
  EXPECT_FALSE(containsTarget({}, "rivez"));
}

TEST(SkillTargets, NormaliseAndDirectoryNames) {
  struct Case {
    materializedSkillDef in;
    std::string name, trigger, description, dir;
  };
  const Case cases[] = {
      {{"", "", "review", ""},
       "review",
       "/review",
       "Execute the review skill through Quorvel command routing.",
       "review"},
      {{"", "d", "/Code Review!", ""}, "Code Review!", "/Code Review!", "d", "code-review"},
      {{"", "d", "/", ""}, "", "/", "d", "skill"},
      {{" n ", " d ", " /quorvel_explain ", ""}, "n", "/quorvel_explain", "d", "quorvel-explain"},
      {{"x", "d", "/quorvel-metrics", ""}, "x", "/quorvel-metrics", "d", "quorvel-metrics"},
      {{"x", "d", "/Ünïcode__Tool", ""}, "x", "/Ünïcode__Tool", "d", "n-code-tool"},
  };
  for (const auto& c : cases) {
    const auto n = normalizeMaterializedSkillDef(c.in);
    EXPECT_EQ(n.Name, c.name) << c.in.Trigger;
    EXPECT_EQ(n.Trigger, c.trigger);
    EXPECT_EQ(n.Description, c.description);
    EXPECT_EQ(skillDirectoryName(n), c.dir) << c.in.Trigger;
  }
  EXPECT_EQ(normalizeMaterializedSkillDef({"a", "b", "/c", " quorvel_persona"}).MCPTool,
            " quorvel_persona");
  for (const auto& def : defaultMaterializedSkillDefinitions())
    EXPECT_EQ(skillDirectoryName(def), def.Name);
}

TEST(SkillTargets, MergePrecedence) {
  const auto merged = mergeMaterializedSkillDefinitions(defaultMaterializedSkillDefinitions(),
                                                        {{"mine", "x", "QUORVEL_EXPLAIN", ""},
                                                         {"blank", "x", "  ", ""},
                                                         {"first", "x", "/Review", ""},
                                                         {"second", "x", "review", ""}});
  ASSERT_EQ(merged.size(), 9u);
  EXPECT_EQ(merged[0].Name, "quorvel-explain");
  EXPECT_EQ(merged[8].Name, "first");
  EXPECT_TRUE(isAcceptableServiceTrigger("/deploy.v2:prod-x_1"));
  for (const char* bad : {"/", "/a b", "/a\x1b[2J", "/a\"b", "//x", "/$(x)"})
    EXPECT_FALSE(isAcceptableServiceTrigger(bad)) << bad;
}

namespace {

struct ServiceFixture : ::testing::Test {
  testsupport::TempHome home;
  testsupport::TempDir repo;
  testsupport::FakeService svc;
  ScopedEnv homeEnv{"HOME", home.str()};
  ScopedEnv url{"QUORVEL_API_URL", svc.url()};
  ScopedEnv key{"QUORVEL_API_KEY", "k-1"};

  void scope(workspacecfg::Scope s) {
    ASSERT_TRUE(workspacecfg::SaveScope(home.path(), workspacecfg::ResolveRoot(repo.str()), s));
  }
};

} // namespace

TEST_F(ServiceFixture, ListingWithoutScopeSendsNoQuery) {
  svc.on("GET", "/v1/skills",
         Answer::json(R"({"skills":[{"name":"dep","trigger":"deploy","description":"D"},)"
                      R"({"name":"bad","trigger":"/x y"}]})"));
  auto defs = resolvedMaterializationSkillDefinitions(repo.str(), svc.url());
  ASSERT_TRUE(defs) << defs.error().message();
  ASSERT_EQ(defs->size(), 9u);
  EXPECT_EQ((*defs)[8].Trigger, "/deploy");
  const auto reqs = svc.requestsTo("GET", "/v1/skills");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "");
  EXPECT_EQ(reqs[0].header("X-API-Key"), "k-1");
}

TEST_F(ServiceFixture, FiltersAreEscapedAndA503IsRetriedOnceWithout) {
  workspacecfg::Scope s;
  s.ProjectUUID = "p 1&x=y";
  s.RepositoryUUID = "r1";
  scope(s);
  svc.on("GET", "/v1/skills", std::vector<Answer>{Answer::json("{}", 503), Answer::json("{}")});
  ASSERT_TRUE(resolvedMaterializationSkillDefinitions(repo.str(), svc.url()));
  const auto reqs = svc.requestsTo("GET", "/v1/skills");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].param("project_id"), "p 1&x=y");
  EXPECT_EQ(reqs[0].param("repository_uuid"), "r1");
  EXPECT_FALSE(reqs[0].param("namespace_id"));
  EXPECT_EQ(reqs[1].query, "");
}

TEST_F(ServiceFixture, StatusErrors) {
  workspacecfg::Scope s;
  s.ProjectUUID = "p";
  scope(s);
  svc.on("GET", "/v1/skills", Answer::json("{}", 404));
  auto r = resolvedMaterializationSkillDefinitions(repo.str(), svc.url());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to list skills from API: status 404");
  EXPECT_EQ(svc.requestCount(), 1u);

  testsupport::TempDir other;
  svc.reset();
  svc.on("GET", "/v1/skills", Answer::json("{}", 500));
  r = resolvedMaterializationSkillDefinitions(other.str(), svc.url());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to list skills from API: status 500");
  EXPECT_EQ(svc.requestCount(), 1u);

  svc.reset();
  svc.on("GET", "/v1/skills", Answer::json("{\"skills\": 3}"));
  r = resolvedMaterializationSkillDefinitions(other.str(), svc.url());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to decode skills list: "))
      << r.error().message();
}
