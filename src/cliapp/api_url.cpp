#include "cliapp/api_url.h"

#include <fmt/format.h>

#include <charconv>

#include "base/build_config.h"
#include "base/files.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/cli.h"
#include "userconfig/userconfig.h"

namespace cliapp {

namespace {

// The first non-blank source, trimmed, with its name; the build's address when none is.
std::pair<std::string, std::string_view> firstSource(const ServiceAddressSources& s) {
  if (s.flag) {
    if (std::string v = base::trimSpace(*s.flag); !v.empty())
      return {v, kAPIURLFromFlag};
  }
  if (s.env) {
    if (std::string v = base::trimSpace(*s.env); !v.empty())
      return {v, kAPIURLFromEnv};
  }
  if (!s.home.empty()) {
    if (std::string v = loadConfigValue(s.home, "api_url"); !v.empty())
      return {v, kAPIURLFromSavedFile};
    if (std::string v = loadAPIURLFromConfigYAML(s.home); !v.empty())
      return {v, kAPIURLFromConfigYAML};
  }
  return {base::build::kDefaultAPIURL, kAPIURLFromBuild};
}

bool validPort(std::string_view port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

} // namespace

ServiceAddressSources processAddressSources(std::optional<std::string> flag) {
  ServiceAddressSources s;
  s.flag = std::move(flag);
  s.env = base::getEnv("QUORVEL_API_URL");
  if (auto home = base::homeDir())
    s.home = home->string();
  return s;
}

base::Result<std::string> checkServiceAddress(std::string_view value, std::string_view source) {
  const std::string address = base::trimSpace(value);
  auto refuse = [&](std::string_view reason) {
    return base::fail(fmt::format("invalid service address {} from {}: {}",
                                  base::goQuote(base::withoutUserInfo(address)), source, reason));
  };
  if (base::escapeTerminalControls(address) != address)
    return refuse("it contains control characters");
  const std::string lower = base::toLower(address);
  if (!lower.starts_with("http://") && !lower.starts_with("https://"))
    return refuse("it must start with http:// or https://");
  auto parts = base::parseURL(address);
  if (!parts) {
    // The parse error repeats the address first; the reason is what follows it.
    const std::string& why = parts.error().message();
    const std::string prefix = "parse " + base::goQuote(address) + ": ";
    return refuse(why.starts_with(prefix) ? why.substr(prefix.size()) : why);
  }
  if (parts->host.empty())
    return refuse("it has no host");
  // Request paths are appended to the address: a query or fragment would end up before them.
  if (address.find_first_of("?#") != std::string::npos)
    return refuse("it must not have a query or fragment");
  // "host:" with nothing after the colon has no port to check.
  if (!parts->port.empty() && !validPort(parts->port))
    return refuse("the port must be a number from 1 to 65535");
  std::string trimmed = address;
  while (!trimmed.empty() && trimmed.back() == '/')
    trimmed.pop_back();
  return trimmed;
}

base::Result<ServiceAddress> resolveServiceAddress(const ServiceAddressSources& sources) {
  auto [value, source] = firstSource(sources);
  TRY_ASSIGN(std::string url, checkServiceAddress(value, source));
  return ServiceAddress{std::move(url), std::string(source)};
}

base::Result<ServiceAddress> resolveServiceAddress(std::optional<std::string> flag) {
  return resolveServiceAddress(processAddressSources(std::move(flag)));
}

base::Result<ServiceAddress> resolveServiceAddress(const platform::cli::Command& cmd,
                                                   std::string_view flagValue) {
  std::optional<std::string> flag;
  if (cmd.changed("api-url"))
    flag = std::string(flagValue);
  return resolveServiceAddress(std::move(flag));
}

std::string effectiveAPIURL() {
  return firstSource(processAddressSources()).first;
}

std::string loadAPIURLFromConfigYAML(std::string_view home) {
  // Only api_url matters here: a file that is no YAML mapping has none, and a key elsewhere in
  // the file that does not decode does not hide it.
  auto file = userconfig::Read(std::string(home));
  if (!file)
    return {};
  return base::trimSpace(file->values.APIURL);
}

std::string loadConfigValue(std::string_view home, std::string_view name) {
  if (home.empty())
    return {};
  auto content =
      base::readRegularFileFollowingLinks(base::accountDir(std::string(home)) / std::string(name));
  if (!content)
    return {};
  return base::trimSpace(*content);
}

} // namespace cliapp
