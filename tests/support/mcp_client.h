#pragma once
// A small JSON-RPC client for driving MCP servers in tests: over a pair of descriptors (the
// stdio transport) and over streamable HTTP.
#include <chrono>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

// Client side of a stdio server: writes frames to `writeFd`, reads lines from `readFd`.
// Descriptors are not owned.
class McpStdioClient {
public:
  McpStdioClient(int writeFd, int readFd) : wfd_(writeFd), rfd_(readFd) {}

  // Writes `line` and a line end as they are (for malformed input).
  void sendRaw(std::string_view line);
  // Writes exactly these bytes.
  void writeBytes(std::string_view bytes);
  // Sends a request and returns its id without waiting.
  int send(const std::string& method, const nlohmann::ordered_json& params);
  int send(const std::string& method);
  void notify(const std::string& method);

  // The next line the server wrote; nothing at end of output or after the timeout.
  std::optional<std::string> readFrame(std::chrono::milliseconds timeout = 10s);
  // The answer with this id (frames for other ids are kept); null after the timeout.
  nlohmann::ordered_json waitFor(int id, std::chrono::milliseconds timeout = 10s);

  nlohmann::ordered_json request(const std::string& method, const nlohmann::ordered_json& params);
  nlohmann::ordered_json request(const std::string& method);
  // initialize with this protocol version and client name, then notifications/initialized.
  nlohmann::ordered_json initialize(const std::string& version, const std::string& clientName);

  // Every frame read so far, in order.
  const std::vector<std::string>& frames() const { return frames_; }

private:
  int wfd_;
  int rfd_;
  int nextId_ = 1;
  std::string buf_;
  std::vector<std::string> frames_;
  std::vector<std::pair<int, std::string>> stash_;
};

struct McpHttpReply {
  int status = 0;                             // 0 when the request failed at the connection
  std::map<std::string, std::string> headers; // names in lower case
  std::string body;
  std::string header(std::string_view name) const;
  nlohmann::ordered_json json() const; // the body parsed; null when it is not JSON
};

using McpHttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Client of a streamable HTTP endpoint on host:port.
class McpHttpClient {
public:
  McpHttpClient(std::string host, int port, std::string path = "/mcp");

  // Headers sent with every request from now on (e.g. Authorization).
  void setHeader(const std::string& name, const std::string& value);
  // One raw HTTP exchange; the session header is not added.
  McpHttpReply send(const std::string& method, const std::string& path,
                    const McpHttpHeaders& headers, const std::string& body = {});
  // POST of a frame to the endpoint, with the session header once one is known.
  McpHttpReply post(const std::string& body, const McpHttpHeaders& headers = {});

  // initialize (remembering the session id) and notifications/initialized.
  McpHttpReply initialize(const std::string& version, const std::string& clientName);
  McpHttpReply request(const std::string& method, const nlohmann::ordered_json& params);
  McpHttpReply request(const std::string& method);

  const std::string& sessionId() const { return sessionId_; }
  void setSessionId(std::string id) { sessionId_ = std::move(id); }
  const std::string& path() const { return path_; }

private:
  std::string host_;
  int port_;
  std::string path_;
  McpHttpHeaders fixed_;
  std::string sessionId_;
  int nextId_ = 1;
};

} // namespace testsupport
