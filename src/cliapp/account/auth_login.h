#pragma once
// The browser login: open the web application on a fresh login session, poll the service until
// the session yields an API key, save the key and refresh the organization cache.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace platform::cli {
class Command;
}

namespace cliapp {

struct AuthLoginOptions {
  std::string apiURL; // --api-url
  std::string webURL; // --web-url
  std::string token;  // --token
  bool debug = false; // --debug
};

// What `auth login` without options would use against `apiURL`: the web application's default
// address, no token, no debug output (init runs the login this way, with its own address).
AuthLoginOptions defaultAuthLoginOptions(std::string_view apiURL);

// The clock, browser opener and time limits of the poll loop; tests replace them.
struct AuthLoginDeps {
  std::shared_ptr<base::Clock> clock; // null: the system clock
  std::chrono::nanoseconds tick{std::chrono::seconds(2)};
  std::chrono::nanoseconds deadline{std::chrono::seconds(300)};
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(10)};
  // null: platform::OpenBrowser
  std::function<base::Result<void>(const std::string& url)> openBrowser;
  // Where the token login's warning goes; null: standard error.
  std::ostream* err = nullptr;
};

// The `auth login` command. All lines go to `out` (standard output).
base::Result<void> runAuthLogin(const AuthLoginOptions& opts, std::ostream& out,
                                const AuthLoginDeps& deps = {});
// The handler of `auth login`: its flags; the arguments are not read.
base::Result<void> runAuthLogin(platform::cli::Command& cmd, const std::vector<std::string>& args);

// --- addresses ------------------------------------------------------------------------------

struct RepoAuthMetadata {
  std::string repoName;
  std::string repoFullName;
  std::string cloneURL;
};

// From the working directory and its origin remote (credentials removed from the clone URL).
RepoAuthMetadata detectCLIRepoAuthMetadata();
std::vector<std::pair<std::string, std::string>>
cliRepoAuthMetadataQuery(const RepoAuthMetadata& meta);

std::string effectiveCLIWebURL(std::string_view webURL, std::string_view apiURL);
bool isLoopbackURL(std::string_view address);
std::string buildCLIAuthURL(std::string_view webURL, std::string_view session);
std::string buildCLIAuthURLWithMetadata(std::string_view webURL, std::string_view session,
                                        const RepoAuthMetadata& meta);
std::string buildCLIPollURLWithMetadata(std::string_view apiURL, std::string_view session,
                                        std::string_view device, const RepoAuthMetadata& meta);

// host/os/arch, sanitised and query-escaped once.
std::string buildDeviceInfo();
std::string sanitizeDeviceInfo(std::string_view text);

// The error that ends polling for a non-200 answer with a non-empty body, or none.
std::optional<base::Error> authPollTerminalError(int status, std::string_view body);

} // namespace cliapp
