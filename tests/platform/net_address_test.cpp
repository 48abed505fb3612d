// Host and port texts: loopback detection and the host:port split and join.
#include "platform/net_address.h"

#include <gtest/gtest.h>

namespace {

// Each pair is a host text and the answer it must get, and the host is printed on a mismatch.
// Names match without regard to case ("LocalHost"), and any address starting with 127 counts. An
// IPv4-mapped IPv6 address counts only when the mapped address starts with 127. A loopback name or
// address followed by more labels does not count.
TEST(NetAddress, IsLoopbackHost) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:127.9.9.9", true},
      {"::ffff:10.0.0.1", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::2", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"[::1]", false}, // brackets belong to an authority, not to a host
      {"", false},
  };
  for (const auto& [host, want] : cases)
    EXPECT_EQ(platform::isLoopbackHost(host), want) << host;
}

// A null expected host marks an input that must fail. An empty host (":8080") and an empty port
// ("h:") are each accepted, and a bracketed host must be closed and followed by ":port".
TEST(NetAddress, SplitJoinAndAuthorityHost) {
  struct Case {
    const char* in;
    const char* host; // nullptr: an error
    const char* port;
  };
  const Case cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80"},
      {":8080", "", "8080"},
      {"[::1]:9", "::1", "9"},
      {"h:", "h", ""},
      {"8080", nullptr, nullptr},
      {"a:b:c", nullptr, nullptr},
      {"[::1]", nullptr, nullptr},
      {"[::1:9", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto hp = platform::splitHostPort(c.in);
    if (!c.host) {
      EXPECT_FALSE(hp) << c.in;
      continue;
    }
    ASSERT_TRUE(hp) << c.in << ": " << hp.error().message();
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
  }
  // The error message gives the address text first, then the reason.
  EXPECT_EQ(platform::splitHostPort("8080").error().message(),
            "address 8080: missing port in address");
  EXPECT_EQ(platform::splitHostPort("a:b:c").error().message(),
            "address a:b:c: too many colons in address");

  // The IPv6 host "::1" is bracketed when joined, while the plain name "h" is not.
  EXPECT_EQ(platform::joinHostPort("::1", "9"), "[::1]:9");
  EXPECT_EQ(platform::joinHostPort("h", "80"), "h:80");

  // authorityHost drops a port and brackets when present. A bare "::1" comes back whole instead of
  // being cut at its last colon.
  for (const auto& [in, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {"h", "h"}, {"h:80", "h"}, {"[::1]:80", "::1"}, {"[::1]", "::1"}, {"::1", "::1"}}) {
    EXPECT_EQ(platform::authorityHost(in), want) << in;
  }
}

} // namespace
