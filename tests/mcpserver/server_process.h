#pragma once
// The built quorvel binary as a long-running child: standard input and output on pipes the
// test drives, standard error collected in the background (so the child never blocks on it).
// The child gets only PATH, HOME, the sanitizer options and the variables given.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/mcp_client.h"

namespace mcpservertest {

class ServerProcess {
public:
  // Run in `cwd` when given, else in the test's working directory.
  ServerProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                const std::optional<std::filesystem::path>& cwd = std::nullopt);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  testsupport::McpStdioClient& client() { return *client_; }
  // Ends the child's input (the stdio transport then finishes).
  void closeInput();
  // Everything still on standard output up to its end.
  std::string drainOutput(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the child to exit by itself; its exit status, or -1 after the timeout.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Standard error so far.
  std::string err() const;
  // The child's peak resident memory in KiB so far (VmHWM); -1 once it ended.
  long peakMemoryKiB() const;
  // Waits until standard error holds `text`; false after the timeout or when the child ended.
  bool waitForErr(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int errFd_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::unique_ptr<testsupport::McpStdioClient> client_;
  std::thread errReader_;
  mutable std::mutex mu_;
  std::string err_;
  std::atomic<bool> errClosed_{false}; // the reader met the end of standard error
};

// A port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();

} // namespace mcpservertest
