// The JSON-RPC and MCP methods, driven through Server::handle without a transport.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_server.h"

namespace {

using nlohmann::ordered_json;

class Protocol : public ::testing::Test {
protected:
  std::unique_ptr<mcp::Server> server = mcptest::makeTestServer();
  std::shared_ptr<mcp::Session> session = std::make_shared<mcp::Session>("s1", "stdio");

  std::string raw(std::string_view frame) {
    return server->handle(session, frame).value_or("<none>");
  }
  ordered_json call(std::string_view frame) { return ordered_json::parse(raw(frame)); }
};

TEST_F(Protocol, InitializeAnswersExactly) {
  EXPECT_EQ(
      raw(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})"),
      R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{"listChanged":true}},"serverInfo":{"name":"test-server","version":"9.8.7"}}})");
}

TEST_F(Protocol, NegotiatesProtocolVersion) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"2024-11-05\"", "2024-11-05"},
      {"\"2025-03-26\"", "2025-03-26"},
      {"\"2025-06-18\"", "2025-06-18"},
      {"\"2025-11-25\"", "2025-11-25"},
      {"\"2024-10-07\"", "2025-11-25"},
      {"\"2099-01-01\"", "2025-11-25"},
      {"42", "2025-11-25"},
  };
  for (const auto& [sent, answered] : cases) {
    auto r =
        call(R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":)" +
             sent + "}}");
    EXPECT_EQ(r["id"], "a");
    EXPECT_EQ(r["result"]["protocolVersion"], answered) << sent;
  }
}

TEST_F(Protocol, InitializeHookSeesClientAndFeedsLaterCalls) {
  std::optional<mcp::InitializeInfo> seen;
  server->setInitializedHook([&](const mcp::InitializeInfo& info, mcp::Session& s) {
    seen = info;
    s.setValue("agent", std::string("from-hook"));
  });
  call(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099","clientInfo":{"name":"Claude Code","version":"2.1","title":"T","description":"D","websiteUrl":"https://x"},"extra":[1]}})");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->client.name, "Claude Code");
  EXPECT_EQ(seen->client.version, "2.1");
  EXPECT_EQ(seen->client.title, "T");
  EXPECT_EQ(seen->client.description, "D");
  EXPECT_EQ(seen->client.websiteUrl, "https://x");
  EXPECT_EQ(seen->requestedVersion, "2099");
  EXPECT_EQ(seen->protocolVersion, "2025-11-25");
  EXPECT_EQ((*seen->params)["extra"], ordered_json::array({1}));
  EXPECT_TRUE(session->initialized());

  auto r = call(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"whoami"}})");
  EXPECT_EQ(r["result"]["content"][0]["text"], "stdio|Claude Code|2.1|from-hook");
}

TEST_F(Protocol, ToolsListIsSortedWithSchemasAndAnnotations) {
  auto r = call(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  std::vector<std::string> names;
  for (const auto& t : r["result"]["tools"])
    names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "fail", "throws", "whoami", "zeta_wait"}));
  // Members in this order; annotations only where given; no description when empty.
  EXPECT_EQ(
      r["result"]["tools"][0].dump(),
      R"({"name":"echo","description":"Echoes its text.","inputSchema":{"type":"object","properties":{"text":{"type":"string","description":"What to echo"}},"required":["text"]},"annotations":{"readOnlyHint":true}})");
  EXPECT_EQ(r["result"]["tools"][2].dump(),
            R"({"name":"throws","inputSchema":{"type":"object","properties":{},"required":[]}})");

  // A tool registered later is listed from then on.
  server->addTool(mcp::Tool{.name = "added", .description = "Late."},
                  [](const mcp::ToolRequest&) { return mcp::ToolResult::ok(""); });
  auto again = call(R"({"jsonrpc":"2.0","id":"x","method":"tools/list"})");
  EXPECT_EQ(again["id"], "x");
  EXPECT_EQ(again["result"]["tools"][0]["name"], "added");
  EXPECT_EQ(again["result"]["tools"].size(), 6u);
}

TEST_F(Protocol, ToolCallResults) {
  struct Case {
    std::string params;
    std::string result;
  };
  const Case cases[] = {
      {R"({"name":"echo","arguments":{"text":"héllo <b>"}})",
       R"({"content":[{"type":"text","text":"héllo \u003cb\u003e"}]})"},
      // Mistyped or missing arguments reach the handler as they are.
      {R"({"name":"echo","arguments":{"text":5}})", R"({"content":[{"type":"text","text":""}]})"},
      {R"({"name":"echo"})", R"({"content":[{"type":"text","text":""}]})"},
      {R"({"name":"fail","arguments":{}})",
       R"({"content":[{"type":"text","text":"Failed to fail: boom"}],"isError":true})"},
      {R"({"name":"nope","arguments":{}})",
       R"({"content":[{"type":"text","text":"Tool nope not found"}],"isError":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raw(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":)" + c.params + "}"),
              R"({"jsonrpc":"2.0","id":7,"result":)" + c.result + "}")
        << c.params;
  }
}

TEST_F(Protocol, ErrorsFollowJsonRpc) {
  struct Case {
    std::string frame;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":)",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"\xff", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"id":4,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":7})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"ping","params":"x"})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"arguments":{}}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"Invalid params: missing tool name"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"initialize","params":[]})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"Invalid params"}})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"throws"}})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32603,"message":"Internal error: kaput"}})"},
      {R"({"jsonrpc":"2.0","id":"p","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"p","result":{}})"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{}})"},
      // Notifications and responses are never answered.
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "<none>"},
      {R"({"jsonrpc":"2.0","method":"notifications/whatever","params":3})", "<none>"},
      {R"({"jsonrpc":"2.0","id":3,"result":{}})", "<none>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(raw(c.frame), c.answer) << c.frame;
}

} // namespace
