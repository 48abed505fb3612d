// The stdio transport over real pipes, in process.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <set>

#include "stdio_harness.h"
#include "test_server.h"

namespace {

using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Every line is one whole JSON-RPC 2.0 answer.
void expectOnlyFrames(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    auto msg = ordered_json::parse(line, nullptr, false);
    ASSERT_TRUE(msg.is_object()) << line.substr(0, 200);
    EXPECT_EQ(msg["jsonrpc"], "2.0");
    EXPECT_TRUE(msg.contains("id"));
    EXPECT_NE(msg.contains("result"), msg.contains("error"));
  }
}

TEST(Stdio, SessionAndErrorsThenEndOfInput) {
  auto server = mcptest::makeTestServer();
  mcptest::StdioHarness h(*server);
  auto& c = *h.client;

  auto init = c.initialize("2025-03-26", "Cursor");
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(init["result"]["serverInfo"],
            (ordered_json{{"name", "test-server"}, {"version", "9.8.7"}}));

  // Broken input is answered and the server goes on; a blank line and CRLF are tolerated.
  c.sendRaw("{not json");
  c.sendRaw("");
  c.sendRaw(R"({"jsonrpc":"2.0","id":50,"method":"no/such"})"
            "\r");
  auto parseError = c.readFrame();
  ASSERT_TRUE(parseError);
  EXPECT_EQ(*parseError,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  EXPECT_EQ(c.waitFor(50)["error"]["code"], -32601);

  EXPECT_EQ(c.request("ping")["result"], ordered_json::object());
  auto who = c.request("tools/call", {{"name", "whoami"}});
  EXPECT_EQ(who["result"]["content"][0]["text"], "stdio|Cursor|1.0.0|agent:Cursor");

  // A last frame without its line end still counts.
  c.writeBytes(R"({"jsonrpc":"2.0","id":99,"method":"tools/list"})");
  h.closeInput();
  h.join();
  EXPECT_TRUE(h.result()) << h.result().error().message();
  EXPECT_EQ(c.waitFor(99)["result"]["tools"].size(), 5u);
  EXPECT_FALSE(c.readFrame(200ms)); // output closed, nothing else was written
  expectOnlyFrames(c.frames());
}

// An agent whose string was cut inside an emoji sends half a surrogate pair; the call is
// answered as any other, that half read as U+FFFD.
TEST(Stdio, UnpairedSurrogateEscapeIsReadNotRefused) {
  auto server = mcptest::makeTestServer();
  mcptest::StdioHarness h(*server);
  auto& c = *h.client;
  c.initialize("2025-03-26", "Cursor");
  c.sendRaw(R"({"jsonrpc":"2.0","id":7,"method":"tools/call",)"
            R"("params":{"name":"echo","arguments":{"text":"cut \ud83d"}}})");
  auto answer = c.waitFor(7);
  EXPECT_FALSE(answer.contains("error")) << answer.dump();
  EXPECT_EQ(answer["result"]["content"][0]["text"], "cut \xEF\xBF\xBD");
  expectOnlyFrames(c.frames());
}

TEST(Stdio, ConcurrentSlowCallsAnswerWholeAndDoNotBlockPing) {
  auto server = mcptest::makeTestServer({.toolWorkers = 8});
  mcptest::StdioHarness h(*server);
  auto& c = *h.client;
  c.initialize("2025-06-18", "t");

  constexpr int kCalls = 20;
  constexpr int kSize = 100000; // larger than a pipe's buffer, so a frame takes many writes
  mcptest::resetConcurrentWaits();
  std::set<int> ids;
  for (int i = 0; i < kCalls; ++i) {
    ids.insert(c.send(
        "tools/call",
        {{"name", "zeta_wait"},
         {"arguments", {{"ms", 300}, {"size", kSize}, {"tag", std::string(1, char('a' + i))}}}}));
  }
  const int ping = c.send("ping");
  auto first = c.readFrame();
  ASSERT_TRUE(first);
  EXPECT_EQ(ordered_json::parse(*first)["id"], ping) << "ping waited behind the slow calls";

  for (int id : ids) {
    auto answer = c.waitFor(id);
    ASSERT_TRUE(answer.is_object()) << id;
    std::string text = answer["result"]["content"][0]["text"];
    ASSERT_GE(text.size(), size_t(kSize));
    // One call's text only: nothing of another frame got in between.
    EXPECT_EQ(text.find_first_not_of(text[0], 2), std::string::npos);
  }
  // The calls ran side by side, as many at once as there are workers.
  EXPECT_EQ(mcptest::peakConcurrentWaits(), 8);
  h.closeInput();
  h.join();
  expectOnlyFrames(c.frames());
}

TEST(Stdio, EndOfInputLetsInFlightCallsAnswer) {
  auto server = mcptest::makeTestServer();
  mcptest::StdioHarness h(*server);
  auto& c = *h.client;
  mcptest::resetConcurrentWaits();
  int id =
      c.send("tools/call", {{"name", "zeta_wait"}, {"arguments", {{"ms", 200}, {"tag", "late"}}}});
  ASSERT_TRUE(mcptest::waitForConcurrentWaits(1));
  h.closeInput();
  auto answer = c.waitFor(id);
  EXPECT_EQ(answer["result"]["content"][0]["text"], "late:");
  h.join();
  EXPECT_TRUE(h.result());
}

TEST(Stdio, StuckCallIsCanceledAfterTheDrainTimeout) {
  auto server = mcptest::makeTestServer();
  mcptest::StdioHarness h(*server, {.handleSignals = false, .drainTimeout = 100ms});
  auto& c = *h.client;
  mcptest::resetConcurrentWaits();
  c.send("tools/call", {{"name", "zeta_wait"}, {"arguments", {{"ms", 60000}}}});
  ASSERT_TRUE(mcptest::waitForConcurrentWaits(1));
  const auto start = Clock::now();
  h.closeInput();
  h.join();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(h.result());
  // The canceled call's answer comes after the end of serving and is dropped: the output ends
  // with no frame.
  EXPECT_FALSE(c.readFrame(2s));
}

// A call the client cancels stops at once and is never answered, whether it was running or
// still waiting for a worker.
TEST(Stdio, ACancelledCallEndsUnanswered) {
  auto server = mcptest::makeTestServer({.toolWorkers = 1});
  mcptest::StdioHarness h(*server);
  auto& c = *h.client;
  mcptest::resetConcurrentWaits();
  auto cancel = [&](int id) {
    c.sendRaw(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
              std::to_string(id) + R"(,"reason":"user pressed Esc"}})");
  };
  const auto start = Clock::now();
  int running = c.send("tools/call", {{"name", "zeta_wait"}, {"arguments", {{"ms", 60000}}}});
  ASSERT_TRUE(mcptest::waitForConcurrentWaits(1));
  int queued = c.send("tools/call", {{"name", "zeta_wait"}, {"arguments", {{"ms", 60000}}}});
  int after = c.send("tools/call", {{"name", "echo"}, {"arguments", {{"text", "next"}}}});
  cancel(queued);
  cancel(running);
  // The worker is free again: the call after them is answered, theirs never are.
  EXPECT_EQ(c.waitFor(after)["result"]["content"][0]["text"], "next");
  EXPECT_LT(Clock::now() - start, 10s);
  h.closeInput();
  h.join();
  EXPECT_TRUE(h.result());
  while (c.readFrame(200ms)) {
  }
  for (const auto& frame : c.frames()) {
    auto id = ordered_json::parse(frame)["id"];
    EXPECT_NE(id, running) << frame;
    EXPECT_NE(id, queued) << frame;
  }
}

TEST(Stdio, TerminationSignalEndsServing) {
  auto server = mcptest::makeTestServer();
  mcptest::StdioHarness h(*server, {.handleSignals = true});
  auto& c = *h.client;
  ASSERT_TRUE(c.request("ping").is_object()); // the handlers are in place once it serves
  ::kill(::getpid(), SIGTERM);
  h.join();
  EXPECT_TRUE(h.result());
  EXPECT_TRUE(h.done());
  // The previous disposition is back.
  struct sigaction now {};
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(Stdio, OversizedAndDeepMessagesAreAnsweredAndServingGoesOn) {
  auto server = mcptest::makeTestServer();
  mcptest::StdioHarness h(*server, {.handleSignals = false, .maxLineBytes = 1000});
  auto& c = *h.client;
  c.initialize("2025-06-18", "t");

  // Over the limit: answered as soon as the limit is passed, the rest of the line is dropped.
  const std::string big = R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"x":")" +
                          std::string(5000, 'a') + "\"}}";
  c.writeBytes(big.substr(0, 2000));
  auto early = c.readFrame(2s);
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"
                    R"("message":"Invalid Request: message larger than 1000 bytes"}})");
  c.writeBytes(big.substr(2000) + "\n");
  EXPECT_EQ(c.request("ping")["result"], ordered_json::object());

  // Exactly at the limit is fine.
  std::string fits = R"({"jsonrpc":"2.0","id":8,"method":"ping","params":{"x":""}})";
  fits.insert(fits.size() - 3, std::string(1000 - fits.size(), 'b'));
  ASSERT_EQ(fits.size(), 1000u);
  c.sendRaw(fits);
  EXPECT_EQ(c.waitFor(8)["result"], ordered_json::object());

  // Nested deeper than the limit: refused before a tree is built.
  c.sendRaw(std::string(200, '['));
  auto deep = ordered_json::parse(*c.readFrame(2s));
  EXPECT_EQ(deep["error"]["code"], -32700);
  EXPECT_EQ(deep["error"]["message"], "Parse error: nested deeper than 128 levels");
  EXPECT_EQ(c.request("ping")["result"], ordered_json::object());
  expectOnlyFrames(c.frames());
}

} // namespace
