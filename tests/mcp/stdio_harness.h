#pragma once
// Runs Server::serveStdio on a thread over two real pipes and hands the test the client ends.
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "mcp/server.h"
#include "support/mcp_client.h"

namespace mcptest {

class StdioHarness {
public:
  explicit StdioHarness(mcp::Server& server, mcp::StdioOptions options = {.handleSignals = false}) {
    if (::pipe2(in_, O_CLOEXEC) != 0 || ::pipe2(out_, O_CLOEXEC) != 0)
      std::abort();
    options.inFd = in_[0];
    options.outFd = out_[1];
    thread_ = std::thread([this, &server, options] {
      result_ = server.serveStdio(options);
      done_ = true;
      ::close(out_[1]); // the client now sees the end of the output
      out_[1] = -1;
    });
    client = std::make_unique<testsupport::McpStdioClient>(in_[1], out_[0]);
  }
  ~StdioHarness() {
    closeInput();
    join();
    for (int fd : {in_[0], out_[0]})
      ::close(fd);
  }

  void closeInput() {
    if (in_[1] >= 0)
      ::close(in_[1]);
    in_[1] = -1;
  }
  void join() {
    if (thread_.joinable())
      thread_.join();
  }
  const base::Result<void>& result() const { return result_; }
  bool done() const { return done_; }

  std::unique_ptr<testsupport::McpStdioClient> client;

private:
  int in_[2];
  int out_[2];
  std::thread thread_;
  base::Result<void> result_;
  std::atomic<bool> done_{false};
};

} // namespace mcptest
