#include "cliapp/profile_commands.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <nlohmann/json.hpp>

#include "base/build_config.h"
#include "base/context.h"
#include "base/files.h"
#include "base/gojson.h"
#include "base/jsondecode.h"
#include "base/text.h"
#include "cliapp/api_url.h"
#include "cliapp/service_get.h"
#include "platform/cli.h"

namespace cliapp {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
namespace jd = base::jsondecode;

namespace {

base::Result<AgentProfileResponse> decodeProfile(const ojson& v) {
  AgentProfileResponse p;
  if (v.is_null())
    return p;
  if (!v.is_object()) {
    return base::fail(jd::fieldError(jd::kindOf(v), "listAgentProfilesResponse", "profiles",
                                     "cliapp.AgentProfileResponse"));
  }
  constexpr std::string_view rec = "AgentProfileResponse.profiles";
  for (auto [key, out] : {std::pair<const char*, std::string*>{"id", &p.id},
                          {"slug", &p.slug},
                          {"name", &p.name},
                          {"description", &p.description},
                          {"system_prompt", &p.system_prompt}}) {
    if (auto r = jd::readString(v, rec, key, *out); !r)
      return base::fail(r.error());
  }
  std::optional<std::vector<std::string>> tools;
  if (auto r = jd::readStringList(v, rec, "allowed_tools", tools); !r)
    return base::fail(r.error());
  if (tools)
    p.allowed_tools = std::move(*tools);
  for (auto [key, out] :
       {std::pair<const char*, bool*>{"is_default", &p.is_default}, {"enabled", &p.enabled}}) {
    if (auto r = jd::readBool(v, rec, key, *out); !r)
      return base::fail(r.error());
  }
  return p;
}

base::Result<std::vector<AgentProfileResponse>> decodeProfiles(std::string_view body) {
  auto doc = base::gojson::parse(body);
  if (!doc)
    return base::fail(doc.error());
  std::vector<AgentProfileResponse> out;
  if (doc->is_null())
    return out;
  if (!doc->is_object()) {
    return base::fail(jd::valueError(jd::kindOf(*doc), "cliapp.listAgentProfilesResponse"));
  }
  auto list =
      jd::readArray(*doc, "listAgentProfilesResponse", "profiles", "[]cliapp.AgentProfileResponse");
  if (!list)
    return base::fail(list.error());
  if (!*list)
    return out;
  for (const auto& item : **list) {
    auto p = decodeProfile(item);
    if (!p)
      return base::fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

struct ProfileSession {
  std::string organizationID;
  std::string activeProfile;
  std::vector<AgentProfileResponse> profiles;
};

// The common start of both commands: account files, then the listing.
base::Result<ProfileSession> startProfileCommand() {
  auto home = base::homeDir();
  if (!home)
    return base::fail(base::wrap("cannot determine home directory", home.error()));
  ProfileSession s;
  s.organizationID = loadConfigValue(home->string(), "organization_id");
  std::string apiKey = loadConfigValue(home->string(), "api_key");
  std::string apiURL = loadConfigValue(home->string(), "api_url");
  s.activeProfile = loadConfigValue(home->string(), "agent_profile");
  if (apiURL.empty())
    apiURL = base::build::kDefaultAPIURL;
  if (apiKey.empty())
    return base::fail("not authenticated - run 'quorvel auth login' first");
  if (s.organizationID.empty()) {
    return base::fail("organization not configured - run 'quorvel auth login' first");
  }
  auto profiles = listAgentProfilesAPI(apiURL, apiKey);
  if (!profiles)
    return base::fail(profiles.error());
  s.profiles = std::move(*profiles);
  return s;
}

} // namespace

base::Result<std::vector<AgentProfileResponse>>
listAgentProfilesAPI(std::string_view apiURL, std::string_view apiKey,
                     std::chrono::milliseconds timeout) {
  std::string url = std::string(apiURL) + "/v1/agent-profiles";
  platform::HttpHeaders headers{{"Content-Type", "application/json"}};
  if (!apiKey.empty())
    headers.emplace_back("Authorization", "Bearer " + std::string(apiKey));
  base::Context ctx = base::withTimeout(base::Context::background(), timeout);
  auto answer = serviceGet(ctx, url, headers, timeout);
  if (!answer)
    return base::fail(base::wrap("failed to fetch profiles", answer.error()));
  if (answer->status != 200) {
    return base::fail(base::Error(fmt::format("API error ({}): {}", answer->status, answer->body),
                                  answer->status));
  }
  auto profiles = decodeProfiles(answer->body);
  if (!profiles)
    return base::fail(base::wrap("failed to parse response", profiles.error()));
  return profiles;
}

base::Result<void> runProfileList(std::ostream& out) {
  auto s = startProfileCommand();
  if (!s)
    return base::fail(s.error());
  if (s->profiles.empty()) {
    out << "No agent profiles available\n";
    return {};
  }
  fmt::print(out, "\nAvailable Agent Profiles ({}):\n\n", s->organizationID);
  for (const auto& p : s->profiles) {
    const char* marker = "";
    if (p.slug == s->activeProfile) {
      marker = " [ACTIVE]";
    } else if (p.is_default) {
      marker = " [DEFAULT]";
    }
    fmt::print(out, "  {}{}\n", base::padRight(p.slug, 23), marker);
  }
  out << "\n";
  return {};
}

base::Result<void> runProfileSet(const std::vector<std::string>& args, std::ostream& out) {
  std::string slug = args.empty() ? std::string() : base::trimSpace(args.front());
  if (slug.empty())
    return base::fail("profile slug cannot be empty");
  auto s = startProfileCommand();
  if (!s)
    return base::fail(s.error());
  bool found = false;
  for (const auto& p : s->profiles) {
    if (p.slug == slug) {
      found = true;
      break;
    }
  }
  if (!found) {
    return base::fail(
        fmt::format("profile '{}' not found in organization '{}'", slug, s->organizationID));
  }
  auto home = base::homeDir();
  if (!home)
    return base::fail(base::wrap("cannot determine home directory", home.error()));
  const fs::path dir = *home / ".quorvel";
  if (auto made = base::mkdirAll(dir, 0755); !made)
    return base::fail(made.error());
  if (auto w = base::writeFile(dir / "agent_profile", slug + "\n", 0644); !w) {
    return base::fail(base::wrap("failed to save profile", w.error()));
  }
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
