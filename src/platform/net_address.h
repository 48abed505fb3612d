#pragma once
// Host and port texts the way the network layer reads them: loopback detection and the
// "host:port" / "[v6]:port" split and join used by listeners, Host headers and addresses.
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// True for the name "localhost" (any case) and for IP literals in 127.0.0.0/8, ::1 and the
// IPv4-mapped ::ffff:127.0.0.0/104. No name is resolved.
bool isLoopbackHost(std::string_view host);

struct HostPort {
  std::string host{}; // without brackets
  std::string port{};
};

// Splits "host:port", "[v6]:port" or ":port". Errors read "address <addr>: missing port in
// address", "... too many colons in address", "... missing ']' in address".
base::Result<HostPort> splitHostPort(std::string_view hostport);

// "host:port", with brackets around a host that holds a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

// The host of an authority such as a Host header: "h", "h:80", "[::1]:80" and "[::1]" give
// h, h and ::1 twice. A text that is none of these comes back as it is.
std::string authorityHost(std::string_view authority);

} // namespace platform
