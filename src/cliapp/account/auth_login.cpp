#include "cliapp/account/auth_login.h"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/build_config.h"
#include "base/context.h"
#include "base/gojson.h"
#include "base/hash.h"
#include "base/record.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "base/url.h"
#include "cliapp/account/account_files.h"
#include "cliapp/account/auth_token.h"
#include "cliapp/account/org_cache.h"
#include "cliapp/api_url.h"
#include "cliapp/command_flags.h"
#include "cliapp/git_helpers.h"
#include "cliapp/service_get.h"
#include "platform/browser.h"
#include "platform/cli.h"
#include "platform/http_client.h"
#include "platform/net_address.h"

namespace cliapp {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

AuthLoginOptions defaultAuthLoginOptions(std::string_view apiURL) {
  AuthLoginOptions o;
  o.apiURL = std::string(apiURL);
  o.webURL = base::build::kWebURL;
  return o;
}

// --- addresses ------------------------------------------------------------------------------

namespace {

std::string trimURL(std::string_view s) {
  std::string t = base::trimSpace(s);
  while (!t.empty() && t.back() == '/')
    t.pop_back();
  return t;
}

} // namespace

bool isLoopbackURL(std::string_view address) {
  std::string text = base::trimSpace(address);
  if (text.empty())
    return false;
  auto parts = base::parseURL(text);
  if (!parts)
    return false;
  std::string host = parts->host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host = host.substr(0, host.find(':'));
  }
  host = base::toLower(host);
  if (host.empty())
    return false;
  return platform::isLoopbackHost(host);
}

std::string effectiveCLIWebURL(std::string_view webURLIn, std::string_view apiURLIn) {
  std::string webURL = base::trimSpace(webURLIn);
  std::string apiURL = base::trimSpace(apiURLIn);
  if ((webURL.empty() || webURL == base::build::kWebURL) && isLoopbackURL(apiURL))
    return apiURL;
  return webURL;
}

std::vector<std::pair<std::string, std::string>>
cliRepoAuthMetadataQuery(const RepoAuthMetadata& meta) {
  std::vector<std::pair<std::string, std::string>> q;
  if (!meta.repoName.empty())
    q.emplace_back("repo_name", meta.repoName);
  if (!meta.repoFullName.empty())
    q.emplace_back("repo_full_name", meta.repoFullName);
  if (!meta.cloneURL.empty())
    q.emplace_back("clone_url", meta.cloneURL);
  return q;
}

namespace {

std::string encodeSorted(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::multimap<std::string, std::string> values(pairs.begin(), pairs.end());
  return base::encodeQuerySorted(values);
}

} // namespace

std::string buildCLIAuthURL(std::string_view webURL, std::string_view session) {
  return trimURL(webURL) + "/auth/cli?session=" + std::string(session);
}

std::string buildCLIAuthURLWithMetadata(std::string_view webURL, std::string_view session,
                                        const RepoAuthMetadata& meta) {
  std::string url = buildCLIAuthURL(webURL, session);
  auto q = cliRepoAuthMetadataQuery(meta);
  if (!q.empty())
    url += "&" + encodeSorted(q);
  return url;
}

std::string buildCLIPollURLWithMetadata(std::string_view apiURL, std::string_view session,
                                        std::string_view device, const RepoAuthMetadata& meta) {
  auto q = cliRepoAuthMetadataQuery(meta);
  q.emplace_back("session", std::string(session));
  q.emplace_back("device", std::string(device));
  return trimURL(apiURL) + "/v1/public/auth/cli/poll?" + encodeSorted(q);
}

RepoAuthMetadata detectCLIRepoAuthMetadata() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec)
    return {};
  RepoAuthMetadata meta;
  std::string s = cwd.string();
  while (s.size() > 1 && s.back() == '/')
    s.pop_back();
  meta.repoName = base::trimSpace(fs::path(s).filename().string());
  // The remote may carry an access token; it must not end up in addresses we print or send.
  meta.cloneURL = base::withoutUserInfo(base::trimSpace(getGitRemote(cwd)));
  meta.repoFullName = extractRepoFullName(meta.cloneURL);
  return meta;
}

namespace {

const char* goOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "linux";
#endif
}

const char* goArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

} // namespace

std::string sanitizeDeviceInfo(std::string_view text) {
  std::string s = base::replaceAll(text, "/", "_");
  s = base::replaceAll(s, "\\", "_");
  s = base::replaceAll(s, "..", "_");
  s = base::trimSpace(s);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127)
      continue;
    out.push_back(c);
  }
  return out;
}

std::string buildDeviceInfo() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0)
    host[0] = '\0';
  std::string info = fmt::format("{}/{}/{}", host, goOS(), goArch());
  return base::queryEscape(sanitizeDeviceInfo(info));
}

namespace {
// The error answer of the poll; the key matches without regard to case, as everywhere else.
struct authErrorBody {
  std::string Error;
};
base::record::Record describeRecord(const authErrorBody*) {
  return {"cliapp.authErrorBody", {base::record::field("error", &authErrorBody::Error)}};
}
} // namespace

std::optional<base::Error> authPollTerminalError(int status, std::string_view body) {
  if (status < 400 || status == 429 || status >= 500)
    return std::nullopt;
  if (status == 409) {
    return base::Error(
        "authentication failed: the CLI API key is already being used on another device, and "
        "the device limit for this user has already been reached");
  }
  if (auto answer = base::record::decode<authErrorBody>(body);
      answer && !base::trimSpace(answer->Error).empty())
    return base::Error("authentication failed: " + answer->Error);
  return base::Error("authentication failed");
}

// --- the poll -------------------------------------------------------------------------------

namespace {

struct PollAnswer {
  std::string apiKey;
  std::string organizationID;
  std::string consoleToken;
  std::vector<Project> projects;
  bool autoOnboarded = false;
};

base::record::Record describeRecord(const PollAnswer*) {
  using base::record::field;
  return {
      "cliapp.cliAuthPollResponse",
      {field("api_key", &PollAnswer::apiKey), field("organization_id", &PollAnswer::organizationID),
       field("console_token", &PollAnswer::consoleToken), field("projects", &PollAnswer::projects),
       field("auto_onboarded", &PollAnswer::autoOnboarded)}};
}

base::Result<PollAnswer> decodePollAnswer(std::string_view body) {
  return base::record::decode<PollAnswer>(body);
}

constexpr size_t kMaxBodyShown = 400;

class Poller {
public:
  Poller(const AuthLoginOptions& opts, std::ostream& out, const AuthLoginDeps& deps,
         std::string pollURL)
      : opts_(opts), out_(out), deps_(deps), pollURL_(std::move(pollURL)),
        clock_(deps.clock ? deps.clock : base::systemClock()) {}

  // Polls once per tick until a key arrives, a terminal answer comes or the deadline passes.
  base::Result<PollAnswer> run() {
    using time_point = base::Clock::time_point;
    const time_point start = clock_->now();
    const time_point deadline = start + deps_.deadline;
    const auto tick = std::max(deps_.tick, std::chrono::nanoseconds(1));
    auto firstTickAfter = [&](time_point t) {
      auto n = (t - start) / tick + 1;
      return start + n * tick;
    };

    time_point next = start + tick;
    for (;;) {
      if (next >= deadline) {
        time_point now = clock_->now();
        if (deadline > now)
          clock_->sleep(deadline - now);
        debug("[DEBUG] Context done: authentication timed out\n");
        return base::fail("authentication timed out. Please try again");
      }
      time_point now = clock_->now();
      if (next > now)
        clock_->sleep(next - now);
      const time_point consumedAt = clock_->now();

      TRY_ASSIGN(std::optional<PollAnswer> outcome, pollOnce(deadline - consumedAt));
      if (outcome)
        return std::move(*outcome);

      // A ticker keeps one tick that fell due during a slow request and drops the rest.
      now = clock_->now();
      time_point following = firstTickAfter(consumedAt);
      next = following <= now ? now : following;
    }
  }

private:
  // nullopt: keep polling; a value: the answer with a key; an error: the login fails.
  base::Result<std::optional<PollAnswer>> pollOnce(std::chrono::nanoseconds untilDeadline) {
    debug(fmt::format("[DEBUG] Polling: {}\n", base::withoutUserInfo(pollURL_)));
    auto limit = std::min<std::chrono::nanoseconds>(deps_.requestTimeout, untilDeadline);
    if (limit <= std::chrono::nanoseconds::zero())
      limit = std::chrono::nanoseconds(1);
    if (auto parsed = base::parseURL(pollURL_); !parsed) {
      debug(fmt::format("[DEBUG] Failed to create request: {}\n", parsed.error().message()));
      return std::optional<PollAnswer>{};
    }
    base::Context ctx = base::withTimeout(base::Context::background(), limit);
    auto answer =
        serviceGet(ctx, pollURL_, {},
                   std::chrono::duration_cast<std::chrono::milliseconds>(deps_.requestTimeout));
    if (!answer) {
      debug(fmt::format("[DEBUG] HTTP request error: {}\n", answer.error().message()));
      // A service that sends the login elsewhere will not stop doing so.
      if (base::is(answer.error(), platform::ErrRedirectRefused()))
        return base::fail(answer.error());
      // Said once, so a wrong address does not cost five silent minutes.
      if (!reportedUnreachable_) {
        reportedUnreachable_ = true;
        out_ << base::stripTerminalControls(fmt::format(
                    "Cannot reach the Quorvel API at {}: {} (still waiting)\n",
                    base::withoutUserInfo(base::trimSpace(opts_.apiURL)), answer.error().message()))
             << std::flush;
      }
      return std::optional<PollAnswer>{};
    }
    debug(fmt::format("[DEBUG] Response status: {}\n", answer->status));
    if (answer->status == 200) {
      auto decoded = decodePollAnswer(answer->body);
      if (!decoded) {
        debug(fmt::format("[DEBUG] Failed to decode response: {}\n", decoded.error().message()));
        return std::optional<PollAnswer>{};
      }
      // Only whether a key came is shown; the key itself never is.
      debug(fmt::format("[DEBUG] Received API key: {}\n", !decoded->apiKey.empty()));
      if (decoded->apiKey.empty())
        return std::optional<PollAnswer>{};
      return std::optional<PollAnswer>{std::move(*decoded)};
    }
    std::string body = base::trimSpace(answer->body);
    debug(fmt::format("[DEBUG] Response body: {}\n", body));
    if (body.size() > kMaxBodyShown)
      body = body.substr(0, kMaxBodyShown) + "...(truncated)";
    if (body.empty())
      return std::optional<PollAnswer>{};
    if (auto terminal = authPollTerminalError(answer->status, body)) {
      debug(fmt::format("[DEBUG] Terminal error: {}\n", terminal->message()));
      return base::fail(*terminal);
    }
    return std::optional<PollAnswer>{};
  }

  // The lines carry the service's bytes (the body, and errors quoting it): a service's escape
  // sequences must not reach the terminal.
  void debug(const std::string& line) {
    if (opts_.debug)
      out_ << base::stripTerminalControls(line) << std::flush;
  }

  const AuthLoginOptions& opts_;
  std::ostream& out_;
  const AuthLoginDeps& deps_;
  std::string pollURL_;
  std::shared_ptr<base::Clock> clock_;
  bool reportedUnreachable_ = false;
};

void printAutoOnboarding(std::ostream& out, const PollAnswer& a) {
  out << "\n✓ Standalone auto-onboarding completed:\n";
  fmt::print(out, "  - Organization created: {}\n", a.organizationID);
  if (!a.projects.empty()) {
    const Project& p = a.projects.front();
    fmt::print(out, "  - Project created: {} ({})\n", p.name, p.slug);
    if (!p.namespaces.empty()) {
      fmt::print(out, "  - Namespace created: {}\n", p.namespaces.front().name);
    }
    if (!p.repositories.empty()) {
      fmt::print(out, "  - Local repository associated: {}\n", p.repositories.front().name);
    }
  }
  out << "\n";
  out << "You can manage your organization at: " << base::build::kWebURL << "\n";
}

} // namespace

base::Result<void> runAuthLogin(const AuthLoginOptions& opts, std::ostream& out,
                                const AuthLoginDeps& deps) {
  if (!base::trimSpace(opts.token).empty())
    return loginWithToken(opts.token, opts.apiURL, out, deps.err ? *deps.err : std::cerr);

  std::string webURL = effectiveCLIWebURL(opts.webURL, opts.apiURL);
  std::string session = base::newUUIDv4();

  out << "✓ Starting Quorvel authentication...\n\n";
  std::string authURL = buildCLIAuthURLWithMetadata(webURL, session, detectCLIRepoAuthMetadata());
  // The browser gets the address whole; what is printed never shows a user's password.
  const std::string shownAuthURL = base::withoutUserInfo(authURL);
  fmt::print(out, "Opening browser: {}\n", shownAuthURL);
  out << std::flush;
  auto opened = deps.openBrowser ? deps.openBrowser(authURL) : platform::OpenBrowser(authURL);
  if (!opened)
    fmt::print(out, "Please open this URL manualmente: {}\n", shownAuthURL);
  out << "\nWaiting for authentication...\n" << std::flush;

  std::string pollURL = buildCLIPollURLWithMetadata(opts.apiURL, session, buildDeviceInfo(),
                                                    detectCLIRepoAuthMetadata());
  Poller poller(opts, out, deps, pollURL);
  TRY_ASSIGN(PollAnswer answer, poller.run());

  if (auto saved = saveAPIKey(answer.apiKey); !saved) {
    if (opts.debug)
      fmt::print(out, "[DEBUG] Failed to save API key: {}\n", saved.error().message());
    return base::fail(base::wrap("failed to save API key", saved.error()));
  }
  // The address logged in to is the one every later command uses, as after a token login.
  TRY_WRAP("failed to save API URL", saveAPIURL(opts.apiURL));
  if (!answer.organizationID.empty()) {
    if (auto saved = saveOrganizationID(answer.organizationID); !saved) {
      fmt::print(out, "Warning: failed to save organization id: {}\n", saved.error().message());
    }
  }

  std::optional<OrganizationData> cache;
  auto fetched =
      fetchOrganizationData(opts.apiURL, answer.apiKey, answer.organizationID, answer.consoleToken);
  if (fetched) {
    cache = std::move(*fetched);
  } else {
    fmt::print(out, "Warning: failed to fetch organization data: {}\n", fetched.error().message());
    if (!answer.projects.empty()) {
      OrganizationData fallback;
      fallback.id = answer.organizationID;
      fallback.projects = answer.projects;
      cache = std::move(fallback);
    }
  }

  out << "\n✓ Authentication successful!\n";
  out << "API key saved to ~/.quorvel/api_key\n";
  if (const std::string saved = base::trimSpace(opts.apiURL); !saved.empty())
    fmt::print(out, "API URL saved to ~/.quorvel/api_url: {}\n", base::withoutUserInfo(saved));

  if (cache) {
    if (auto saved = saveOrganizationData(*cache); !saved) {
      fmt::print(out, "Warning: failed to save organization data: {}\n", saved.error().message());
    }
  }

  if (answer.autoOnboarded) {
    printAutoOnboarding(out, answer);
  } else if (cache) {
    fmt::print(out, "Organization: {}\n", cache->id);
    if (!cache->projects.empty())
      fmt::print(out, "Projects: {}\n", cache->projects.size());
  }
  return {};
}

base::Result<void> runAuthLogin(platform::cli::Command& cmd, const std::vector<std::string>&) {
  TRY_ASSIGN(const ServiceAddress address, resolveServiceAddress(cmd, authLoginFlags.apiURL));
  AuthLoginOptions opts;
  opts.apiURL = address.url;
  opts.webURL = authLoginFlags.webURL;
  opts.token = authLoginFlags.token;
  opts.debug = authLoginFlags.debug;
  AuthLoginDeps deps;
  deps.err = &cmd.err();
  return runAuthLogin(opts, cmd.out(), deps);
}

} // namespace cliapp
