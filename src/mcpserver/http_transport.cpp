// The streamable HTTP transport of the MCP server: one endpoint path behind a bearer token.

#include "base/files.h"
#include "base/text.h"
#include "mcpserver/server.h"
#include "metrics/registry.h"

namespace mcpserver {

namespace {

// One line in one write, so lines from concurrent requests never mix.
void writeStderrLine(const std::string& line) {
  base::writeStderr(line);
}

// Equal texts, in time that depends only on the length of `presented`, so the answer time
// tells nothing about how much of a guess was right.
bool constantTimeEquals(std::string_view presented, std::string_view expected) {
  unsigned char diff = presented.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < presented.size(); ++i) {
    unsigned char e =
        expected.empty() ? 0 : static_cast<unsigned char>(expected[i % expected.size()]);
    diff |= static_cast<unsigned char>(static_cast<unsigned char>(presented[i]) ^ e);
  }
  return diff == 0 && !expected.empty();
}

} // namespace

std::string normalizeHTTPPath(std::string_view path) {
  std::string p = base::trimSpace(path);
  if (p.empty())
    p = "/mcp";
  if (p.front() != '/')
    p.insert(p.begin(), '/');
  size_t first = p.find_first_not_of('/');
  if (first == std::string::npos)
    return "/";
  size_t last = p.find_last_not_of('/');
  return "/" + p.substr(first, last - first + 1);
}

std::string httpListenAddress(std::string_view addr) {
  std::string a = base::trimSpace(addr);
  return a.empty() ? ":8080" : a;
}

std::string httpListeningLine(std::string_view listenAddr, std::string_view endpointPath) {
  std::string shown(listenAddr);
  if (shown.starts_with(':'))
    shown = "localhost" + shown;
  return "[quorvel-mcp] HTTP transport listening on http://" + shown + std::string(endpointPath) +
         " (transport=http)\n";
}

mcp::HttpMiddleware bearerTokenMiddleware(std::string token,
                                          std::function<void(const std::string&)> log) {
  if (!log)
    log = writeStderrLine;
  return [token = std::move(token),
          log = std::move(log)](const mcp::HttpRequest& req) -> std::optional<mcp::HttpResponse> {
    const std::string auth = base::trimSpace(req.header("Authorization"));
    constexpr std::string_view scheme = "Bearer ";
    if (auth.starts_with(scheme) &&
        constantTimeEquals(base::trimSpace(std::string_view(auth).substr(scheme.size())), token)) {
      return std::nullopt;
    }
    metrics::DefaultRegistry().IncCounter(
        "quorvel_mcp_auth_failures_total",
        "Total MCP authentication failures recorded by the server.",
        {{"transport", "http"}, {"reason", "invalid_token"}});
    log("[quorvel-mcp] unauthorized access attempt from " + req.remoteAddr + " (transport=http)\n");
    mcp::HttpResponse res;
    res.status = 401;
    res.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"quorvel\"");
    res.body = "unauthorized\n";
    return res;
  };
}

base::Result<void> serveHTTP(mcp::Server& server, std::string_view addr, std::string_view path,
                             std::string_view token) {
  return serveHTTP(server, addr, path, token, {});
}

base::Result<std::string> requireBearerToken(std::string_view token) {
  std::string secret = base::trimSpace(token);
  if (secret.empty()) {
    return base::fail("mcp http transport requires a bearer token (set --bearer-token or "
                      "QUORVEL_MCP_BEARER_TOKEN)");
  }
  return secret;
}

base::Result<std::unique_ptr<httpListener>> listenHTTP(mcp::Server& server, std::string_view addr,
                                                       std::string_view path,
                                                       std::string_view token,
                                                       const httpServeOptions& options) {
  const std::string listenAddr = httpListenAddress(addr);
  const std::string endpoint = normalizeHTTPPath(path);
  TRY_ASSIGN(std::string secret, requireBearerToken(token));
  auto listener = std::unique_ptr<httpListener>(new httpListener());
  listener->options_ = options;
  if (!listener->options_.log)
    listener->options_.log = writeStderrLine;

  mcp::HttpOptions httpOptions;
  httpOptions.path = endpoint;
  httpOptions.middleware = bearerTokenMiddleware(std::move(secret), listener->options_.log);
  // An interrupt or termination ends the serving once the calls in flight have answered: a
  // memory write or upload the service performed must not lose its answer.
  httpOptions.handleSignals = true;
  listener->http_ = std::make_unique<mcp::HttpServer>(server, std::move(httpOptions));
  TRY_ASSIGN(listener->bound_, listener->http_->listen(listenAddr));
  listener->line_ = httpListeningLine(listenAddr, endpoint);
  return listener;
}

base::Result<void> httpListener::serve() {
  // Said only once the address is ours: a line that a failing listener follows would send an
  // agent to an address nobody answers.
  options_.log(line_);
  if (options_.onListening)
    options_.onListening(bound_, *http_);
  auto served = http_->serve();
  if (options_.onStopped)
    options_.onStopped();
  return served;
}

base::Result<void> serveHTTP(mcp::Server& server, std::string_view addr, std::string_view path,
                             std::string_view token, const httpServeOptions& options) {
  TRY_ASSIGN(auto listener, listenHTTP(server, addr, path, token, options));
  return listener->serve();
}

} // namespace mcpserver
