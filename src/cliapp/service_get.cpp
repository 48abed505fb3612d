#include "cliapp/service_get.h"

namespace cliapp {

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

} // namespace cliapp
