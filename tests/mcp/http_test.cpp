// The streamable HTTP transport over real HTTP on the loopback interface.
#include "mcp/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "http_harness.h"
#include "support/mcp_client.h"
#include "test_server.h"

namespace {

using nlohmann::ordered_json;
using testsupport::McpHttpClient;

// A raw JSON-RPC ping with id 1, sent through post and send where a test needs the exact body; its
// answer is expected to carry an empty result object (see 234).
constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// Tells whether an IPv6 socket can bind ::1, so the wildcard check at 459 skips the ::1 probe on
// hosts without IPv6. The zeroed address has port 0, so the kernel picks a free port and a failed
// bind points at the address rather than a busy port.
bool hasIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0)
    return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Follows one session from initialize through tool calls, notifications, a refused GET and DELETE,
// and checks that a second client's session stays separate throughout.
TEST(Http, SessionLifecycle) {
  auto server = mcptest::makeTestServer();
  mcptest::HttpHarness h(*server);
  McpHttpClient c = h.client();

  auto init = c.initialize("2024-11-05", "Windsurf");
  ASSERT_EQ(init.status, 200) << init.body;
  EXPECT_EQ(init.header("Content-Type"), "application/json");
  // The session id must match a lowercase version-4 UUID: the first digit of the third group is 4
  // and the first digit of the fourth group is 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      c.sessionId(),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << c.sessionId();
  EXPECT_EQ(init.json()["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(init.json()["result"]["serverInfo"]["name"], "test-server");
  // One initialize makes exactly one session. The count at 181 is still 1 because c's session was
  // deleted while other's remains.
  EXPECT_EQ(h.http->sessionCount(), 1u);

  auto who = c.request("tools/call", {{"name", "whoami"}});
  EXPECT_EQ(who.status, 200);
  // The whoami text carries the transport and the client name given at initialize, so it shows
  // which session's client information answered the call.
  EXPECT_EQ(who.json()["result"]["content"][0]["text"], "http|Windsurf|1.0.0|agent:Windsurf");

  // A second client gets its own session and its own client information.
  McpHttpClient other = h.client();
  other.initialize("2025-06-18", "Zed");
  EXPECT_NE(other.sessionId(), c.sessionId());
  EXPECT_EQ(
      other.request("tools/call", {{"name", "whoami"}}).json()["result"]["content"][0]["text"],
      "http|Zed|1.0.0|agent:Zed");

  // Notifications and responses are accepted without a body.
  auto note = c.post(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})");
  // A message without an id is answered with 202 and an empty body. The same holds at 169 for a
  // response to a server request (id "srv-1" with a result).
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");
  EXPECT_EQ(c.post(R"({"jsonrpc":"2.0","id":"srv-1","result":{}})").status, 202);

  // Nothing to push: GET is not allowed.
  auto get =
      c.send("GET", "/mcp", {{"Mcp-Session-Id", c.sessionId()}, {"Accept", "text/event-stream"}});
  // The 405 answer lists only POST and DELETE in its Allow header.
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.header("Allow"), "POST, DELETE");

  // DELETE ends the session; afterwards it is unknown.
  EXPECT_EQ(c.send("DELETE", "/mcp", {{"Mcp-Session-Id", c.sessionId()}}).status, 200);
  // Once deleted, the id is unknown: a request and a second DELETE both get 404, while the other
  // client's session at 182 still answers.
  EXPECT_EQ(c.request("ping").status, 404);
  EXPECT_EQ(c.send("DELETE", "/mcp", {{"Mcp-Session-Id", c.sessionId()}}).status, 404);
  EXPECT_EQ(h.http->sessionCount(), 1u);
  EXPECT_EQ(other.request("ping").status, 200);
}

// Each case is method, extra headers, body, expected HTTP status and expected JSON-RPC code. A
// missing session header gives 400 and -32000, an unknown id gives 404 and -32001, for requests,
// notifications and DELETE alike.
TEST(Http, SessionHeaderRequired) {
  auto server = mcptest::makeTestServer();
  mcptest::HttpHarness h(*server);
  McpHttpClient c = h.client();
  using McpHttpHeaders = testsupport::McpHttpHeaders;
  const std::vector<std::tuple<std::string, McpHttpHeaders, std::string, int, int>> cases = {
      {"POST", {}, kPing, 400, -32000},
      {"POST", {{"Mcp-Session-Id", "no-such-session"}}, kPing, 404, -32001},
      {"POST", {}, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 400, -32000},
      {"DELETE", {}, "", 400, -32000},
      {"DELETE", {{"Mcp-Session-Id", "no-such-session"}}, "", 404, -32001},
  };
  for (const auto& [method, headers, body, status, code] : cases) {
    auto r = c.send(method, "/mcp", headers, body);
    EXPECT_EQ(r.status, status) << method << " " << body;
    // Even these transport errors come back with a JSON-RPC error body carrying the code.
    EXPECT_EQ(r.json()["error"]["code"], code) << r.body;
  }
}

TEST(Http, MalformedBodiesAndProtocolVersionHeader) {
  auto server = mcptest::makeTestServer();
  mcptest::HttpHarness h(*server);
  McpHttpClient c = h.client();
  ASSERT_EQ(c.initialize("2025-06-18", "t").status, 200);

  // An unparseable body gets 400 with id null and -32700. The comparison is byte for byte, so key
  // order and spacing of this answer are fixed.
  auto bad = c.post("{oops");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  // A batch (a JSON array), even of one valid ping, is refused with 400 and -32600 instead of
  // being processed.
  auto batch = c.post(std::string("[") + kPing + "]");
  EXPECT_EQ(batch.status, 400);
  EXPECT_EQ(batch.json()["error"]["code"], -32600);
  // JSON-RPC errors of a well-formed request are ordinary answers.
  auto unknown = c.request("no/such");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.json()["error"]["code"], -32601);

  // A known MCP-Protocol-Version passes; an unknown value gets 400 even inside a valid session.
  EXPECT_EQ(c.post(kPing, {{"MCP-Protocol-Version", "2025-06-18"}}).status, 200);
  EXPECT_EQ(c.post(kPing, {{"MCP-Protocol-Version", "1999-01-01"}}).status, 400);
}

TEST(Http, AnswersAsOneEventWhenOnlyEventStreamIsAccepted) {
  auto server = mcptest::makeTestServer();
  mcptest::HttpHarness h(*server);
  McpHttpClient c = h.client();
  c.initialize("2025-06-18", "t");
  auto r = c.post(kPing, {{"Accept", "text/event-stream"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
  // The single reply is framed as one server-sent event: an "event: message" line, one "data:"
  // line holding the JSON, and a blank line ending the event.
  EXPECT_EQ(r.body, "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n");
  // Both accepted (what clients send): plain JSON.
  EXPECT_EQ(c.post(kPing).header("Content-Type"), "application/json");
}

TEST(Http, OnlyTheEndpointPathIsServed) {
  auto server = mcptest::makeTestServer();
  mcptest::HttpHarness h(*server);
  McpHttpClient c = h.client();
  // The path must equal "/mcp" exactly: a trailing slash, a longer name or a sub-path each get 404
  // with a plain-text body, before any session check.
  for (std::string path : {"/", "/mcp/", "/mcpx", "/other", "/mcp/sub"}) {
    auto r = c.send("POST", path, {}, kPing);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  // On the right path, an unsupported method gets 405 rather than 404.
  EXPECT_EQ(c.send("PUT", "/mcp", {}, kPing).status, 405);

  // The endpoint "/" takes every path.
  mcptest::HttpHarness root(*server, {.path = "/"});
  McpHttpClient rc = root.client();
  rc.initialize("2025-06-18", "t");
  EXPECT_EQ(rc.send("POST", "/any/thing", {{"Mcp-Session-Id", rc.sessionId()}}, kPing).status, 200);
}

TEST(Http, ForeignOriginAndHostAreRefused) {
  auto server = mcptest::makeTestServer();
  mcptest::HttpHarness h(*server);
  McpHttpClient c = h.client();
  const std::string port = std::to_string(h.port);
  const std::pair<std::string, int> origins[] = {
      {"http://localhost:3000", 200},
      {"http://127.0.0.1", 200},
      {"https://[::1]:8443", 200},
      {"http://127.9.9.9:1", 200},
      {"https://evil.example", 403},
      {"http://localhost.evil.example", 403},
      {"null", 403},
      {"file://localhost", 403},
  };
  for (const auto& [origin, status] : origins) {
    // Each probe is an initialize request, so a passing origin gets 200 without a session header.
    auto r = c.send("POST", "/mcp", {{"Origin", origin}},
                    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
    EXPECT_EQ(r.status, status) << origin;
  }
  const std::pair<std::string, int> hosts[] = {
      {"localhost:" + port, 200}, {"127.0.0.1:" + port, 200},    {"[::1]:" + port, 200},
      {"LOCALHOST", 200},         {"evil.example:" + port, 403}, {"10.0.0.1", 403},
  };
  for (const auto& [host, status] : hosts) {
    auto r = c.send("POST", "/mcp", {{"Host", host}},
                    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
    EXPECT_EQ(r.status, status) << host;
    if (status == 403) {
      EXPECT_EQ(r.json()["error"]["message"], "Forbidden: invalid Host header");
    }
  }

  // Listening on every interface, any Host is fine (the Origin rule still holds).
  mcptest::HttpHarness wide(*server, {}, "0.0.0.0:0");
  McpHttpClient wc = wide.client();
  EXPECT_EQ(wc.send("POST", "/mcp", {{"Host", "mcp.example:1"}},
                    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})")
                .status,
            200);
  EXPECT_EQ(wc.send("POST", "/mcp", {{"Origin", "https://evil.example"}}, kPing).status, 403);
}

TEST(Http, MiddlewareSeesTheRequestAndCanAnswer) {
  auto server = mcptest::makeTestServer();
  // seen is filled on the server's threads and read by the test thread, so every access holds mu.
  std::vector<mcp::HttpRequest> seen;
  std::mutex mu;
  mcp::HttpOptions opts;
  // Returning nullopt lets the request go on to the MCP handling; returning a response sends that
  // response as it is.
  opts.middleware = [&](const mcp::HttpRequest& r) -> std::optional<mcp::HttpResponse> {
    std::lock_guard lock(mu);
    seen.push_back(r);
    if (r.header("authorization") == "Bearer s3cret")
      return std::nullopt;
    // The fields are, in order: status, extra headers, content type and body.
    return mcp::HttpResponse{401,
                             {{"WWW-Authenticate", "Bearer realm=\"quorvel\""}},
                             "text/plain; charset=utf-8",
                             "unauthorized\n"};
  };
  mcptest::HttpHarness h(*server, opts);
  McpHttpClient c = h.client();

  auto refused = c.initialize("2025-06-18", "t");
  // The refused initialize carries the middleware's status, header and body unchanged.
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "unauthorized\n");
  EXPECT_EQ(refused.header("WWW-Authenticate"), "Bearer realm=\"quorvel\"");
  // Other paths are not found before the middleware runs.
  EXPECT_EQ(c.send("POST", "/elsewhere", {}, kPing).status, 404);

  c.setHeader("Authorization", "Bearer s3cret");
  EXPECT_EQ(c.initialize("2025-06-18", "t").status, 200);
  std::lock_guard lock(mu);
  // seen[0] is the refused initialize and seen[1] the authorized one. The request to /elsewhere at
  // 323 is not recorded, since it got 404 before the middleware ran.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/mcp");
  EXPECT_TRUE(seen[0].remoteAddr.starts_with("127.0.0.1:")) << seen[0].remoteAddr;
  // Header lookup ignores letter case: "Authorization", sent by the client, is found both as
  // "authorization" (308) and as "AUTHORIZATION".
  EXPECT_EQ(seen[1].header("AUTHORIZATION"), "Bearer s3cret");
}

TEST(Http, SlowCallDoesNotBlockOtherRequests) {
  auto server = mcptest::makeTestServer();
  mcptest::HttpHarness h(*server);
  McpHttpClient c = h.client();
  c.initialize("2025-06-18", "t");
  // Resetting the counter first lets waitForConcurrentWaits(1) prove the slow tool is running
  // before timing starts, so the ping is measured while it runs.
  mcptest::resetConcurrentWaits();
  auto slow = std::async(std::launch::async, [&] {
    McpHttpClient s = h.client();
    s.setSessionId(c.sessionId());
    return s.request("tools/call",
                     {{"name", "zeta_wait"}, {"arguments", {{"ms", 1500}, {"tag", "s"}}}});
  });
  ASSERT_TRUE(mcptest::waitForConcurrentWaits(1));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.request("ping").status, 200);
  // The bound of 1000 ms is under the 1500 ms wait, so a ping queued behind the slow call would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  // With tag "s" the tool answers "s:"; without a tag it answers ":" (see 379).
  EXPECT_EQ(slow.get().json()["result"]["content"][0]["text"], "s:");
}

TEST(Http, QuickMethodsAreAnsweredWhileEveryWorkerIsBusy) {
  auto server = mcptest::makeTestServer();
  // With two worker threads both held by 1500 ms calls, the quick messages below must all be
  // answered within 1000 ms, so none of them waits for a free worker.
  mcptest::HttpHarness h(*server, {.threads = 2});
  McpHttpClient c = h.client();
  ASSERT_EQ(c.initialize("2025-06-18", "t").status, 200);
  mcptest::resetConcurrentWaits();
  std::vector<std::future<testsupport::McpHttpReply>> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::async(std::launch::async, [&] {
      McpHttpClient s = h.client();
      s.setSessionId(c.sessionId());
      return s.request("tools/call", {{"name", "zeta_wait"}, {"arguments", {{"ms", 1500}}}});
    }));
  }
  ASSERT_TRUE(mcptest::waitForConcurrentWaits(2));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.request("ping").json()["result"], ordered_json::object());
  EXPECT_EQ(c.request("tools/list").json()["result"]["tools"][0]["name"], "echo");
  EXPECT_EQ(c.post(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})").status,
            202);
  EXPECT_EQ(c.request("no/such").json()["error"]["code"], -32601);
  // A fresh client sends no session header, so it gets 400.
  EXPECT_EQ(McpHttpClient(h.client()).request("ping").status, 400); // no session header
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  for (auto& f : slow)
    EXPECT_EQ(f.get().json()["result"]["content"][0]["text"], ":");
}

TEST(Http, CallOutlivingTheDrainReturnsSafely) {
  // A tool that ignores its context until released; what it holds ends with the last reference
  // to the server's state.
  std::promise<void> release;
  // released is a shared future copied into the tool, so waiting on it does not depend on this
  // stack frame. The Sentinel is owned only by the tool's captures, and its destructor fulfils
  // gone.
  auto released = release.get_future().share();
  std::promise<void> gone;
  struct Sentinel {
    std::promise<void>& gone;
    ~Sentinel() { gone.set_value(); }
  };
  std::atomic<bool> started{false};
  auto server = std::make_unique<mcp::Server>("s", "1");
  server->addTool({"hold", "", {}}, [&started, released, s = std::make_shared<Sentinel>(gone)](
                                        const mcp::ToolRequest&) {
    started = true;
    released.wait();
    return mcp::ToolResult::ok("late");
  });
  auto h = std::make_unique<mcptest::HttpHarness>(
      *server, mcp::HttpOptions{.drainTimeout = std::chrono::milliseconds(100)});
  McpHttpClient c = h->client();
  ASSERT_EQ(c.initialize("2025-06-18", "t").status, 200);
  auto call = std::async(std::launch::async, [&] {
    McpHttpClient s = h->client();
    s.setSessionId(c.sessionId());
    return s.request("tools/call", {{"name", "hold"}});
  });
  // Polls every 5 ms for the tool to start, so stop() below is called while the call is in flight.
  for (int i = 0; i < 4000 && !started; ++i) // up to 20 s on a loaded machine
    ::usleep(5000);
  ASSERT_TRUE(started);

  // Serving ends after the drain time without the answer; then the transport and the server
  // go away while the call still runs.
  const auto start = std::chrono::steady_clock::now();
  h->http->stop();
  h->join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  // Status 0 means the client got no HTTP answer, as with the closed listener at 590.
  EXPECT_EQ(call.get().status, 0);
  // Harness and server are destroyed before the tool is released. gone becoming ready shows that
  // the tool's captures were destroyed once the still-running call finished.
  h.reset();
  server.reset();
  release.set_value();
  EXPECT_EQ(gone.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(Http, ListenAndStop) {
  const std::tuple<std::string, std::string, int, bool> good[] = {
      {":8080", "0.0.0.0", 8080, false},
      {"127.0.0.1:0", "127.0.0.1", 0, true},
      {"[::1]:9", "::1", 9, true},
      {"localhost:1", "localhost", 1, true},
      {"10.1.2.3:80", "10.1.2.3", 80, false},
  };
  for (const auto& [addr, host, port, loopback] : good) {
    auto a = mcp::parseListenAddress(addr);
    ASSERT_TRUE(a) << addr << ": " << a.error().message();
    EXPECT_EQ(a->host, host);
    EXPECT_EQ(a->port, port);
    EXPECT_EQ(a->loopback, loopback) << addr;
  }
  // These fail: no colon, an empty port, a port above 65535, two unbracketed colons, and a port
  // with a non-digit.
  for (std::string bad : {"8080", "host:", "1.2.3.4:99999", "a:b:c", "h:8x"}) {
    EXPECT_FALSE(mcp::parseListenAddress(bad)) << bad;
  }
  // hostPort() puts the brackets back around an IPv6 host.
  EXPECT_EQ(mcp::parseListenAddress("[::1]:9")->hostPort(), "[::1]:9");

  auto server = mcptest::makeTestServer();
  mcptest::HttpHarness h(*server);
  // The port in use cannot be bound twice.
  mcp::HttpServer second(*server);
  auto again = second.listen("127.0.0.1:" + std::to_string(h.port));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("listen tcp 127.0.0.1:"))
      << again.error().message();

  // An empty host is every interface of both families, as the announced localhost may be ::1.
  {
    mcptest::HttpHarness wildcard(*server, {}, ":0");
    for (const char* host : {"127.0.0.1", "::1"}) {
      if (std::string_view(host) == "::1" && !hasIPv6Loopback())
        continue;
      // The ":0" listener is reached through each available loopback family.
      McpHttpClient c(host, wildcard.port, "/mcp");
      EXPECT_EQ(c.initialize("2025-06-18", "probe").status, 200) << host;
    }
  }

  // stop() before serve() makes serve() return at once.
  mcp::HttpServer early(*server);
  ASSERT_TRUE(early.listen("127.0.0.1:0"));
  early.stop();
  EXPECT_TRUE(early.serve());
}

TEST(Http, SessionsAreCappedAndExpire) {
  auto server = mcptest::makeTestServer();
  // The fake clock moves time without waiting. With a cap of 2, a is used at 2 s and b was last
  // used at 1 s, so b is the one evicted when c initializes.
  auto clock = std::make_shared<base::FakeClock>();
  mcptest::HttpHarness h(*server, {.maxSessions = 2, .clock = clock});
  McpHttpClient a = h.client(), b = h.client(), c = h.client();
  ASSERT_EQ(a.initialize("2025-06-18", "a").status, 200);
  clock->advance(std::chrono::seconds(1));
  ASSERT_EQ(b.initialize("2025-06-18", "b").status, 200);
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(a.request("ping").status, 200); // a is now the most recently used

  // A third session pushes out the longest unused one.
  ASSERT_EQ(c.initialize("2025-06-18", "c").status, 200);
  EXPECT_EQ(h.http->sessionCount(), 2u);
  EXPECT_EQ(b.request("ping").status, 404);
  EXPECT_EQ(a.request("ping").status, 200);

  // Unused for the idle time: gone, and the client is told to initialize again.
  clock->advance(std::chrono::minutes(59));
  EXPECT_EQ(a.request("ping").status, 200);
  clock->advance(std::chrono::minutes(60));
  EXPECT_EQ(a.request("ping").status, 404);
  EXPECT_EQ(c.send("DELETE", "/mcp", {{"Mcp-Session-Id", c.sessionId()}}).status, 404);
  // Initializing again gives a a new session that answers normally.
  EXPECT_EQ(a.initialize("2025-06-18", "a").status, 200);
  EXPECT_EQ(a.request("ping").status, 200);
}

TEST(Http, BusySessionsAreNeitherEvictedNorExpired) {
  auto server = mcptest::makeTestServer();
  auto clock = std::make_shared<base::FakeClock>();
  // With a cap of 1 and a's only session busy in a 2000 ms call, two hours on the clock neither
  // expire a nor let b evict it. b gets 503 with a fixed message, and a's call still finishes.
  mcptest::HttpHarness h(*server, {.maxSessions = 1, .clock = clock});
  McpHttpClient a = h.client();
  ASSERT_EQ(a.initialize("2025-06-18", "a").status, 200);
  mcptest::resetConcurrentWaits();
  // Long enough to still run after a slow start on a loaded machine.
  auto call = std::async(std::launch::async, [&] {
    McpHttpClient same = h.client();
    same.setSessionId(a.sessionId());
    return same.request("tools/call", {{"name", "zeta_wait"}, {"arguments", {{"ms", 2000}}}});
  });
  ASSERT_TRUE(mcptest::waitForConcurrentWaits(1));
  clock->advance(std::chrono::hours(2));
  McpHttpClient b = h.client();
  auto refused = b.initialize("2025-06-18", "b");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.json()["error"]["message"], "Service Unavailable: too many sessions");
  EXPECT_EQ(call.get().json()["result"]["content"][0]["text"], ":");
}

TEST(Http, OversizedAndDeepBodies) {
  auto server = mcptest::makeTestServer();
  // Bodies are capped at 1000 bytes, so the ping of about 2050 bytes gets 413.
  mcptest::HttpHarness h(*server, {.maxBodyBytes = 1000});
  McpHttpClient c = h.client();
  ASSERT_EQ(c.initialize("2025-06-18", "t").status, 200);
  EXPECT_EQ(c.post(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":")" +
                   std::string(2000, 'a') + "\"}}")
                .status,
            413);
  // 200 nested arrays exceed the 128-level limit and get 400 with that message; the session still
  // answers at 534.
  auto deep = c.post(std::string(200, '[') + std::string(200, ']'));
  EXPECT_EQ(deep.status, 400);
  EXPECT_EQ(deep.json()["error"]["message"], "Parse error: nested deeper than 128 levels");
  EXPECT_EQ(c.request("ping").status, 200);
}

TEST(Http, UnauthenticatedLargeBodiesAreNotRead) {
  auto server = mcptest::makeTestServer();
  std::atomic<int> refused{0};
  mcp::HttpOptions opts;
  // The middleware refuses everything and counts its calls.
  opts.middleware = [&](const mcp::HttpRequest&) -> std::optional<mcp::HttpResponse> {
    ++refused;
    return mcp::HttpResponse{401, {}, "text/plain; charset=utf-8", "unauthorized\n"};
  };
  mcptest::HttpHarness h(*server, opts);
  // 16 clients announce 3 MiB each and send nothing: every one is refused on its head.
  std::vector<std::future<int>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::async(std::launch::async, [&h] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(h.port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return -1;
      // Each raw client sends only a head announcing 3145728 bytes (3 MiB) and no body. Every
      // client gets its 401 without sending the body, and refused reaches 16 with one middleware
      // call per client.
      const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Content-Length: 3145728\r\n\r\n";
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      char buf[64] = {};
      ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
      ::close(fd);
      // The status line starts with "HTTP/1.1 ", which is 9 characters, so the code starts at
      // offset 9. n > 12 makes sure all three digits and the byte after them arrived.
      return n > 12 ? std::atoi(buf + 9) : 0;
    }));
  }
  for (auto& f : clients)
    EXPECT_EQ(f.get(), 401);
  EXPECT_EQ(refused, 16);
}

TEST(Http, TerminationSignalLetsCallsInFlightAnswer) {
  auto server = mcptest::makeTestServer();
  // With handleSignals on, SIGTERM sent to this process stops serving while the 300 ms call still
  // in flight answers with 200 and "done:".
  mcptest::HttpHarness h(*server, {.handleSignals = true});
  McpHttpClient c = h.client();
  ASSERT_EQ(c.initialize("2025-06-18", "t").status, 200);
  mcptest::resetConcurrentWaits();
  auto slow = std::async(std::launch::async, [&] {
    McpHttpClient s = h.client();
    s.setSessionId(c.sessionId());
    return s.request("tools/call",
                     {{"name", "zeta_wait"}, {"arguments", {{"ms", 300}, {"tag", "done"}}}});
  });
  // Signalled while the call runs.
  ASSERT_TRUE(mcptest::waitForConcurrentWaits(1));
  ::kill(::getpid(), SIGTERM);
  auto answered = slow.get();
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.json()["result"]["content"][0]["text"], "done:");
  h.join();
  // After serve() returns, nothing listens on the port, so the client gets status 0.
  EXPECT_EQ(McpHttpClient("127.0.0.1", h.port, "/mcp").request("ping").status, 0)
      << "no longer listening";
  // Once serving ends, SIGTERM must be back to its default disposition.
  struct sigaction now {};
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

} // namespace
