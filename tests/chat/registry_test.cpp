// The slash-command catalogue: built-ins, the service's skills, system commands and workflows
// with their reserved names, search ranking and listing order.
#include <gtest/gtest.h>

#include <sstream>

#include "cmd/chat/launch.h"
#include "cmd/chat/registry.h"
#include "cmd/run/client.h"
#include "support/fake_service.h"
#include "support/temp_home.h"

namespace {

using testsupport::Answer;
using testsupport::FakeService;

std::vector<std::string> names(const std::vector<cmd::Command>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs)
    out.push_back(c.Name);
  return out;
}

cmd::CommandRegistry builtins() {
  cmd::CommandRegistry r(nullptr);
  cmd::registerBuiltinCommands(r);
  return r;
}

TEST(ChatRegistry, SearchRanksEqualThenPrefixThenContaining) {
  cmd::CommandRegistry r = builtins();
  r.RegisterSystem("/zmetrics", "contains the query");
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/M", {"/memory", "/metrics", "/models"}},
      {"/me", {"/memory", "/metrics"}},
      {"/metrics", {"/metrics"}},
      {"metrics", {"/metrics", "/quorvel-metrics", "/quorvel_metrics", "/zmetrics"}},
      {"/mo", {"/models"}},
      {"/nothing", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(names(r.Search(c.query)), c.want) << c.query;
}

TEST(ChatRegistry, SearchLowerCasesBeyondASCII) {
  cmd::CommandRegistry r(nullptr);
  r.RegisterBuiltin("/Équipe", "team");
  r.RegisterBuiltin("/équilibre", "balance");
  EXPECT_EQ(names(r.Search("/ÉQ")), (std::vector<std::string>{"/équilibre", "/Équipe"}));
}

TEST(ChatRegistry, AllOrdersByCategoryThenNameAndEmptySearchIsAll) {
  cmd::CommandRegistry r = builtins();
  auto all = r.All();
  ASSERT_EQ(all.size(), 22u);
  EXPECT_EQ(all.front().Name, "/about");
  EXPECT_EQ(all[19].Name, "/usage");
  EXPECT_EQ(all[19].Category, "Commands");
  EXPECT_EQ(all[20].Name, "/gittree");
  EXPECT_EQ(all[21].Name, "/search");
  EXPECT_EQ(all[21].Category, "System");
  EXPECT_EQ(r.Search(""), all);

  // Names sort by bytes, not lower-cased, inside one category.
  cmd::CommandRegistry mixed(nullptr);
  mixed.RegisterBuiltin("/b", "");
  mixed.RegisterBuiltin("/B", "");
  mixed.RegisterSystem("/a", "");
  EXPECT_EQ(names(mixed.All()), (std::vector<std::string>{"/B", "/b", "/a"}));
}

TEST(ChatRegistry, GetIsExact) {
  cmd::CommandRegistry r = builtins();
  auto usage = r.Get("/usage");
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->Description, "Show current plan usage");
  EXPECT_FALSE(usage->IsSkill);
  EXPECT_FALSE(r.Get("/Usage"));
  EXPECT_FALSE(r.Get("/usa"));
}

TEST(ChatRegistry, CatalogueDescriptions) {
  std::string longText = std::string(60, 'a') + "\n" + std::string(39, 'b'); // 100 bytes
  EXPECT_EQ(cmd::catalogueDescription(longText, " (Organization)"),
            std::string(60, 'a') + " " + std::string(16, 'b') + "... (Organization)");
  EXPECT_EQ(cmd::catalogueDescription(std::string(80, 'x'), " (System)"),
            std::string(80, 'x') + " (System)");
  // A cut never splits a character: byte 77 would fall inside the last "é".
  std::string accents = std::string(76, 'a') + "éééé";
  EXPECT_EQ(cmd::catalogueDescription(accents, ""), std::string(76, 'a') + "...");
}

struct LoadFixture : ::testing::Test {
  testsupport::TempHome home;
  testsupport::ScopedEnv env{"HOME", home.str()};
  FakeService svc;

  std::shared_ptr<cmd::Client> client() {
    cmd::Config c;
    c.APIURL = svc.url();
    c.APIKey = "k";
    c.Project = "p";
    return cmd::NewClient(c);
  }
};

TEST_F(LoadFixture, ServiceCatalogueKeepsBuiltinsAndLaterItemsWin) {
  svc.on("GET", "/v1/skills", Answer::json(R"({"skills":[
      {"id":"s1","name":"Usage skill","trigger":"usage","description":"mine"},
      {"id":"s2","name":"Review","trigger":"review","description":"Reviews\ncode"},
      {"id":"s3","name":"Dup","trigger":"/dup","description":"skill"},
      {"id":"s4","name":"Flow dup","trigger":"flow","description":"skill"}]})"));
  svc.on("GET", "/v1/system-commands", Answer::json(R"({"commands":[
      {"id":"c1","name":"Dup","trigger":"dup","description":"command"},
      {"id":"c2","name":"S","trigger":"/search","description":"quiet"}]})"));
  svc.on("GET", "/v1/workflows", Answer::json(R"({"workflows":[
      {"id":"w1","name":"Leave","trigger":"/exit","description":"x"},
      {"id":"w2","name":"Flow","trigger":"flow","description":"Ship it"}]})"));

  cmd::CommandRegistry r(client());
  cmd::registerBuiltinCommands(r);
  std::ostringstream out;
  ASSERT_TRUE(r.LoadSkills(base::Context::background(), out));
  EXPECT_EQ(out.str(),
            "Warning: Skill \"Usage skill\" tried to override reserved command \"/usage\". "
            "Ignoring.\n"
            "Warning: Workflow \"Leave\" tried to override reserved command \"/exit\". "
            "Ignoring.\n");

  EXPECT_EQ(r.Get("/usage")->Category, "Commands");
  EXPECT_EQ(r.Get("/search")->Description, "Search organization knowledge");
  EXPECT_EQ(*r.Get("/review"),
            (cmd::Command{"/review", "Reviews code (Organization)", "Skills", true, "s2"}));
  EXPECT_EQ(*r.Get("/dup"), (cmd::Command{"/dup", "command (System)", "System", true, "c1"}));
  EXPECT_EQ(*r.Get("/flow"), (cmd::Command{"/flow", "Ship it (Workflow)", "Workflows", false, ""}));
  auto all = names(r.All());
  EXPECT_EQ(std::vector<std::string>(all.begin() + 20, all.end()),
            (std::vector<std::string>{"/dup", "/gittree", "/search", "/flow", "/review"}));
}

TEST_F(LoadFixture, FailedRequestsWarnAndLeaveTheBuiltins) {
  svc.onPrefix("*", "/v1/", Answer::of(500, "down\x1b[2J"));
  cmd::CommandRegistry r(client());
  cmd::registerBuiltinCommands(r);
  std::ostringstream out;
  ASSERT_TRUE(r.LoadSkills(base::Context::background(), out));
  std::string text = out.str();
  EXPECT_TRUE(text.starts_with("Warning: failed to load organization skills: ")) << text;
  EXPECT_NE(text.find("\nWarning: failed to load system commands: "), std::string::npos) << text;
  EXPECT_NE(text.find("\nWarning: failed to load workflows: "), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << "the service's text is neutralised";
  EXPECT_NE(text.find("down[2J"), std::string::npos) << text;
  EXPECT_EQ(r.All().size(), 22u);
}

} // namespace
