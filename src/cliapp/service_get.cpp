#include "cliapp/service_get.h"

#include "platform/http_client.h"

namespace cliapp {

base::Result<ServiceAnswer> serviceGet(const base::Context& ctx, const std::string& url,
                                       const HeaderList& headers,
                                       std::chrono::milliseconds timeout) {
  platform::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = headers;
  req.timeout = timeout;
  auto resp = platform::send(ctx, req);
  if (!resp)
    return base::fail(resp.error());
  return ServiceAnswer{resp->status, std::move(resp->body)};
}

} // namespace cliapp
