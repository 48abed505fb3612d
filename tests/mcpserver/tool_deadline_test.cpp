// A tool call behind a service that accepts and never answers ends, as an error naming the wait.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <vector>

#include "mcp/stdio_harness.h"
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

  // A service that answers in time is not touched by the deadline (a roomy one: a loaded machine
  // may take longer than 300 ms for any answer).
  auto roomy = withToolDeadline(makeRulesHandler(quorvel::NewClient(svc.url(), "k")), 20s);
  req.arguments = nlohmann::ordered_json{{"type", "namespace"}};
  r = roomy(req);
  EXPECT_FALSE(r.isError) << r.text;
  EXPECT_TRUE(r.text.starts_with("quick")) << r.text;
}

// A call that waited for a free worker has had part of its time: the deadline counts from its
// arrival, so calls queued behind hung ones are answered within it, not one round after another.
TEST(ToolDeadline, CountsFromTheCallsArrivalNotFromItsStart) {
  mcp::Server server("t", "1", {.toolWorkers = 2});
  // A tool behind a service that never answers: it waits until its context ends.
  mcp::ToolHandler hung = [](const mcp::ToolRequest& req) {
    (void)req.ctx.sleep(60s);
    return mcp::ToolResult::error("ended");
  };
  server.addTool(mcp::Tool{.name = "hang"}, withToolDeadline(hung, 300ms));
  mcptest::StdioHarness h(server);
  auto& c = *h.client;
  c.initialize("2025-03-26", "t");

  const auto start = std::chrono::steady_clock::now();
  std::vector<int> ids;
  for (int i = 0; i < 20; ++i)
    ids.push_back(c.send("tools/call", nlohmann::ordered_json{{"name", "hang"}}));
  for (int id : ids) {
    auto answer = c.waitFor(id, 20s);
    ASSERT_TRUE(answer.is_object()) << id;
    EXPECT_EQ(answer["result"]["content"][0]["text"],
              "No answer from the service within 300ms; the tool call was given up");
  }
  // Ten rounds of 300 ms on two workers would take 3 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

} // namespace
} // namespace mcpserver
