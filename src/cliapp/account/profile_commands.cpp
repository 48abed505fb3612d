/*
 * Lists the organization's agent profiles from the service and records one of them as active on
 * this machine. Both commands start with startProfileCommand, which reads the organization, API
 * key and active slug from the account config and then fetches the listing through
 * listAgentProfilesAPI. The list command marks the active and default profiles, while set checks
 * the slug against the listing before writing it to the account folder. The describeRecord
 * functions give the JSON shapes that decode uses for the listing answer, and the Command
 * overloads at the end only pick the command's output stream.
 */
#include "cliapp/account/profile_commands.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "base/context.h"
#include "base/files.h"
#include "base/record.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cliapp/api_url.h"
#include "cliapp/service_get.h"
#include "platform/cli.h"
#include "quorvel/answer_shape.h"

namespace cliapp {

namespace fs = std::filesystem;

// The field names here are the JSON keys decoded from each profile of the listing answer.
base::record::Record describeRecord(const AgentProfileResponse*) {
  using base::record::field;
  using P = AgentProfileResponse;
  return {"cliapp.AgentProfileResponse",
          {
              field("id", &P::id),
              field("slug", &P::slug),
              field("name", &P::name),
              field("description", &P::description),
              field("system_prompt", &P::system_prompt),
              field("allowed_tools", &P::allowed_tools),
              field("is_default", &P::is_default),
              field("enabled", &P::enabled),
          }};
}

namespace {

// The answer of GET /v1/agent-profiles.
struct listAgentProfilesResponse {
  std::vector<AgentProfileResponse> profiles;
};

// Lets decode read the answer's "profiles" array into the vector, using the per-profile record
// above for each item.
base::record::Record describeRecord(const listAgentProfilesResponse*) {
  return {"cliapp.listAgentProfilesResponse",
          {base::record::field("profiles", &listAgentProfilesResponse::profiles)}};
}

struct ProfileSession {
  std::string organizationID;
  std::string activeProfile;
  std::vector<AgentProfileResponse> profiles;
};

// The common start of both commands: account files, then the listing.
base::Result<ProfileSession> startProfileCommand() {
  // The home folder is resolved first, since all three config values are read relative to it.
  TRY_ASSIGN_WRAP(const auto home, "cannot determine home directory", base::homeDir());
  ProfileSession s;
  s.organizationID = loadConfigValue(home.string(), "organization_id");
  std::string apiKey = loadConfigValue(home.string(), "api_key");
  s.activeProfile = loadConfigValue(home.string(), "agent_profile");
  // The key is checked before the organization, so with both missing the user sees the
  // not-authenticated message.
  if (apiKey.empty())
    return base::fail("not authenticated - run 'quorvel auth login' first");
  if (s.organizationID.empty()) {
    return base::fail("organization not configured - run 'quorvel auth login' first");
  }
  TRY_ASSIGN(const ServiceAddress service, resolveServiceAddress());
  // Any listing failure aborts both commands before they print or write anything.
  TRY_ASSIGN(s.profiles, listAgentProfilesAPI(service.url, apiKey));
  return s;
}

} // namespace

base::Result<std::vector<AgentProfileResponse>>
listAgentProfilesAPI(std::string_view apiURL, std::string_view apiKey,
                     std::chrono::milliseconds timeout) {
  constexpr std::string_view path = "/v1/agent-profiles";
  std::string url = std::string(apiURL) + std::string(path);
  platform::HttpHeaders headers{{"Content-Type", "application/json"}};
  // Without a key no Authorization header is added, but the request is still sent.
  if (!apiKey.empty())
    headers.emplace_back("Authorization", "Bearer " + std::string(apiKey));
  // The context deadline and the noAnswerWithin wrapper share one timeout, ten seconds by default.
  base::Context ctx = base::withTimeout(base::Context::background(), timeout);
  TRY_ASSIGN_WRAP(
      auto answer, "failed to fetch profiles",
      quorvel::noAnswerWithin(serviceGet(ctx, url, headers, timeout), timeout, apiURL, path));
  // Any status other than 200 fails with the status attached to the error and the service's error
  // text, e.g. "API error (401): ...".
  if (answer.status != 200) {
    return base::fail(base::Error(
        fmt::format("API error ({}): {}", answer.status, answerErrorText(answer)), answer.status));
  }
  // A page or JSON without the list is no empty list of profiles.
  if (auto wrong = quorvel::answerWithout(apiURL, path, quorvel::contentTypeOf(answer), answer.body,
                                          {"profiles"}))
    return base::fail(*wrong);
  // Decoding runs only once the answer has passed the shape check above.
  TRY_ASSIGN_WRAP(auto list, "failed to parse response",
                  base::record::decode<listAgentProfilesResponse>(answer.body));
  return std::move(list.profiles);
}

base::Result<void> runProfileList(std::ostream& out) {
  TRY_ASSIGN(const auto s, startProfileCommand());
  // An empty listing prints a single line and succeeds, skipping the header with the organization.
  if (s.profiles.empty()) {
    out << "No agent profiles available\n";
    return {};
  }
  // The slugs are the service's and the organization a file's: neither reaches the terminal raw.
  fmt::print(out, "\nAvailable Agent Profiles ({}):\n\n",
             base::escapeTerminalControls(s.organizationID));
  for (const auto& p : s.profiles) {
    const char* marker = "";
    // The active slug wins over the default flag, so a profile that is both shows only [ACTIVE].
    if (p.slug == s.activeProfile) {
      marker = " [ACTIVE]";
    } else if (p.is_default) {
      marker = " [DEFAULT]";
    }
    // Escaping runs before padding, so the 23-column width counts the escaped text; e.g. "dev" is
    // followed by 20 spaces and then the marker.
    fmt::print(out, "  {}{}\n", base::padRight(base::escapeTerminalControls(p.slug), 23), marker);
  }
  out << "\n";
  return {};
}

base::Result<void> runProfileSet(const std::vector<std::string>& args, std::ostream& out) {
  // Only the first argument is trimmed and used, e.g. "  dev " becomes "dev"; a blank one fails
  // before any file or network access.
  std::string slug = args.empty() ? std::string() : base::trimSpace(args.front());
  if (slug.empty())
    return base::fail("profile slug cannot be empty");
  // The slug must appear in the service's listing, so setting a profile needs a login and a
  // reachable service.
  TRY_ASSIGN(const auto s, startProfileCommand());
  bool found = false;
  for (const auto& p : s.profiles) {
    if (p.slug == slug) {
      found = true;
      break;
    }
  }
  if (!found) {
    return base::fail(
        fmt::format("profile '{}' not found in organization '{}'", slug, s.organizationID));
  }
  TRY_ASSIGN_WRAP(const auto home, "cannot determine home directory", base::homeDir());
  const fs::path dir = base::accountDir(home);
  // The account folder is created before writing, in case agent_profile is the first file stored
  // there.
  TRY(base::mkdirAll(dir, 0755));
  // The slug is written with a trailing newline and mode 0644, replacing the file's earlier
  // content.
  TRY_WRAP("failed to save profile", base::writeFile(dir / "agent_profile", slug + "\n", 0644));
  fmt::print(out, "✓ Switched to '{}' profile\n", slug);
  return {};
}

base::Result<void> runProfileList(platform::cli::Command& cmd, const std::vector<std::string>&) {
  return runProfileList(cmd.out());
}

base::Result<void> runProfileSet(platform::cli::Command& cmd,
                                 const std::vector<std::string>& args) {
  return runProfileSet(args, cmd.out());
}

} // namespace cliapp
