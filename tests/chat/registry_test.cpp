// The slash-command catalogue: built-ins, the service's skills, system commands and workflows
// with their reserved names, search ranking and listing order.
#include <gtest/gtest.h>

#include <sstream>

#include "base/text.h"
#include "chat_fixture.h"
#include "cmd/chat/launch.h"
#include "cmd/chat/model.h"
#include "cmd/chat/registry.h"
#include "cmd/run/client.h"
#include "support/fake_service.h"
#include "support/temp_home.h"

namespace {

using testsupport::Answer;
using testsupport::FakeService;
namespace term = platform::terminal;

// Collects each command's name in the order given, so the comparisons check the order as well as
// which commands are there.
std::vector<std::string> names(const std::vector<cmd::Command>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs)
    out.push_back(c.Name);
  return out;
}

// A registry with no client and only the built-in commands in it.
cmd::CommandRegistry builtins() {
  cmd::CommandRegistry r(nullptr);
  cmd::registerBuiltinCommands(r);
  return r;
}

TEST(ChatRegistry, SearchRanksEqualThenPrefixThenContaining) {
  cmd::CommandRegistry r = builtins();
  // The containing tier gets an entry that is neither equal to "metrics" nor starts with it.
  r.RegisterSystem("/zmetrics", "contains the query");
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // "/M" matches lower-case names. The slashless "metrics" still puts "/metrics" first. The names
  // that only contain it follow in byte order: '-' (0x2D) before '_' (0x5F) before 'z'.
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
  // The upper-case query "/ÉQ" must match names written with either case of the accented letter,
  // so lower-casing has to go beyond ASCII.
  r.RegisterBuiltin("/Équipe", "team");
  r.RegisterBuiltin("/équilibre", "balance");
  EXPECT_EQ(names(r.Search("/ÉQ")), (std::vector<std::string>{"/équilibre", "/Équipe"}));
}

TEST(ChatRegistry, AllOrdersByCategoryThenNameAndEmptySearchIsAll) {
  cmd::CommandRegistry r = builtins();
  auto all = r.All();
  // The 22 built-ins: the "Commands" category takes indices 0 to 19 and "System" the last two. An
  // empty query returns exactly the All() list.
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
  // "/B" sorts before "/b" because 'B' is 0x42 and 'b' is 0x62. The System "/a" comes last because
  // category is compared before name.
  EXPECT_EQ(names(mixed.All()), (std::vector<std::string>{"/B", "/b", "/a"}));
}

TEST(ChatRegistry, GetIsExact) {
  cmd::CommandRegistry r = builtins();
  auto usage = r.Get("/usage");
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->Description, "Show current plan usage");
  EXPECT_FALSE(usage->IsSkill);
  // Neither a different case nor a prefix finds a command.
  EXPECT_FALSE(r.Get("/Usage"));
  EXPECT_FALSE(r.Get("/usa"));
}

TEST(ChatRegistry, CatalogueDescriptions) {
  std::string longText = std::string(60, 'a') + "\n" + std::string(39, 'b'); // 100 bytes
  // The newline becomes a space. The text is cut to 77 bytes (60 + 1 + 16), then "..." and the
  // suffix follow. The 80-byte text fits without a cut.
  EXPECT_EQ(cmd::catalogueDescription(longText, " (Organization)"),
            std::string(60, 'a') + " " + std::string(16, 'b') + "... (Organization)");
  EXPECT_EQ(cmd::catalogueDescription(std::string(80, 'x'), " (System)"),
            std::string(80, 'x') + " (System)");
  // A cut never splits a character: byte 77 would fall inside the last "é".
  std::string accents = std::string(76, 'a') + "éééé";
  // 76 'a's then four two-byte "é"s make 84 bytes. Keeping 77 bytes would end halfway through the
  // first "é", so only the 76 'a's stay before "...".
  EXPECT_EQ(cmd::catalogueDescription(accents, ""), std::string(76, 'a') + "...");
}

// The chat fetches the service's lists in the background once its screen is up; each arrives
// as a message of its own, in any order.
struct LoadFixture : ::testing::Test {
  testsupport::TempHome home;
  // HOME points at the temporary home while the fixture lives, so the chat reads and writes
  // nothing under the real one.
  testsupport::ScopedEnv env{"HOME", home.str()};
  FakeService svc;
  std::shared_ptr<cmd::CommandRegistry> registry;
  std::unique_ptr<cmd::model> m;

  // The client talks to the fake service. Built-ins are registered before the model is built, so
  // the service's lists load on top of them.
  void SetUp() override {
    cmd::Config c;
    c.APIURL = svc.url();
    c.APIKey = "k";
    c.Project = "p";
    auto client = cmd::NewClient(c);
    registry = cmd::NewCommandRegistry(client);
    cmd::registerBuiltinCommands(*registry);
    m = std::make_unique<cmd::model>(client, registry, true, c, home.path());
    m->update(term::WindowSizeMsg{200, 40});
  }
  // Runs the three requests and hands their messages to the chat, last one first.
  void load() {
    // Every request runs before any message is handed over. Feeding them in reverse shows the
    // result does not depend on arrival order.
    std::vector<term::Msg> msgs;
    for (term::Cmd& request : m->catalogueRequests())
      msgs.push_back(request());
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it)
      m->update(*it);
  }
  std::string transcript() const { return base::trimSpace(chattest::plainTrimmed(m->content)); }
  bool showsLoading() const {
    return chattest::plainTrimmed(m->view()).find("Loading the service's commands...") !=
           std::string::npos;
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

  // Messages arrive workflows first, so the workflow's warning comes before the skill's. "usage"
  // gains its slash and collides with the reserved "/usage". "/search" is a built-in too, but no
  // warning is expected for it and its description stays.
  load();
  EXPECT_EQ(transcript(),
            "Warning: Workflow \"Leave\" tried to override reserved command \"/exit\". "
            "Ignoring.\n"
            "Warning: Skill \"Usage skill\" tried to override reserved command \"/usage\". "
            "Ignoring.");
  EXPECT_FALSE(showsLoading());

  const cmd::CommandRegistry& r = *registry;
  EXPECT_EQ(r.Get("/usage")->Category, "Commands");
  EXPECT_EQ(r.Get("/search")->Description, "Search organization knowledge");
  // The description's newline became a space, and the skill keeps its id.
  EXPECT_EQ(*r.Get("/review"),
            (cmd::Command{"/review", "Reviews code (Organization)", "Skills", true, "s2"}));
  // The system command's "dup" replaces the skill "/dup", since later items win.
  EXPECT_EQ(*r.Get("/dup"), (cmd::Command{"/dup", "command (System)", "System", true, "c1"}));
  // The workflow "flow" replaces the skill of that trigger and has no id.
  EXPECT_EQ(*r.Get("/flow"), (cmd::Command{"/flow", "Ship it (Workflow)", "Workflows", false, ""}));
  auto all = names(r.All());
  // The 22 built-ins plus /dup, /flow and /review make 25. From index 20 come the System entries,
  // then Workflows, then Skills.
  EXPECT_EQ(std::vector<std::string>(all.begin() + 20, all.end()),
            (std::vector<std::string>{"/dup", "/gittree", "/search", "/flow", "/review"}));
}

TEST_F(LoadFixture, FailedRequestsLeaveALineEachAndTheBuiltins) {
  // Every /v1/ request answers 500 with a body holding an escape sequence. The transcript must
  // keep the text but drop the ESC byte, leaving "down[2J".
  svc.onPrefix("*", "/v1/", Answer::of(500, "down\x1b[2J"));
  load();
  const std::string text = transcript();
  for (std::string_view list : {"skills", "system commands", "workflows"})
    EXPECT_NE(text.find("Could not load the service's " + std::string(list) + " ("),
              std::string::npos)
        << text;
  EXPECT_NE(text.find("); the built-in commands work"), std::string::npos) << text;
  EXPECT_EQ(m->content.find("\x1b[2J"), std::string::npos) << "the service's text is neutralised";
  EXPECT_NE(text.find("down[2J"), std::string::npos) << text;
  // Only the 22 built-ins remain after all three lists fail.
  EXPECT_EQ(registry->All().size(), 22u);
}

// A list not answered within its time is given up with a line; its late answer changes nothing.
TEST_F(LoadFixture, AListWithoutAnAnswerIsGivenUpAndItsLateAnswerIgnored) {
  svc.on("GET", "/v1/skills",
         Answer::json(R"({"skills":[{"id":"s2","name":"Review","trigger":"review"}]})"));
  svc.on("GET", "/v1/system-commands", Answer::json(R"({"commands":[]})"));
  svc.on("GET", "/v1/workflows", Answer::json(R"({"workflows":[]})"));
  std::vector<term::Cmd> requests = m->catalogueRequests();
  ASSERT_EQ(requests.size(), 3u);
  // The skills answer is held back while the other two lists arrive, so loading is still shown.
  term::Msg lateSkills = requests[0]();
  m->update(requests[1]());
  m->update(requests[2]());
  EXPECT_TRUE(showsLoading());

  // The deadline gives up only the list still unanswered, with one line naming the 10 s bound.
  m->update(cmd::catalogueDeadlineMsg{});
  EXPECT_EQ(transcript(), "Could not load the service's skills (no answer within 10 s); the "
                          "built-in commands work");
  EXPECT_FALSE(showsLoading());
  // The skills answer delivered after the deadline must not register "/review".
  m->update(lateSkills);
  EXPECT_FALSE(registry->Get("/review"));
}

} // namespace
