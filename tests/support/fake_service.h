#pragma once
// An in-process stand-in for the hosted service: an HTTP server on 127.0.0.1 with an
// ephemeral port. Tests script its answers per method and path and read back every request
// it received.
//
//   testsupport::FakeService svc;
//   svc.on("GET", "/v1/usage", Answer::json(R"({"plan":"pro"})"));
//   svc.on("POST", "/v1/context", {Answer::of(403), Answer::of(403), Answer::json("{}")});
//   ... code under test talks to svc.url() ...
//   auto reqs = svc.requestsTo("POST", "/v1/context");
//   EXPECT_EQ(reqs.at(0).header("x-api-key"), "k");
//
// Routes: an exact path wins over a prefix (the longest prefix wins), which wins over a
// predicate; among equals the most recently added wins. Adding a route for the same method and
// exact path again replaces its answers. The method "*" matches every method. A request that
// matches no route gets 404 with the body {"error":"not found"}.
//
// A list of answers is consumed in order; the last one repeats for every further request.
// Every request gets its own connection (the server answers with "Connection: close"), so the
// service stops at once when it goes out of scope. httplib drops headers with empty values.
#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One scripted answer.
struct Answer {
  int status = 200;
  HeaderList headers; // sent in this order
  std::string body;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0}; // waited before answering (cut short when the server stops)
  // When not empty the body is ignored and these pieces are sent with chunked transfer
  // encoding, `chunkDelay` apart (server-sent events, slow streams).
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunkDelay{0};
  // With chunks: drop the connection after the last one instead of ending the body properly
  // (a body that breaks off).
  bool breakOff = false;
  // With chunks: send them again and again until the client hangs up or the service stops (an
  // answer without end).
  bool endless = false;

  // Builders: Answer::json(R"({"a":1})"), Answer::of(403, "{...}"), Answer::text("hi").
  static Answer json(std::string body, int status = 200);
  static Answer of(int status, std::string body = "");
  static Answer text(std::string body, int status = 200);
  static Answer stream(std::vector<std::string> chunks,
                       std::chrono::milliseconds chunkDelay = std::chrono::milliseconds(0),
                       std::string contentType = "text/event-stream");

  Answer& header(std::string name, std::string value) &;
  Answer&& header(std::string name, std::string value) &&;
  Answer& after(std::chrono::milliseconds d) &;
  Answer&& after(std::chrono::milliseconds d) &&;
};

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw query, without "?" ("" when none)
  std::string target; // the request target as sent: path still percent-encoded, and the query
  HeaderList headers;
  std::string body;

  // Case-insensitive header lookup; "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // First value of a query parameter, percent-decoded ("+" is a space); nullopt when absent.
  std::optional<std::string> param(std::string_view name) const;
  // All query parameters in order, decoded.
  std::vector<std::pair<std::string, std::string>> params() const;
};

class FakeService {
public:
  using Handler = std::function<Answer(const RecordedRequest&)>;
  using Predicate = std::function<bool(const RecordedRequest&)>;

  FakeService(); // listening when constructed
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::string url() const; // "http://127.0.0.1:PORT"
  int port() const;

  // Scripted answers for an exact path.
  FakeService& on(std::string method, std::string path, Answer answer);
  FakeService& on(std::string method, std::string path, std::vector<Answer> answers);
  // For every path that starts with `prefix`.
  FakeService& onPrefix(std::string method, std::string prefix, Answer answer);
  FakeService& onPrefix(std::string method, std::string prefix, std::vector<Answer> answers);
  // For every request the predicate accepts (predicates run under the service's lock: keep
  // them pure).
  FakeService& onMatch(Predicate pred, Answer answer);
  FakeService& onMatch(Predicate pred, std::vector<Answer> answers);
  // A computed answer (runs on the server's threads; guard shared state yourself).
  FakeService& handle(std::string method, std::string path, Handler handler);
  FakeService& handlePrefix(std::string method, std::string prefix, Handler handler);
  FakeService& handleMatch(Predicate pred, Handler handler);

  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsTo(std::string_view method, std::string_view path) const;
  size_t requestCount() const;
  // Waits until at least n requests arrived; false on time-out.
  bool waitForRequests(size_t n,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
  void clearRequests();
  // Forgets every route and every recorded request.
  void reset();

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

} // namespace testsupport
