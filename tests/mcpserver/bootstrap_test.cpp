/*
 * Tests drive bootstrapSession against a FakeService scripted with agent profiles, system
 * commands, skills, rules and a knowledge-sync endpoint. They check the returned bootstrapStatus,
 * the one-line summary written to the stream, the CLAUDE.md written into the workspace root, and
 * whether the process watcher runs. Bootstrap status is process-wide state that
 * currentBootstrapStatus reads back, so the fixture clears it before and after every test. A scope
 * is saved only when a test calls withScope. Without a scope, bootstrap is expected to run
 * degraded but still prefetch. One test uses a hanging service to check that each timeout budget
 * cuts its calls short.
 */
#include "mcpserver/bootstrap.h"

#include <chrono>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/files.h"
#include "mcpserver/status.h"
#include "mcpserver/workspace_fixture.h"
#include "namespacefiles/rule_files.h"
#include "quorvel/client.h"
#include "support/fake_service.h"
#include "watcher/watcher.h"

namespace mcpserver {
namespace {

using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::FakeService;

// The exact and only warning expected when the effective-rules answer carries empty merged
// markdown.
constexpr const char* kNoRules = "no rules found in database — register organization or "
                                 "namespace rules via the Quorvel console";

// Registers canned answers for every endpoint bootstrap touches. merged becomes merged_markdown,
// so each test chooses the rule text, and an empty string exercises the no-rules path. Profile "b"
// is the only default and the only one with a system prompt. Project skills are matched by prefix,
// so any project id reaches them.
void scriptService(FakeService& svc, const std::string& merged) {
  svc.on("GET", "/v1/agent-profiles",
         Answer::json(R"({"profiles":[{"id":"a","slug":"plain","is_default":false},
             {"id":"b","slug":"reviewer","system_prompt":"Review carefully.","is_default":true}]})"));
  svc.on("GET", "/v1/skills/system",
         Answer::json(R"({"commands":[{"id":"c1","name":"/metrics"}]})"));
  svc.on("GET", "/v1/skills", Answer::json(R"({"skills":[{"id":"s1","name":"org"}]})"));
  svc.onPrefix("GET", "/v1/projects/", Answer::json(R"({"skills":[{"id":"s2","name":"proj"}]})"));
  svc.on("GET", "/v1/organization/rules", Answer::json(R"({"rules_markdown":"org"})"));
  // The answer is built as JSON and dumped rather than spliced into a raw string, so any merged
  // text is escaped correctly.
  nlohmann::ordered_json eff = {{"organization_id", "o"}, {"merged_markdown", merged}};
  svc.on("GET", "/v1/rules/effective", Answer::json(eff.dump()));
  svc.on("POST", "/v1/knowledge/sync", Answer::json(R"({"results":[]})"));
}

class Bootstrap : public ::testing::Test {
protected:
  // Starts from an empty status so nothing recorded by an earlier test leaks into this one.
  void SetUp() override { setBootstrapState({}); }
  // The result of Stop is ignored because some tests never start the watcher. The process watcher
  // is unregistered before the state is cleared.
  void TearDown() override {
    (void)w->Stop();
    setProcessWatcher(nullptr);
    setBootstrapState({});
  }
  // The saved scope always uses project p-1 and namespace n-1. An empty repo leaves out the
  // repository scope, which the empty-rules test relies on.
  void withScope(std::string repo = "") {
    workspacecfg::Scope sc;
    sc.ProjectUUID = "p-1";
    sc.NamespaceUUID = "n-1";
    sc.RepositoryUUID = repo;
    ws.saveScope(sc);
  }

  mcpservertest::Workspace ws;
  FakeService svc;
  // The client and the watcher both point at the fake service with key "k". The starter wraps w so
  // tests can ask w->Running() directly.
  std::shared_ptr<quorvel::Client> client = quorvel::NewClient(svc.url(), "k");
  std::shared_ptr<watcher::Watcher> w = std::make_shared<watcher::Watcher>(svc.url(), "k");
  processWatchStarter starter{w};
};

// With no scope the watcher stays off and effective rules are not loaded. Personas, commands,
// organization skills and organization rules are still fetched. The persona comes from profile "b"
// because it is the default, so the source is "default".
TEST_F(Bootstrap, WithoutScopeRunsDegradedButStillPrefetches) {
  scriptService(svc, "rules");
  std::ostringstream summary;
  bootstrapStatus s = bootstrapSession(base::Context::background(), client, &starter, &summary);
  EXPECT_EQ(s.Mode, "degraded");
  ASSERT_EQ(s.Warnings.size(), 1u);
  EXPECT_TRUE(s.Warnings[0].starts_with("project/namespace resolution failed: unable to resolve "
                                        "project from workspace scope: "))
      << s.Warnings[0];
  EXPECT_FALSE(s.WatcherStarted);
  EXPECT_FALSE(w->Running());
  EXPECT_FALSE(s.EffectiveRulesLoaded);
  ASSERT_TRUE(s.ActivePersona);
  EXPECT_EQ(s.ActivePersona->Slug, "reviewer");
  EXPECT_EQ(s.ActivePersonaSource, "default");
  EXPECT_EQ(s.SystemCommands.size(), 1u);
  EXPECT_EQ(s.AvailableSkills.size(), 1u);
  EXPECT_TRUE(s.OrganizationRulesLoaded);
  EXPECT_EQ(s.ScopesApplied, std::vector<std::string>{"organization"});
  EXPECT_TRUE(summary.str().starts_with("quorvel-mcp bootstrap: mode=degraded "));
  EXPECT_TRUE(summary.str().ends_with(" warnings=1\n"));
}

// With a full scope, all five scopes apply. AvailableSkills starts with "proj", and the summary
// reports skills=1, so project skills replace organization skills rather than adding to them.
TEST_F(Bootstrap, SucceedsWritesRuleFilesAndStartsTheWatcher) {
  scriptService(svc, "Always test.");
  withScope("r-1");
  std::ostringstream summary;
  bootstrapStatus s = bootstrapSession(base::Context::background(), client, &starter, &summary);
  EXPECT_EQ(s.Mode, "normal") << (s.Warnings.empty() ? "" : s.Warnings[0]);
  EXPECT_TRUE(s.Warnings.empty());
  EXPECT_EQ(s.ScopesApplied, (std::vector<std::string>{"organization", "user", "project",
                                                       "namespace", "repository"}));
  EXPECT_EQ(s.ProjectID, "p-1");
  EXPECT_EQ(s.Namespace, "n-1");
  EXPECT_EQ(s.RepositoryUUID, "r-1");
  EXPECT_EQ(s.NamespaceDir, ws.root);
  EXPECT_EQ(s.AvailableSkills.at(0).Name, "proj");
  EXPECT_EQ(s.EffectiveRulesSource, "database");
  EXPECT_TRUE(s.RulesMaterialized);
  EXPECT_TRUE(s.WatcherStarted);
  EXPECT_TRUE(w->Running());
  EXPECT_NE(base::readFile(std::filesystem::path(ws.root) / "CLAUDE.md")
                .value_or("")
                .find("Always test."),
            std::string::npos);
  // persona_bytes=17 is the length of "Review carefully." and effective_rules_bytes=12 the length
  // of "Always test.". structural_bytes is taken from the status because it depends on workspace
  // content. agent=unknown source=fallback because no client initialize ran.
  EXPECT_EQ(summary.str(),
            "quorvel-mcp bootstrap: mode=normal agent=unknown source=fallback project=p-1 "
            "namespace=n-1 repository=r-1 watcher_started=true org_rules_loaded=true "
            "effective_rules_loaded=true structural_bytes=" +
                std::to_string(s.StructuralContextBytes) +
                " persona_bytes=17 effective_rules_bytes=12 system_commands=1 skills=1 "
                "warnings=0\n");
}

// Empty merged markdown makes the source "none" and the mode degraded, yet the rule files are
// still written. There is no repository scope because withScope got no repo.
TEST_F(Bootstrap, EmptyRulesGiveSourceNoneAndStillWriteFiles) {
  scriptService(svc, "");
  withScope();
  bootstrapStatus s = bootstrapSession(base::Context::background(), client, &starter, nullptr);
  EXPECT_EQ(s.Mode, "degraded");
  EXPECT_EQ(s.Warnings, std::vector<std::string>{kNoRules});
  EXPECT_EQ(s.EffectiveRulesSource, "none");
  EXPECT_TRUE(s.RulesMaterialized);
  EXPECT_EQ(s.ScopesApplied,
            (std::vector<std::string>{"organization", "user", "project", "namespace"}));
}

// Every path answers only after 3 s, and the starter and summary are null. The upper bound, well
// under 3 s, shows the deadlines cut the calls short. The five warnings name each failed fetch in
// order, and none of them concerns personas.
TEST_F(Bootstrap, HangingServiceSharesOneDeadlineAndGivesRulesTheirOwn) {
  withScope();
  svc.onPrefix("*", "/", Answer::json("{}").after(3000ms));
  bootstrapTimeouts t;
  t.prefetch = 150ms;
  t.organizationRules = 150ms;
  t.effectiveRules = 150ms;
  const auto t0 = std::chrono::steady_clock::now();
  bootstrapStatus s = bootstrapSession(base::Context::background(), client, nullptr, nullptr, t);
  const auto took = std::chrono::steady_clock::now() - t0;
  // Personas, commands and skills together use 150 ms; rules get 150 ms each.
  EXPECT_LT(took, 1500ms);
  EXPECT_GE(took, 300ms);
  std::vector<std::string> prefixes;
  for (const auto& warning : s.Warnings)
    prefixes.push_back(warning.substr(0, warning.find(':')));
  EXPECT_EQ(prefixes, (std::vector<std::string>{
                          "failed to fetch system commands", "failed to fetch organization skills",
                          "organization rules prefetch failed", "failed to fetch project skills",
                          "effective rules prefetch failed"}));
}

// Seeds CLAUDE.md with "Version one.", then invokes the callback that makeRuleEnforcementCallback
// returns. The callback fetches "Version two.", replaces the old text in the file and records the
// rules in the shared status.
TEST_F(Bootstrap, RuleCallbackRewritesFilesAndStoresTheRules) {
  scriptService(svc, "Version two.");
  withScope();
  namespacefiles::MaterializeEffectiveRules(ws.root, "Version one.", "", false);
  makeRuleEnforcementCallback(client, "p-1", "n-1", "", ws.root)();
  const std::string agents =
      base::readFile(std::filesystem::path(ws.root) / "CLAUDE.md").value_or("");
  EXPECT_NE(agents.find("Version two."), std::string::npos) << agents;
  EXPECT_EQ(agents.find("Version one."), std::string::npos);
  bootstrapStatus st = currentBootstrapStatus();
  EXPECT_EQ(st.EffectiveRulesContent, "Version two.");
  EXPECT_EQ(st.EffectiveRulesSource, "database");
  EXPECT_TRUE(st.RulesMaterialized);
}

} // namespace
} // namespace mcpserver
