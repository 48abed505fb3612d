#pragma once
// Runs an mcp::HttpServer on an ephemeral loopback port on a thread for one test.
#include <gtest/gtest.h>

#include <thread>

#include "mcp/http.h"
#include "support/mcp_client.h"

namespace mcptest {

class HttpHarness {
public:
  explicit HttpHarness(mcp::Server& server, mcp::HttpOptions options = {},
                       std::string addr = "127.0.0.1:0")
      : path_(options.path) {
    http = std::make_unique<mcp::HttpServer>(server, std::move(options));
    auto bound = http->listen(addr);
    if (!bound) {
      ADD_FAILURE() << bound.error().message();
      return;
    }
    port = bound->port;
    thread_ = std::thread([this] { result_ = http->serve(); });
  }
  ~HttpHarness() {
    http->stop();
    join();
    EXPECT_TRUE(result_) << result_.error().message();
  }

  // Waits for serve() to return.
  void join() {
    if (thread_.joinable())
      thread_.join();
  }

  testsupport::McpHttpClient client() const { return {"127.0.0.1", port, path_}; }

  std::unique_ptr<mcp::HttpServer> http;
  int port = 0;

private:
  std::string path_;
  std::thread thread_;
  base::Result<void> result_;
};

} // namespace mcptest
