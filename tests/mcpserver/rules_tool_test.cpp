/*
 * Drives the rules tool handler against a fake service to check how its "type" argument chooses
 * between the organization rules and the namespace's effective rules. A missing, empty or
 * non-string type falls back to the namespace rules. Any other string must match exactly, so a
 * change of case or an added space is an error. The workspace scope's project UUID goes out with
 * the effective-rules request. Organization rules that are blank get their own message, and a
 * failed request comes back as a tool error.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcpserver/handlers.h"
#include "mcpserver/status.h"
#include "mcpserver/workspace_fixture.h"
#include "quorvel/client.h"
#include "support/fake_service.h"

namespace mcpserver {
namespace {

using nlohmann::ordered_json;
using testsupport::Answer;

TEST(RulesTool, TypeChoosesTheRulesAndIsCheckedExactly) {
  mcpservertest::Workspace ws;
  workspacecfg::Scope sc;
  sc.ProjectUUID = "p-1";
  sc.NamespaceUUID = "n-1";
  ws.saveScope(sc);
  testsupport::FakeService svc;
  svc.on("GET", "/v1/organization/rules", Answer::json(R"({"rules_markdown":"  org rules \n"})"));
  svc.on("GET", "/v1/rules/effective",
         Answer::json(R"({"organization_id":"o","merged_markdown":"ns rules"})"));
  // Clears the process-wide bootstrap state before the handler is built, so nothing left by
  // another test is in place.
  setBootstrapState({});
  auto handler = makeRulesHandler(quorvel::NewClient(svc.url(), "k"));

  struct Case {
    ordered_json type; // null: no argument
    bool isError;
    std::string text;
  };
  const std::vector<Case> cases = {
      {nullptr, false, "ns rules"},
      {"", false, "ns rules"},
      {7, false, "ns rules"},
      {"organization", false, "org rules"},
      {"namespace", false, "ns rules"},
      {" namespace", true, "type must be 'organization' or 'namespace'"},
      {"Organization", true, "type must be 'organization' or 'namespace'"},
      {"  ", true, "type must be 'organization' or 'namespace'"},
  };
  for (const auto& c : cases) {
    mcp::ToolRequest req;
    ordered_json args = ordered_json::object();
    if (!c.type.is_null())
      args["type"] = c.type;
    req.arguments = args;
    auto r = handler(req);
    EXPECT_EQ(r.isError, c.isError) << c.type.dump();
    // Only the start is compared, because the answer may carry more text after the rules or the
    // error.
    EXPECT_TRUE(r.text.starts_with(c.text)) << c.type.dump() << ": " << r.text;
  }
  auto eff = svc.requestsTo("GET", "/v1/rules/effective");
  ASSERT_FALSE(eff.empty());
  EXPECT_EQ(eff[0].param("project_uuid"), "p-1");

  // Organization rules that are only whitespace count as none found.
  svc.on("GET", "/v1/organization/rules", Answer::json(R"({"rules_markdown":" "})"));
  mcp::ToolRequest req;
  req.arguments = ordered_json{{"type", "organization"}};
  EXPECT_TRUE(handler(req).text.starts_with("No organization rules found."));
  // A service error turns into a tool error with its own prefix.
  svc.on("GET", "/v1/organization/rules", Answer::of(500));
  auto failed = handler(req);
  EXPECT_TRUE(failed.isError);
  EXPECT_TRUE(failed.text.starts_with("Failed to get organization rules: ")) << failed.text;
}

} // namespace
} // namespace mcpserver
