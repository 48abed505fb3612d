// A tool call behind a service that accepts and never answers ends, as an error naming the wait.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "mcpserver/handlers.h"
#include "mcpserver/status.h"
#include "mcpserver/tools.h"
#include "mcpserver/workspace_fixture.h"
#include "quorvel/client.h"
#include "support/fake_service.h"

namespace mcpserver {
namespace {

using namespace std::chrono_literals;
using testsupport::Answer;

TEST(ToolDeadline, AHungServiceEndsTheCallWithTheWaitNamed) {
  mcpservertest::Workspace ws;
  workspacecfg::Scope sc;
  sc.ProjectUUID = "p-1";
  sc.NamespaceUUID = "n-1";
  ws.saveScope(sc);
  setBootstrapState({});
  testsupport::FakeService svc;
  // Far longer than any bound here; the service cuts it short when the test ends.
  svc.on("GET", "/v1/organization/rules", Answer::json(R"({"rules_markdown":"x"})").after(600s));
  svc.on("GET", "/v1/rules/effective", Answer::json(R"({"merged_markdown":"quick"})"));
  auto handler = withToolDeadline(makeRulesHandler(quorvel::NewClient(svc.url(), "k")), 300ms);

  mcp::ToolRequest req;
  req.arguments = nlohmann::ordered_json{{"type", "organization"}};
  const auto start = std::chrono::steady_clock::now();
  auto r = handler(req);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "No answer from the service within 300ms; the tool call was given up");

  // A service that answers in time is not touched by the deadline.
  req.arguments = nlohmann::ordered_json{{"type", "namespace"}};
  r = handler(req);
  EXPECT_FALSE(r.isError) << r.text;
  EXPECT_TRUE(r.text.starts_with("quick")) << r.text;
}

} // namespace
} // namespace mcpserver
