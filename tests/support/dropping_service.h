#pragma once
// A loopback HTTP/1.1 server that keeps connections alive and drops requests with a body: it
// answers every GET with 200 and the body {}, and reads every other request whole, then closes
// the connection without a word (past the first `answered` of them, which it answers with 200
// and {"results":[]}, keeping the connection). It stands for a service (or a proxy before it) that
// drops a kept-alive connection while an upload is on it; the FakeService closes every connection
// after one answer and so never shows what a client does on a reused connection.
//
//   testsupport::DroppingService svc;
//   platform::send(ctx, get(svc.url() + "/warm"));   // leaves a connection open
//   platform::send(ctx, post(svc.url() + "/upload")); // dropped
//   EXPECT_EQ(svc.received("POST"), 1u);
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

class DroppingService {
public:
  explicit DroppingService(size_t answered = 0); // listening when constructed
  ~DroppingService();
  DroppingService(const DroppingService&) = delete;
  DroppingService& operator=(const DroppingService&) = delete;

  std::string url() const; // "http://127.0.0.1:PORT"
  // How many whole requests with this method arrived so far.
  size_t received(std::string_view method) const;
  // How many connections were accepted so far.
  size_t connections() const;

private:
  void run();

  int listenFd_ = -1;
  int port_ = 0;
  size_t answered_ = 0; // requests with a body still to be answered
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> methods_;
  size_t connections_ = 0;
  std::thread thread_;
};

} // namespace testsupport
