/*
 * Sends one GET request through the platform HTTP client and turns HTTP answers into short text
 * for error messages. `httpStatusText` looks a status code up in a fixed table, and
 * `answerErrorText` prefers the answer's own body, falling back to that status text.
 */
#include "cliapp/service_get.h"

#include <map>

#include "base/terminal_text.h"
#include "base/text.h"

namespace cliapp {

// The context goes to `platform::send` unchanged, alongside the request's own time-out.
base::Result<platform::HttpResponse> serviceGet(const base::Context& ctx, const std::string& url,
                                                const platform::HttpHeaders& headers,
                                                std::chrono::milliseconds timeout) {
  platform::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = headers;
  req.timeout = timeout;
  return platform::send(ctx, req);
}

// The reason phrases of the statuses an endpoint is likely to answer with.
std::string httpStatusText(int status) {
  // The table is built once, on the first call. `std::map` orders it by key, so the 3xx entries
  // listed last are found like any other.
  static const std::map<int, const char*> reasons{
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
  };
  auto it = reasons.find(status);
  // An unlisted code keeps a trailing space, so 418 gives "418 ".
  return it == reasons.end() ? std::to_string(status) + " "
                             : std::to_string(status) + " " + it->second;
}

std::string answerErrorText(const platform::HttpResponse& resp) {
  // The body is outside text on its way into an error message printed to the terminal.
  std::string text = base::trimSpace(base::judgedText(resp.body));
  // A body that trims to nothing falls back to the status, so an empty 503 answer gives "503
  // Service Unavailable".
  return text.empty() ? httpStatusText(resp.status) : text;
}

} // namespace cliapp
