// The reference TypeScript client (tests/mcp/interop) against the built `quorvel mcp serve`,
// over stdio and over HTTP with the bearer token. Skipped when node or the pinned SDK is not
// installed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "catalogue_check.h"
#include "server_process.h"
#include "support/fake_service.h"
#include "support/node_interop.h"
#include "support/paths.h"
#include "support/temp_home.h"

namespace mcpservertest {
namespace {

using nlohmann::ordered_json;

using testsupport::runInterop;

void expectSession(const ordered_json& out) {
  ASSERT_TRUE(out.is_object());
  ASSERT_FALSE(out.contains("error")) << out.dump();
  EXPECT_EQ(out["serverInfo"], (ordered_json{{"name", "quorvel"}, {"version", "dev"}}));
  EXPECT_EQ(out["capabilities"]["tools"]["listChanged"], true);
  expectToolCatalogue(out["tools"]);
  EXPECT_FALSE(out["call"].value("isError", false)) << out["call"].dump();
  EXPECT_EQ(out["call"]["content"][0]["text"],
            "{\n  \"organization_id\": \"o1\",\n  \"plan\": \"pro\",\n  \"stored_chunks\": 0,"
            "\n  \"stored_memories\": 0,\n  \"search_requests_24h\": 0,\n"
            "  \"ingestion_requests\": 0,\n  \"approx_tokens_stored\": 0\n}");
}

class Interop : public ::testing::Test {
protected:
  Interop() {
    home.writeQuorvel("api_key", "k\n");
    svc.on("GET", "/v1/usage",
           testsupport::Answer::json(R"({"organization_id":"o1","plan":"pro"})"));
  }
  testsupport::TempHome home;
  testsupport::FakeService svc;
};

TEST_F(Interop, ReferenceClientOverStdio) {
  auto node = testsupport::findInteropNode();
  if (!node)
    GTEST_SKIP() << "node or the pinned SDK is not installed";
  auto out = runInterop(
      *node, {"--call", "quorvel_usage", "--", testsupport::quorvelBinary(), "mcp", "serve"},
      {{"HOME", home.str()}, {"QUORVEL_API_URL", svc.url()}, {"QUORVEL_MCP_TRANSPORT", "stdio"}});
  expectSession(out);
}

TEST_F(Interop, ReferenceClientOverHttpWithBearerToken) {
  auto node = testsupport::findInteropNode();
  if (!node)
    GTEST_SKIP() << "node or the pinned SDK is not installed";
  const int port = freeLoopbackPort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  ServerProcess p(
      {"mcp", "serve", "--transport", "http", "--addr", addr, "--bearer-token", "tok-123"},
      {{"HOME", home.str()}, {"QUORVEL_API_URL", svc.url()}});
  ASSERT_TRUE(p.waitForErr("listening on http://" + addr + "/mcp")) << p.err();
  // The line comes just before the listener; wait until it answers.
  testsupport::McpHttpClient probe("127.0.0.1", port, "/mcp");
  for (int i = 0; i < 500 && probe.send("GET", "/", {}).status == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  const std::string url = "http://" + addr + "/mcp";
  expectSession(runInterop(*node, {"--url", url, "--token", "tok-123", "--call", "quorvel_usage"}));

  auto refused = runInterop(*node, {"--url", url, "--token", "wrong"});
  EXPECT_TRUE(refused.contains("error")) << refused.dump();
}

} // namespace
} // namespace mcpservertest
