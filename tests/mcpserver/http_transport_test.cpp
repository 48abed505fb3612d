// The HTTP transport in-process: endpoint path, listen address and line, the bearer-token gate.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "mcpserver/server.h"
#include "metrics/registry.h"
#include "support/mcp_client.h"

namespace mcpserver {
namespace {

using nlohmann::ordered_json;

// A blank path defaults to /mcp. Blanks are trimmed and runs of leading or trailing slashes are
// reduced, so exactly one leading slash remains. "/" and "///" both stay "/".
TEST(NormalizeHTTPPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "/mcp"},      {"   ", "/mcp"}, {" mcp/ ", "/mcp"}, {"//mcp//", "/mcp"}, {"a/b", "/a/b"},
      {"/a/b/", "/a/b"}, {"/", "/"},      {"///", "/"},       {"/mcp", "/mcp"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalizeHTTPPath(c.in), c.want) << '"' << c.in << '"';
}

// A blank address falls back to ":8080", and blanks around an address are trimmed. An address with
// no host is announced as localhost.
TEST(HttpListenAddress, DefaultAndLine) {
  EXPECT_EQ(httpListenAddress(""), ":8080");
  EXPECT_EQ(httpListenAddress("  "), ":8080");
  EXPECT_EQ(httpListenAddress(" 127.0.0.1:9000 "), "127.0.0.1:9000");
  EXPECT_EQ(
      httpListeningLine(":8080", "/mcp"),
      "[quorvel-mcp] HTTP transport listening on http://localhost:8080/mcp (transport=http)\n");
  EXPECT_EQ(httpListeningLine("10.0.0.5:81", "/a/b"),
            "[quorvel-mcp] HTTP transport listening on http://10.0.0.5:81/a/b (transport=http)\n");
}

// serveHTTP on a thread; stops and joins when it goes away.
class Served {
public:
  // The server is built without a service client. The constructor blocks until serveHTTP either
  // reports listening or returns.
  Served(std::string addr, std::string path, std::string token) {
    server_ = newMCPServer("dev", nullptr);
    auto ready = ready_.get_future();
    httpServeOptions opts;
    opts.log = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
    // Saves the bound address and the server handle before releasing the constructor, so tests
    // read them only after they are set.
    opts.onListening = [this](const mcp::ListenAddress& a, mcp::HttpServer& h) {
      {
        std::lock_guard lock(mu_);
        bound = a;
        http_ = &h;
        listening_ = true;
      }
      ready_.set_value();
    };
    opts.onStopped = [this] {
      std::lock_guard lock(mu_);
      http_ = nullptr; // about to go with serveHTTP
    };
    // If serveHTTP returns without ever listening, the thread fulfils the promise itself. Without
    // this, the constructor would wait forever on a failed start. In that case the result is
    // assigned before the wait ends.
    thread_ = std::thread([this, addr, path, token, opts] {
      result_ = serveHTTP(*server_, addr, path, token, opts);
      std::lock_guard lock(mu_);
      if (!listening_)
        ready_.set_value();
    });
    ready.wait();
  }
  // Stops the server under the lock only while onStopped has not cleared the handle, then joins
  // the thread.
  ~Served() {
    {
      std::lock_guard lock(mu_);
      if (http_)
        http_->stop();
    }
    thread_.join();
  }

  bool listening() const {
    std::lock_guard lock(mu_);
    return listening_;
  }
  const base::Result<void>& result() const { return result_; }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Uses the port that was actually bound, so servers started on port 0 can be reached.
  testsupport::McpHttpClient client(const std::string& path) const {
    return {"127.0.0.1", bound.port, path};
  }

  mcp::ListenAddress bound;

private:
  std::unique_ptr<mcp::Server> server_;
  std::promise<void> ready_;
  mcp::HttpServer* http_ = nullptr;
  bool listening_ = false;
  std::thread thread_;
  base::Result<void> result_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(ServeHTTP, EmptyAddressListensOnEveryInterfaceAtPort8080) {
  Served s("", "", "tok");
  if (!s.listening()) {
    GTEST_SKIP() << "port 8080 is not available here: " << s.result().error().message();
  }
  EXPECT_TRUE(s.bound.host == "::" || s.bound.host == "0.0.0.0") << s.bound.host;
  EXPECT_EQ(s.bound.port, 8080);
  ASSERT_FALSE(s.lines().empty());
  EXPECT_EQ(
      s.lines()[0],
      "[quorvel-mcp] HTTP transport listening on http://localhost:8080/mcp (transport=http)\n");
}

// A token that is blank after trimming stops startup before anything is logged. The error mentions
// the bearer token.
TEST(ServeHTTP, BlankTokenRefusesToStart) {
  for (const char* token : {"", "   "}) {
    Served s("127.0.0.1:0", "/mcp", token);
    EXPECT_FALSE(s.listening());
    ASSERT_FALSE(s.result());
    EXPECT_NE(s.result().error().message().find("bearer token"), std::string::npos);
    EXPECT_TRUE(s.lines().empty()) << "nothing is announced";
  }
}

// "listening" is said only for an address that was bound.
TEST(ServeHTTP, ListenFailureIsTheResultWithoutTheLine) {
  Served first("127.0.0.1:0", "/mcp", "tok");
  ASSERT_TRUE(first.listening());
  const std::string addr = "127.0.0.1:" + std::to_string(first.bound.port);
  Served second(addr, "/mcp", "tok");
  EXPECT_FALSE(second.listening());
  ASSERT_FALSE(second.result());
  EXPECT_NE(second.result().error().message().find(addr), std::string::npos)
      << second.result().error().message();
  EXPECT_TRUE(second.lines().empty()) << second.lines().front();
  ASSERT_EQ(first.lines().size(), 1u);
  EXPECT_EQ(first.lines()[0], "[quorvel-mcp] HTTP transport listening on http://127.0.0.1:0/mcp "
                              "(transport=http)\n");
}

// The path " mcp/ " normalises to /mcp and the token " tok " is trimmed. The failure counter is
// read first, so only this test's refusals are counted.
TEST(ServeHTTP, BearerTokenGate) {
  Served s("127.0.0.1:0", " mcp/ ", " tok ");
  ASSERT_TRUE(s.listening());
  auto& reg = metrics::DefaultRegistry();
  const std::string key = "reason=invalid_token,transport=http";
  const int64_t before = reg.counterValue("quorvel_mcp_auth_failures_total", key).value_or(0);

  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    bool passes;
  };
  // The scheme is case-sensitive and the token must match in full. Blanks around the token are
  // accepted.
  const Case cases[] = {
      {"missing", std::nullopt, false},
      {"wrong token", "Bearer nope", false},
      {"lower-case scheme", "bearer tok", false},
      {"other scheme", "Basic tok", false},
      {"token prefix only", "Bearer to", false},
      {"token with extra", "Bearer tokk", false},
      {"scheme alone", "Bearer", false},
      {"blanks around", "Bearer  tok ", true},
      {"exact", "Bearer tok", true},
  };
  int refused = 0;
  for (const auto& c : cases) {
    auto client = s.client("/mcp");
    if (c.authorization)
      client.setHeader("Authorization", *c.authorization);
    auto reply = client.initialize("2025-06-18", "probe");
    if (c.passes) {
      EXPECT_EQ(reply.status, 200) << c.name;
      EXPECT_EQ(reply.json()["result"]["serverInfo"]["name"], "quorvel") << c.name;
    } else {
      ++refused;
      EXPECT_EQ(reply.status, 401) << c.name;
      EXPECT_EQ(reply.header("WWW-Authenticate"), "Bearer realm=\"quorvel\"") << c.name;
      EXPECT_EQ(reply.body, "unauthorized\n") << c.name;
    }
  }
  EXPECT_EQ(reg.counterValue("quorvel_mcp_auth_failures_total", key), before + refused);
  EXPECT_EQ(reg.counterHelp("quorvel_mcp_auth_failures_total"),
            "Total MCP authentication failures recorded by the server.");

  auto lines = s.lines();
  // One listening line plus one line for each refused request.
  ASSERT_EQ(lines.size(), 1u + refused);
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("[quorvel-mcp] unauthorized access attempt from 127.0.0.1:"))
        << lines[i];
    EXPECT_TRUE(lines[i].ends_with(" (transport=http)\n")) << lines[i];
    EXPECT_EQ(lines[i].find("tok"), std::string::npos) << "the token is never printed";
  }
}

// The path must match exactly, so "/mcp/" is 404. A foreign Origin is refused with 403 even with a
// valid token.
TEST(ServeHTTP, ExactEndpointPathAndForeignOrigin) {
  Served s("127.0.0.1:0", "/mcp", "tok");
  ASSERT_TRUE(s.listening());
  auto client = s.client("/mcp");
  client.setHeader("Authorization", "Bearer tok");
  EXPECT_EQ(client.send("POST", "/mcp/", {}, "{}").status, 404);
  EXPECT_EQ(client.send("POST", "/other", {}, "{}").status, 404);

  auto foreign = client.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                             {{"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  ASSERT_EQ(client.initialize("2025-06-18", "probe").status, 200);
  EXPECT_EQ(client.request("ping").json()["result"], ordered_json::object());
}

// With "/" as the endpoint, requests to any path are served.
TEST(ServeHTTP, RootPathServesEveryPath) {
  Served s("127.0.0.1:0", "/", "tok");
  ASSERT_TRUE(s.listening());
  auto client = s.client("/anything/below");
  client.setHeader("Authorization", "Bearer tok");
  auto reply = client.initialize("2025-06-18", "probe");
  EXPECT_EQ(reply.status, 200);
}

} // namespace
} // namespace mcpserver
