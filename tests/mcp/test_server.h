#pragma once
// The server the transport tests drive: a few tools that echo, fail, throw, wait and report
// what the initialize hook stored on the session.
#include <memory>

#include "mcp/server.h"

namespace mcptest {

struct TestServerOptions {
  std::size_t toolWorkers = 16;
};

std::unique_ptr<mcp::Server> makeTestServer(TestServerOptions options = {});

// The most `zeta_wait` calls that ran at the same time since the last reset.
int peakConcurrentWaits();
void resetConcurrentWaits();
// Waits until `n` `zeta_wait` calls ran at once since the last reset; false after a generous
// bound, so a loaded machine only slows the test down.
bool waitForConcurrentWaits(int n);

} // namespace mcptest
