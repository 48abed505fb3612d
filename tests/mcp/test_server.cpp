#include "test_server.h"

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace mcptest {

using nlohmann::ordered_json;

namespace {

ordered_json schema(ordered_json properties, ordered_json required = ordered_json::array()) {
  return {
      {"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

std::string stringArg(const mcp::ToolRequest& req, const char* key) {
  const auto& a = *req.arguments;
  if (a.is_object() && a.contains(key) && a[key].is_string())
    return a[key].get<std::string>();
  return {};
}

int intArg(const mcp::ToolRequest& req, const char* key, int fallback) {
  const auto& a = *req.arguments;
  if (a.is_object() && a.contains(key) && a[key].is_number())
    return a[key].get<int>();
  return fallback;
}

std::atomic<int> g_running{0};
std::atomic<int> g_peak{0};

} // namespace

int peakConcurrentWaits() {
  return g_peak.load();
}
void resetConcurrentWaits() {
  g_peak = 0;
}
bool waitForConcurrentWaits(int n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (g_peak.load() < n) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::unique_ptr<mcp::Server> makeTestServer(TestServerOptions options) {
  auto server = std::make_unique<mcp::Server>(
      "test-server", "9.8.7", mcp::ServerOptions{.toolWorkers = options.toolWorkers});
  // Registered out of name order on purpose: tools/list sorts.
  server->addTool({"zeta_wait", "Waits for `ms` milliseconds (or until the session ends).",
                   schema({{"ms", {{"type", "number"}}}, {"size", {{"type", "number"}}}})},
                  [](const mcp::ToolRequest& req) {
                    int ms = intArg(req, "ms", 100);
                    int now = ++g_running;
                    for (int peak = g_peak;
                         now > peak && !g_peak.compare_exchange_weak(peak, now);) {
                    }
                    auto err = req.ctx.sleep(std::chrono::milliseconds(ms));
                    --g_running;
                    if (err)
                      return mcp::ToolResult::error("stopped: " + err->message());
                    // A large answer, so that interleaved writes would show.
                    std::string tag = stringArg(req, "tag");
                    int size = intArg(req, "size", 0);
                    std::string text = tag + ":";
                    while (static_cast<int>(text.size()) < size)
                      text += tag.empty() ? "x" : tag;
                    return mcp::ToolResult::ok(text);
                  });
  server->addTool(
      {"echo", "Echoes its text.",
       schema({{"text", {{"type", "string"}, {"description", "What to echo"}}}}, {"text"}),
       ordered_json{{"readOnlyHint", true}}},
      [](const mcp::ToolRequest& req) { return mcp::ToolResult::ok(stringArg(req, "text")); });
  server->addTool(
      {"fail", "Always fails.", schema(ordered_json::object())},
      [](const mcp::ToolRequest&) { return mcp::ToolResult::error("Failed to fail: boom"); });
  server->addTool(
      {"throws", "", schema(ordered_json::object())},
      [](const mcp::ToolRequest&) -> mcp::ToolResult { throw std::runtime_error("kaput"); });
  server->addTool({"whoami", "Reports the calling session.", schema(ordered_json::object())},
                  [](const mcp::ToolRequest& req) {
                    auto agent = req.session->value("agent");
                    std::string stored = agent.has_value() ? std::any_cast<std::string>(agent) : "";
                    auto info = req.session->clientInfo();
                    return mcp::ToolResult::ok(req.session->transport() + "|" + info.name + "|" +
                                               info.version + "|" + stored);
                  });
  server->setInitializedHook([](const mcp::InitializeInfo& info, mcp::Session& session) {
    std::string title;
    if (info.params->contains("clientInfo"))
      title = info.client.title;
    session.setValue("agent", "agent:" + info.client.name + title);
  });
  return server;
}

} // namespace mcptest
