// The reference TypeScript client (tests/mcp/interop) against this server, over HTTP with a
// bearer token and over stdio. Skipped when node or the pinned SDK is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "http_harness.h"
#include "support/node_interop.h"
#include "test_server.h"

namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* kServeStdioVar = "QUORVEL_MCP_TEST_STDIO_SERVER";

// Started with QUORVEL_MCP_TEST_STDIO_SERVER=1, this test binary is the stdio server that the
// interop client spawns: it serves the test tools on its own standard input and output.
const bool g_servedStdio = [] {
  const char* v = std::getenv(kServeStdioVar);
  if (v == nullptr || std::string_view(v) != "1")
    return false;
  auto server = mcptest::makeTestServer();
  auto served = server->serveStdio();
  std::_Exit(served ? 0 : 1);
}();

using testsupport::runInterop;

std::vector<std::string> toolNames(const ordered_json& out) {
  std::vector<std::string> names;
  for (const auto& t : out["tools"])
    names.push_back(t["name"]);
  return names;
}

const std::vector<std::string> kToolNames = {"echo", "fail", "throws", "whoami", "zeta_wait"};

TEST(Interop, ReferenceClientOverHttpWithBearerToken) {
  auto node = testsupport::findInteropNode();
  if (!node)
    GTEST_SKIP() << "node or the pinned SDK is not installed";
  auto server = mcptest::makeTestServer();
  mcp::HttpOptions opts;
  opts.middleware = [](const mcp::HttpRequest& r) -> std::optional<mcp::HttpResponse> {
    if (r.header("Authorization") == "Bearer tok-123")
      return std::nullopt;
    return mcp::HttpResponse{.status = 401, .body = "unauthorized\n"};
  };
  mcptest::HttpHarness h(*server, opts);
  const std::string url = "http://127.0.0.1:" + std::to_string(h.port) + "/mcp";

  auto out = runInterop(*node, {"--url", url, "--token", "tok-123", "--call", "echo", "--args",
                                R"({"text":"olá <mundo>"})"});
  ASSERT_TRUE(out.is_object());
  ASSERT_FALSE(out.contains("error")) << out.dump();
  EXPECT_EQ(out["serverInfo"], (ordered_json{{"name", "test-server"}, {"version", "9.8.7"}}));
  EXPECT_EQ(out["protocolVersion"], "2025-11-25");
  EXPECT_EQ(out["capabilities"]["tools"]["listChanged"], true);
  EXPECT_EQ(toolNames(out), kToolNames);
  EXPECT_EQ(out["call"]["content"][0]["text"], "olá <mundo>");
  EXPECT_EQ(h.http->sessionCount(), 0u); // the client ended its session with DELETE

  auto refused = runInterop(*node, {"--url", url, "--token", "wrong"});
  EXPECT_TRUE(refused.contains("error")) << refused.dump();
}

TEST(Interop, ReferenceClientOverStdio) {
  auto node = testsupport::findInteropNode();
  if (!node)
    GTEST_SKIP() << "node or the pinned SDK is not installed";
  auto self = fs::read_symlink("/proc/self/exe").string();
  auto out = runInterop(*node, {"--call", "whoami", "--", self}, {{kServeStdioVar, "1"}});
  ASSERT_TRUE(out.is_object());
  ASSERT_FALSE(out.contains("error")) << out.dump();
  EXPECT_EQ(out["serverInfo"]["name"], "test-server");
  EXPECT_EQ(toolNames(out), kToolNames);
  EXPECT_EQ(out["call"]["content"][0]["text"], "stdio|quorvel-interop|1.0.0|agent:quorvel-interop");

  // An unknown tool comes back as an error result the client accepts.
  auto unknown = runInterop(*node, {"--call", "missing", "--", self}, {{kServeStdioVar, "1"}});
  EXPECT_EQ(unknown["call"]["isError"], true) << unknown.dump();
}

} // namespace
