/*
 * Drives MCP servers from tests as a JSON-RPC client over two transports. The stdio client writes
 * newline-terminated frames to one descriptor and reads lines from another. It keeps unread bytes
 * in buf_, every line read in frames_, and answers that arrive for other ids in stash_ until
 * waitFor asks for them. The HTTP client sends each frame as a POST through a fresh httplib
 * client, with headers from setHeader, an Accept header and, once initialize has stored one, the
 * Mcp-Session-Id header. Both number requests from nextId_, starting at 1.
 */
#include "support/mcp_client.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/text.h"

namespace testsupport {

using nlohmann::ordered_json;

namespace {

// Loops because write may accept only part of the buffer. EINTR retries the same bytes, and any
// other error returns with the rest unsent.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Builds a JSON-RPC 2.0 request. When params is null the "params" member is left out entirely, not
// sent as null.
std::string frame(int id, const std::string& method, const ordered_json* params) {
  ordered_json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (params)
    msg["params"] = *params;
  return base::gojson::marshal(msg);
}

// Has no id, which JSON-RPC treats as a notification that gets no answer.
std::string notification(const std::string& method) {
  return base::gojson::marshal(ordered_json{{"jsonrpc", "2.0"}, {"method", method}});
}

// Declares no client capabilities, and the client version is fixed at 1.0.0.
ordered_json initializeParams(const std::string& version, const std::string& clientName) {
  return {{"protocolVersion", version},
          {"capabilities", ordered_json::object()},
          {"clientInfo", {{"name", clientName}, {"version", "1.0.0"}}}};
}

// Parses without exceptions. A line that is not JSON, not an object, or has a missing or
// non-integer id (a notification, or an id sent as the string "7") gives nullopt.
std::optional<int> idOf(const std::string& line) {
  auto msg = ordered_json::parse(line, nullptr, false);
  if (msg.is_object() && msg.contains("id") && msg["id"].is_number_integer())
    return msg["id"].get<int>();
  return std::nullopt;
}

} // namespace

// ---- stdio

void McpStdioClient::sendRaw(std::string_view line) {
  // Appends the newline that ends a frame.
  writeAll(wfd_, std::string(line) + "\n");
}

void McpStdioClient::writeBytes(std::string_view bytes) {
  writeAll(wfd_, bytes);
}

// Takes the id before sending, so each request gets a distinct, increasing id.
int McpStdioClient::send(const std::string& method, const ordered_json& params) {
  int id = nextId_++;
  sendRaw(frame(id, method, &params));
  return id;
}

int McpStdioClient::send(const std::string& method) {
  int id = nextId_++;
  sendRaw(frame(id, method, nullptr));
  return id;
}

void McpStdioClient::notify(const std::string& method) {
  sendRaw(notification(method));
}

std::optional<std::string> McpStdioClient::readFrame(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Hands out a complete buffered line before touching the descriptor, so several frames that
    // came in one read are returned one call at a time.
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      frames_.push_back(line);
      return line;
    }
    // Recomputes the time left on every pass, so EINTR retries and partial lines do not stretch
    // the overall deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::nullopt;
    pollfd p{rfd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR)
      continue;
    // rc 0 is the poll timeout. Any other poll error also ends the wait.
    if (rc <= 0)
      return std::nullopt;
    char chunk[65536];
    ssize_t n = ::read(rfd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    // End of output (0) or a read error: whatever is buffered is returned once as a final frame,
    // and the next call returns nullopt.
    if (n <= 0) {
      if (buf_.empty())
        return std::nullopt;
      std::string rest = std::move(buf_); // a last line without its line end
      buf_.clear();
      frames_.push_back(rest);
      return rest;
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

// Looks in answers stashed by earlier waits first, so a reply that arrived while another id was
// awaited is not lost.
ordered_json McpStdioClient::waitFor(int id, std::chrono::milliseconds timeout) {
  for (auto it = stash_.begin(); it != stash_.end(); ++it) {
    if (it->first == id) {
      auto msg = ordered_json::parse(it->second, nullptr, false);
      stash_.erase(it);
      return msg;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return nullptr;
    // Gives readFrame only the time left of this call's deadline.
    auto line = readFrame(left);
    if (!line)
      return nullptr;
    auto got = idOf(*line);
    // Comparing an optional with an int is false for nullopt, so a frame without an id never
    // matches.
    if (got == id)
      return ordered_json::parse(*line, nullptr, false);
    // Frames without an integer id, such as server notifications, are stashed under id 0.
    stash_.emplace_back(got.value_or(0), *line);
  }
}

ordered_json McpStdioClient::request(const std::string& method, const ordered_json& params) {
  return waitFor(send(method, params));
}

ordered_json McpStdioClient::request(const std::string& method) {
  return waitFor(send(method));
}

ordered_json McpStdioClient::initialize(const std::string& version, const std::string& clientName) {
  // Sends notifications/initialized whatever the answer was, even null after a timeout.
  auto answer = request("initialize", initializeParams(version, clientName));
  notify("notifications/initialized");
  return answer;
}

// ---- HTTP

std::string McpHttpReply::header(std::string_view name) const {
  // Names were lowercased when stored, so the lookup ignores case: header("Mcp-Session-Id") finds
  // mcp-session-id. An absent name gives an empty string.
  auto it = headers.find(base::toLower(name));
  return it == headers.end() ? std::string() : it->second;
}

ordered_json McpHttpReply::json() const {
  auto v = ordered_json::parse(body, nullptr, false);
  // parse with exceptions off yields a discarded value on bad JSON, which is turned into null
  // here.
  return v.is_discarded() ? ordered_json(nullptr) : v;
}

McpHttpClient::McpHttpClient(std::string host, int port, std::string path)
    : host_(std::move(host)), port_(port), path_(std::move(path)) {}

void McpHttpClient::setHeader(const std::string& name, const std::string& value) {
  fixed_.emplace_back(name, value);
}

McpHttpReply McpHttpClient::send(const std::string& method, const std::string& path,
                                 const McpHttpHeaders& headers, const std::string& body) {
  // A new client for each exchange, so no connection is reused between requests.
  httplib::Client cli(host_, port_);
  cli.set_connection_timeout(std::chrono::seconds(5));
  cli.set_read_timeout(std::chrono::seconds(30));
  httplib::Request req;
  req.method = method;
  req.path = path;
  for (const auto& [k, v] : fixed_)
    req.headers.emplace(k, v);
  // A per-call header replaces any fixed or earlier one of the same name, because erase removes
  // every entry with that key before the new one is added.
  for (const auto& [k, v] : headers) {
    req.headers.erase(k);
    req.headers.emplace(k, v);
  }
  // A POST always gets a body, even an empty one, and defaults to application/json unless a
  // Content-Type was given.
  if (!body.empty() || method == "POST") {
    req.body = body;
    if (!req.has_header("Content-Type"))
      req.headers.emplace("Content-Type", "application/json");
  }
  McpHttpReply out;
  auto res = cli.send(req);
  // No response (connection failure or timeout) leaves status 0 with no headers and no body.
  if (!res)
    return out;
  out.status = res->status;
  for (const auto& [k, v] : res->headers)
    out.headers.emplace(base::toLower(k), v);
  out.body = res->body;
  return out;
}

McpHttpReply McpHttpClient::post(const std::string& body, const McpHttpHeaders& headers) {
  // Order matters here: send lets later entries replace earlier ones, so headers from the caller
  // can override Accept and the session header.
  McpHttpHeaders all = {{"Accept", "application/json, text/event-stream"}};
  if (!sessionId_.empty())
    all.emplace_back("Mcp-Session-Id", sessionId_);
  all.insert(all.end(), headers.begin(), headers.end());
  return send("POST", path_, all, body);
}

McpHttpReply McpHttpClient::initialize(const std::string& version, const std::string& clientName) {
  // Cleared first so the initialize POST carries no old session header. Afterwards it holds the
  // server's Mcp-Session-Id, or stays empty when the reply has none.
  sessionId_.clear();
  auto params = initializeParams(version, clientName);
  auto reply = post(frame(nextId_++, "initialize", &params));
  sessionId_ = reply.header("Mcp-Session-Id");
  // Only a 200 answer is followed by notifications/initialized, and the reply to that notification
  // is discarded.
  if (reply.status == 200)
    post(notification("notifications/initialized"));
  return reply;
}

McpHttpReply McpHttpClient::request(const std::string& method, const ordered_json& params) {
  return post(frame(nextId_++, method, &params));
}

McpHttpReply McpHttpClient::request(const std::string& method) {
  return post(frame(nextId_++, method, nullptr));
}

} // namespace testsupport
