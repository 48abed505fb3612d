// Naming the coding agent and the model of a session.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "mcpserver/server.h"
#include "mcpserver/status.h"
#include "quorvel/client.h"
#include "support/fake_service.h"
#include "support/temp_home.h"

namespace mcpserver {
namespace {

using nlohmann::ordered_json;
using testsupport::ScopedEnv;

// Matching follows the table's order, not the position in the text: "rivez with claude" gives
// rivez, while "made for cursor and claude" gives claude. Unmatched text is trimmed and
// lower-cased. CR, LF and tab become spaces, so "\r\n" turns into two spaces and the trailing tab
// is trimmed.
TEST(NormalizeAgentType, FirstMatchingRowWins) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"Rivez CLI", "rivez"},
      {"Claude Code", "claude"},
      {"cursor-vscode", "cursor"},
      {"GitHub Copilot", "copilot"},
      {"Windsurf", "windsurf"},
      {"gemini-cli-mcp-client", "gemini"},
      {"Kiro", "kiro"},
      {"Cline", "cline"},
      {"Continue", "continue"},
      {"opencode", "opencode"},
      {"goose", "goose"},
      {"Qodo Gen", "qodo"},
      {"Factory Droid", "droid"},
      {"factory", "droid"},
      {"droid", "droid"},
      {"rivez with claude", "rivez"},
      {"made for cursor and claude", "claude"},
      {"  My Editor  ", "my editor"},
      {"Evil\r\nX-Forwarded-For: 1\t", "evil  x-forwarded-for: 1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalizeAgentType(c.text), c.want) << c.text;
}

// Name, title and description are all read; version is not. An empty clientInfo yields an empty
// value and an empty source.
TEST(DetectAgentFromClientInfo, JoinsNameTitleAndDescription) {
  EXPECT_EQ(detectAgentFromClientInfo({.name = "Claude Code"}).value, "claude");
  EXPECT_EQ(detectAgentFromClientInfo({.name = "Claude Code"}).source, "initialize:clientInfo");
  EXPECT_EQ(detectAgentFromClientInfo({.name = "Factory Droid"}).value, "droid");
  EXPECT_EQ(
      detectAgentFromClientInfo({.name = "ide", .description = "bridges cursor and claude"}).value,
      "claude");
  EXPECT_EQ(detectAgentFromClientInfo({.name = "My Editor", .version = "cursor"}).value,
            "my editor")
      << "the version is not read";
  EXPECT_EQ(detectAgentFromClientInfo({.title = "Kiro"}).value, "kiro");
  identity none = detectAgentFromClientInfo({});
  EXPECT_EQ(none.value, "");
  EXPECT_EQ(none.source, "");
}

// The value is trimmed. A blank value gives an empty model with source "fallback".
TEST(DetectSessionModelIdentity, ReadsTrimmedEnvironment) {
  {
    ScopedEnv model("QUORVEL_MODEL", " m1 ");
    identity id = detectSessionModelIdentity();
    EXPECT_EQ(id.value, "m1");
    EXPECT_EQ(id.source, "env:QUORVEL_MODEL");
  }
  ScopedEnv blank("QUORVEL_MODEL", "   ");
  identity id = detectSessionModelIdentity();
  EXPECT_EQ(id.value, "");
  EXPECT_EQ(id.source, "fallback");
}

// A JSON-RPC initialize request with id 1 and a fixed protocol version, carrying the given
// clientInfo.
std::string initializeFrame(const ordered_json& clientInfo) {
  return base::gojson::marshal(
      ordered_json{{"jsonrpc", "2.0"},
                   {"id", 1},
                   {"method", "initialize"},
                   {"params", {{"protocolVersion", "2025-06-18"}, {"clientInfo", clientInfo}}}});
}

// A non-empty baseline lets the tests see which fields initialize changes and that Mode and
// Warnings survive it.
bootstrapStatus startingStatus() {
  bootstrapStatus s;
  s.Mode = "degraded";
  s.Transport = "stdio";
  s.AgentType = "unknown";
  s.AgentDetectionSource = "fallback";
  s.ModelDetectionSource = "fallback";
  s.Warnings = {"w"};
  return s;
}

// A server on a fresh status whose service client talks to a fake service; initialize()
// runs one client initialization through it and then one service request, whose headers show
// what the client was told.
class InitializeHook : public ::testing::Test {
protected:
  InitializeHook() {
    svc.on("GET", "/v1/usage", testsupport::Answer::json("{}"));
    setBootstrapState(startingStatus());
  }
  ~InitializeHook() override { setBootstrapState({}); }

  // Each call builds a new service client and server, runs initialize on a stdio session "s1",
  // then makes one usage request. The headers of that request show what the client was told. If no
  // request was recorded, an empty request is returned.
  testsupport::RecordedRequest initialize(const ordered_json& clientInfo) {
    auto client = newMCPClient(svc.url(), "k");
    auto server = newMCPServer("dev", client);
    auto session = std::make_shared<mcp::Session>("s1", "stdio");
    auto answer = server->handle(session, initializeFrame(clientInfo));
    EXPECT_TRUE(answer);
    if (answer) {
      EXPECT_EQ(ordered_json::parse(*answer)["result"]["serverInfo"],
                (ordered_json{{"name", "quorvel"}, {"version", "dev"}}));
    }
    EXPECT_TRUE(client->Usage(base::Context::background()));
    auto reqs = svc.requestsTo("GET", "/v1/usage");
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? testsupport::RecordedRequest{} : reqs.back();
  }

  testsupport::FakeService svc;
};

// The detected agent and the trimmed model are written to the status and sent as X-Agent and
// X-Model. The mode and warnings stay as they were.
TEST_F(InitializeHook, NamesAgentAndModelForStatusAndServiceClient) {
  ScopedEnv model("QUORVEL_MODEL", " m1 ");
  auto req = initialize({{"name", "Claude Code"}});

  bootstrapStatus s = currentBootstrapStatus();
  EXPECT_EQ(s.AgentType, "claude");
  EXPECT_EQ(s.AgentDetectionSource, "initialize:clientInfo");
  EXPECT_EQ(s.Model, "m1");
  EXPECT_EQ(s.ModelDetectionSource, "env:QUORVEL_MODEL");
  EXPECT_EQ(s.Mode, "degraded");
  EXPECT_EQ(s.Warnings, std::vector<std::string>{"w"});
  EXPECT_EQ(req.header("X-Agent"), "claude");
  EXPECT_EQ(req.header("X-Model"), "m1");
}

// A blank name and an unset model change nothing in the status, and neither header is sent.
TEST_F(InitializeHook, NothingToNameLeavesStatusAlone) {
  ScopedEnv model("QUORVEL_MODEL", std::nullopt);
  auto req = initialize({{"name", " "}, {"version", "1"}});

  bootstrapStatus s = currentBootstrapStatus();
  EXPECT_EQ(s.AgentType, "unknown");
  EXPECT_EQ(s.AgentDetectionSource, "fallback");
  EXPECT_EQ(s.Model, "");
  EXPECT_FALSE(req.hasHeader("X-Agent"));
  EXPECT_FALSE(req.hasHeader("X-Model"));
}

// Without a session the status agent is used. A session whose client names Cursor wins over it,
// and an anonymous session falls back to the status. After a reset, the status reports "unknown".
TEST(CurrentMCPAgentTypeForContext, PrefersTheCallingClient) {
  bootstrapStatus s = startingStatus();
  s.AgentType = "claude";
  setBootstrapState(s);

  mcp::ToolRequest noSession;
  EXPECT_EQ(currentMCPAgentTypeForContext(noSession), "claude");

  auto cursor = std::make_shared<mcp::Session>("a", "http");
  cursor->setInitializeInfo({.client = {.name = "Cursor"}});
  EXPECT_EQ(currentMCPAgentTypeForContext({.session = cursor}), "cursor");

  auto anonymous = std::make_shared<mcp::Session>("b", "http");
  anonymous->setInitializeInfo({.client = {}});
  EXPECT_EQ(currentMCPAgentTypeForContext({.session = anonymous}), "claude");

  setBootstrapState({});
  EXPECT_EQ(currentMCPAgentTypeForContext({.session = anonymous}), "unknown");
}

} // namespace
} // namespace mcpserver
