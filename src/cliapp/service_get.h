#pragma once
// One GET to the service with a few headers and its own time-out: the shape shared by the
// login poll, the organization cache listings and the agent-profile listing.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace cliapp {

struct ServiceAnswer {
  int status = 0;
  std::string body;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Fails only when the request cannot be sent or its answer not read (time-out included).
base::Result<ServiceAnswer> serviceGet(const base::Context& ctx, const std::string& url,
                                       const HeaderList& headers,
                                       std::chrono::milliseconds timeout);

} // namespace cliapp
