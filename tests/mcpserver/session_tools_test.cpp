/*
 * Checks the session tools: the sanitised copy of the bootstrap status, the persona text built
 * from it, persona listing and choice, the status JSON, and the same tools driven through a
 * running server. The bootstrap status is process-wide state set through setBootstrapState, so
 * each test installs its own before calling a handler, and a persona choice changes what later
 * status calls report. The sanitised copy cuts the persona prompt to 4096 bytes and the system
 * commands to 12. It records the original size and count, and leaves the stored status whole.
 * Error texts quote user arguments cut to 200 bytes, followed by the full size.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcpserver/handlers.h"
#include "mcpserver/session_tools.h"
#include "mcpserver/status.h"
#include "mcpserver/tools_e2e.h"
#include "mcpserver/workspace_fixture.h"
#include "quorvel/client.h"
#include "support/fake_service.h"

namespace mcpserver {
namespace {

using nlohmann::ordered_json;
using testsupport::Answer;

// Builds a persona whose name is its slug prefixed with "The ".
quorvel::AgentProfile persona(std::string slug, std::string prompt) {
  quorvel::AgentProfile p;
  p.Slug = slug;
  p.Name = "The " + slug;
  p.SystemPrompt = std::move(prompt);
  return p;
}

bootstrapStatus bigStatus() {
  bootstrapStatus s;
  s.Mode = "normal";
  // The prompt is 5004 bytes with its surrounding whitespace and 5000 without, so it exceeds the
  // 4096-byte persona limit.
  s.ActivePersona = persona("reviewer", "  " + std::string(5000, 'p') + " \n");
  s.ActivePersonaSource = "default";
  // The angle brackets and ampersand let the status test check JSON escaping.
  s.EffectiveRulesContent = "Use <tabs> & spaces";
  // Twenty commands, more than the 12 that are kept.
  for (int i = 0; i < 20; ++i)
    s.SystemCommands.push_back({"c" + std::to_string(i), "cmd", "/c" + std::to_string(i), "d"});
  quorvel::Skill skill;
  skill.Name = "deploy";
  skill.Trigger = "/deploy";
  s.AvailableSkills.push_back(skill);
  return s;
}

TEST(SessionTools, SanitizedStatusCutsTheShownPartsAndKeepsTheFigures) {
  const bootstrapStatus full = bigStatus();
  const bootstrapStatus s = sanitizedBootstrapStatus(full);
  ASSERT_TRUE(s.ActivePersona);
  EXPECT_LE(s.ActivePersona->SystemPrompt.size(), 4096u);
  EXPECT_TRUE(
      s.ActivePersona->SystemPrompt.ends_with("[truncated persona: showing first bytes only]"));
  EXPECT_TRUE(s.PersonaTruncated);
  // PersonaBytes records the 5000 bytes of the trimmed prompt, not the 5004 stored.
  EXPECT_EQ(s.PersonaBytes, 5000);
  EXPECT_EQ(s.SystemCommands.size(), 12u);
  EXPECT_EQ(s.SystemCommandsCount, 20);
  EXPECT_TRUE(s.SystemCommandsTruncated);
  EXPECT_FALSE(s.AvailableSkillsTruncated);
  EXPECT_EQ(full.ActivePersona->SystemPrompt.size(), 5004u) << "the input is not changed";
}

TEST(SessionTools, GetPersonaRendersTheSectionsInOrder) {
  setBootstrapState(bigStatus());
  // A null client is enough, since the handler renders from the installed state.
  auto r = makeGetPersonaHandler(nullptr)(mcp::ToolRequest{});
  ASSERT_FALSE(r.isError) << r.text;
  const auto& t = r.text;
  auto persona = t.find("# Persona: The reviewer\n\n");
  auto note = t.find("_Persona truncated for MCP output. Original size: 5000 bytes._\n\n");
  auto rules = t.find("# Rules & Policies\n\nUse <tabs> & spaces\n\n");
  auto cmds = t.find("# System Commands\n\n- /c0: d\n");
  auto showing =
      t.find("- /c11: d\n\n_Showing 12 of 20 system commands._\n\n# Organization Skills");
  auto skills = t.find("# Organization Skills\n\n- /deploy: deploy");
  // Each section is found by its text, and their positions must rise in this order: persona,
  // truncation note, rules, commands, then the showing line.
  EXPECT_EQ(persona, 0u) << t;
  EXPECT_LT(persona, note);
  EXPECT_LT(note, rules);
  EXPECT_LT(rules, cmds);
  EXPECT_LT(cmds, showing);
  EXPECT_NE(skills, std::string::npos) << t;
  // Only c0 to c11 are listed.
  EXPECT_EQ(t.find("/c12:"), std::string::npos);

  setBootstrapState({});
  EXPECT_EQ(makeGetPersonaHandler(nullptr)(mcp::ToolRequest{}).text,
            "No persona or skills available for the current session.");
}

TEST(SessionTools, PersonaChoiceShowsInTheStatus) {
  mcpservertest::Workspace ws;
  testsupport::FakeService svc;
  svc.on("GET", "/v1/agent-profiles",
         Answer::json(
             R"({"profiles":[{"id":"a","slug":"plain","name":"Plain","description":"Just code."},
             {"id":"b","slug":"reviewer","name":"Reviewer","description":"Reviews.","system_prompt":"Review."}]})"));
  bootstrapStatus initial;
  initial.Mode = "normal";
  initial.ActivePersona = persona("plain", "Code.");
  initial.ActivePersonaSource = "default";
  setBootstrapState(initial);
  auto client = quorvel::NewClient(svc.url(), "k");
  auto status = makeSessionBootstrapStatusHandler(client);
  auto choose = makePersonaHandler(client);

  // Before any choice, the source is default and neither the explicit flag nor the cooldown keys
  // appear.
  auto before = ordered_json::parse(status(mcp::ToolRequest{}).text);
  EXPECT_EQ(before["active_persona_source"], "default");
  EXPECT_FALSE(before.contains("active_persona_explicit"));
  EXPECT_FALSE(before.contains("quorvel_forbidden_cooldown_active"));

  // With no slug, the tool lists the personas with name, slug and description, and ends with a
  // hint.
  auto list = choose(mcp::ToolRequest{});
  ASSERT_FALSE(list.isError) << list.text;
  EXPECT_TRUE(list.text.starts_with("Available Personas:\n\n- Plain (slug: plain)\n  Just code.\n\n"
                                    "- Reviewer (slug: reviewer)\n  Reviews.\n\n\nUse this tool "
                                    "again with the 'slug' parameter to set your active persona."))
      << list.text;

  struct Case {
    std::string slug;
    bool isError;
    std::string text;
  };
  // An unknown slug is an error, while a slug with surrounding spaces is trimmed and matched.
  const std::vector<Case> cases = {
      {"nobody", true, "failed to fetch persona 'nobody': agent profile 'nobody' not found"},
      {" reviewer ", false, "Active persona successfully set to 'Reviewer' (reviewer)."},
  };
  for (const auto& c : cases) {
    mcp::ToolRequest req;
    req.arguments = ordered_json{{"slug", c.slug}};
    auto r = choose(req);
    EXPECT_EQ(r.isError, c.isError) << c.slug;
    EXPECT_EQ(r.text, c.text);
  }
  // The choice switches the source to session and sets the explicit flag, and it is also what
  // currentMCPAgentProfileSlug returns.
  auto after = ordered_json::parse(status(mcp::ToolRequest{}).text);
  EXPECT_EQ(after["active_persona_source"], "session");
  EXPECT_EQ(after["active_persona_explicit"], true);
  EXPECT_EQ(after["active_persona"]["slug"], "reviewer");
  EXPECT_EQ(currentMCPAgentProfileSlug(), "reviewer");

  // A failed listing is reported as an error with its own prefix.
  svc.on("GET", "/v1/agent-profiles", Answer::of(500));
  auto failed = choose(mcp::ToolRequest{});
  EXPECT_TRUE(failed.isError);
  EXPECT_TRUE(failed.text.starts_with("failed to list personas: ")) << failed.text;

  // A service that keeps refusing opens the client's forbidden window; the status still
  // answers and shows it.
  svc.on("GET", "/v1/agent-profiles", Answer::of(403));
  EXPECT_TRUE(choose(mcp::ToolRequest{}).isError);
  auto blocked = ordered_json::parse(status(mcp::ToolRequest{}).text);
  EXPECT_EQ(blocked["quorvel_forbidden_cooldown_active"], true);
  const std::string until = blocked["quorvel_forbidden_cooldown_until"];
  // The until time is in UTC with whole seconds.
  EXPECT_TRUE(until.ends_with("Z") && until.find('.') == std::string::npos) << until;
}

TEST(SessionTools, StatusJSONEscapesAndCutsLikeTheAgentsSeeIt) {
  mcpservertest::Workspace ws;
  testsupport::FakeService svc;
  setBootstrapState(bigStatus());
  auto text =
      makeSessionBootstrapStatusHandler(quorvel::NewClient(svc.url(), "k"))(mcp::ToolRequest{})
          .text;
  EXPECT_NE(text.find(R"("effective_rules_content": "Use \u003ctabs\u003e \u0026 spaces")"),
            std::string::npos)
      << text;
  auto j = ordered_json::parse(text);
  EXPECT_EQ(j["system_commands"].size(), 12u);
  EXPECT_EQ(j["system_commands_count"], 20);
  EXPECT_EQ(j["persona_bytes"], 5000);
  EXPECT_EQ(j["persona_truncated"], true);
  // The status shows the cut prompt, while currentBootstrapStatus still holds all 5004 bytes.
  EXPECT_LE(j["active_persona"]["system_prompt"].get<std::string>().size(), 4096u);
  EXPECT_EQ(currentBootstrapStatus().ActivePersona->SystemPrompt.size(), 5004u);
}

} // namespace

using mcpservertest::ToolsE2E;

// Runs through the server fixture: the persona comes from the default profile and the system
// commands from /v1/skills/system.
TEST_F(ToolsE2E, SessionToolsThroughTheServer) {
  svc.on("GET", "/v1/agent-profiles",
         Answer::json(R"({"profiles":[{"id":"a","slug":"plain","name":"Plain","is_default":true,
             "system_prompt":"Write plain code."},{"id":"b","slug":"reviewer","name":"Reviewer"}]})"));
  svc.on(
      "GET", "/v1/skills/system",
      Answer::json(
          R"({"commands":[{"id":"c1","name":"m","trigger":"/metrics","description":"Shows metrics"}]})"));

  auto persona = call("quorvel_get_persona", ordered_json::object());
  EXPECT_FALSE(persona.isError);
  EXPECT_TRUE(persona.text.starts_with("# Persona: Plain\n\nWrite plain code.\n\n"))
      << persona.text;
  EXPECT_NE(persona.text.find("# System Commands\n\n- /metrics: Shows metrics"), std::string::npos)
      << persona.text;

  auto before = ordered_json::parse(call("quorvel_session_bootstrap_status", {}).text);
  EXPECT_EQ(before["active_persona_source"], "default");
  EXPECT_FALSE(before.contains("active_persona_explicit"));

  // A choice made through the server changes what the next status call reports.
  auto chosen = call("quorvel_persona", {{"slug", "reviewer"}});
  EXPECT_FALSE(chosen.isError);
  EXPECT_EQ(chosen.text, "Active persona successfully set to 'Reviewer' (reviewer).");
  auto after = ordered_json::parse(call("quorvel_session_bootstrap_status", {}).text);
  EXPECT_EQ(after["active_persona_source"], "session");
  EXPECT_EQ(after["active_persona_explicit"], true);
  EXPECT_EQ(after["active_persona"]["slug"], "reviewer");
}

// An agent that sends a huge argument gets a small error: each quote of it is cut.
TEST_F(ToolsE2E, ErrorsQuoteAHugeArgumentCut) {
  svc.on("GET", "/v1/agent-profiles", Answer::json(R"({"profiles":[]})"));
  const std::string huge(256 * 1024, 'q');
  // A quote is the first 200 bytes, an ellipsis and the full byte count, 256 × 1024 = 262144.
  const std::string quote = std::string(200, 'q') + "…(262144 bytes)";

  auto persona = call("quorvel_persona", {{"slug", huge}});
  EXPECT_TRUE(persona.isError);
  EXPECT_EQ(persona.text,
            "failed to fetch persona '" + quote + "': agent profile '" + quote + "' not found");

  auto watch = call("quorvel_watch_start", {{"root_dir", "/" + huge}});
  EXPECT_TRUE(watch.isError);
  EXPECT_TRUE(watch.text.starts_with("Failed to start watcher: ")) << watch.text.substr(0, 300);
  // The root is one byte longer, so its quote is the slash and 199 q's (200 bytes) out of 262145.
  const std::string rootQuote = "/" + std::string(199, 'q') + "…(262145 bytes)";
  EXPECT_NE(watch.text.find(rootQuote), std::string::npos) << watch.text.substr(0, 300);
  // Even with the argument quoted, the whole error stays under 1 KiB.
  EXPECT_LT(watch.text.size(), 1024u) << watch.text.substr(0, 300);
}

} // namespace mcpserver
