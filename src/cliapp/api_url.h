#pragma once
// The service's API address. Every command that talks to the service takes it by one rule: its
// own --api-url when given on the command line, else QUORVEL_API_URL, else ~/.quorvel/api_url,
// else api_url of ~/.quorvel/config.yaml, else the build's address. A blank source counts as
// unset. The address is checked before any request: the key travels with every request, so an
// address without a scheme (plain HTTP to a stranger), one that does not parse, or one with a
// query or fragment (request paths are appended to it) is refused.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform::cli {
class Command;
}

namespace cliapp {

// The help text of every --api-url flag; the flag has no default of its own.
inline constexpr const char* kAPIURLFlagUsage =
    "Quorvel API URL (when not given: QUORVEL_API_URL, else ~/.quorvel/api_url, else api_url "
    "of ~/.quorvel/config.yaml, else the built-in address)";

// Names of the sources, as errors and doctor show them.
inline constexpr std::string_view kAPIURLFromFlag = "--api-url";
inline constexpr std::string_view kAPIURLFromEnv = "QUORVEL_API_URL";
inline constexpr std::string_view kAPIURLFromSavedFile = "~/.quorvel/api_url";
inline constexpr std::string_view kAPIURLFromConfigYAML = "~/.quorvel/config.yaml";
inline constexpr std::string_view kAPIURLFromBuild = "the built-in address";

struct ServiceAddress {
  std::string url;    // checked, trimmed, without trailing "/"
  std::string source; // one of the kAPIURLFrom* names
};

// What the rule reads; `home` empty when unknown (the two files are skipped then).
struct ServiceAddressSources {
  std::optional<std::string> flag; // the command's --api-url, only when given on its line
  std::optional<std::string> env;  // QUORVEL_API_URL
  std::string home;
};

// The process's own sources: the environment and the home directory.
ServiceAddressSources processAddressSources(std::optional<std::string> flag = std::nullopt);

// The address by the rule above, checked. The error reads
// `invalid service address "<value>" from <source>: <reason>`.
base::Result<ServiceAddress> resolveServiceAddress(const ServiceAddressSources& sources);
base::Result<ServiceAddress> resolveServiceAddress(std::optional<std::string> flag = std::nullopt);

// For a command with an --api-url flag bound to `flagValue`: the rule with that flag when the
// command line set it.
base::Result<ServiceAddress> resolveServiceAddress(const platform::cli::Command& cmd,
                                                   std::string_view flagValue);

// Checks one non-blank address: an http:// or https:// scheme, a host, a port (when given) from
// 1 to 65535, no control characters. Gives it trimmed and without trailing "/"; a path after
// the host is kept.
base::Result<std::string> checkServiceAddress(std::string_view value, std::string_view source);

// The rule's address without the check and without a flag (the API URL written into the
// agents' MCP entries when nothing more specific was given).
std::string effectiveAPIURL();

// The trimmed api_url of home/.quorvel/config.yaml; empty when the home is blank, the file
// cannot be read or does not decode as a mapping with that key.
std::string loadAPIURLFromConfigYAML(std::string_view home);

// The trimmed content of home/.quorvel/<name>; empty when the home is empty or the file
// cannot be read.
std::string loadConfigValue(std::string_view home, std::string_view name);

} // namespace cliapp
