/*
 * Implements the host and port helpers: loopback tests on names and IP literals without resolving,
 * a split at the last colon with bracket checks, a join that brackets colon-holding hosts, and an
 * authority reader that falls back to stripping brackets.
 */
#include "platform/net_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/text.h"

namespace platform {

bool isLoopbackHost(std::string_view host) {
  if (base::equalFold(host, "localhost"))
    return true;
  // inet_pton needs a NUL-terminated string, so the view is copied first.
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6))
      return true;
    // An IPv4-mapped address counts as its IPv4 form.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

base::Result<HostPort> splitHostPort(std::string_view hostport) {
  auto failure = [&](std::string_view why) {
    return base::fail("address " + std::string(hostport) + ": " + std::string(why));
  };
  // Cutting at the last colon leaves other colons in the host: "a:b:80" gives host "a:b", rejected
  // below unless bracketed.
  const auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos)
    return failure("missing port in address");
  std::string_view host = hostport.substr(0, colon);
  if (hostport.starts_with('[')) {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos)
      return failure("missing ']' in address");
    // The port must follow the bracket at once.
    if (close + 1 != colon)
      return failure(close + 1 == hostport.size() ? "missing port in address"
                                                  : "too many colons in address");
    // For "[::1]:80", close is 4, so substr(1, 3) gives "::1".
    host = hostport.substr(1, close - 1);
  } else if (host.find(':') != std::string_view::npos) {
    return failure("too many colons in address");
  }
  // Catches stray brackets such as "a]:80" or a port "[80]".
  if (host.find_first_of("[]") != std::string_view::npos ||
      hostport.substr(colon + 1).find_first_of("[]") != std::string_view::npos)
    return failure("unexpected bracket in address");
  return HostPort{std::string(host), std::string(hostport.substr(colon + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  // Any colon marks an IPv6 host, so "::1" and "80" give "[::1]:80".
  if (host.find(':') != std::string_view::npos)
    return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

std::string authorityHost(std::string_view authority) {
  if (auto hp = splitHostPort(authority))
    return hp->host;
  // A bare "[::1]" has no port, so the split fails and the brackets are stripped here.
  if (authority.size() >= 2 && authority.front() == '[' && authority.back() == ']')
    return std::string(authority.substr(1, authority.size() - 2));
  return std::string(authority);
}

} // namespace platform
