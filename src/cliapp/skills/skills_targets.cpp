/*
 * Resolves which coding-agent targets a skills command writes for and which skill definitions to
 * write there. Definitions start as the eight built-ins, and the service's skills for the
 * workspace scope are merged in after them. Every definition goes through
 * normalizeMaterializedSkillDef before it is compared or kept. The service call builds a
 * scope-filtered URL, and a server error on that filtered URL is retried once without filters. The
 * scope comes from the workspace configuration, with blank fields filled from the user
 * configuration.
 */
#include "cliapp/skills/skills_targets.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "auth/config.h"
#include "base/files.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/http_client.h"
#include "quorvel/answer_shape.h"
#include "quorvel/records.h"
#include "userconfig/userconfig.h"
#include "workspacecfg/workspacecfg.h"

namespace cliapp {

const std::vector<std::string>& allCommandTargets() {
  // A function-local static, so the list is built once and callers receive a reference to the same
  // vector.
  static const std::vector<std::string> targets{
      "claude",   "cline",  "cursor", "rivez",   "opencode", "copilot",
      "windsurf", "gemini", "kiro",   "augment", "continue", "factory",
      "goose",    "roo",    "amp",    "qodo",    "devin",    "kimi"};
  return targets;
}

base::Result<std::vector<std::string>> parseCommandTargets(std::string_view raw) {
  // Lowercased and trimmed as a whole first, so " ALL " and "" both return the full list without
  // splitting.
  const std::string text = base::trimSpace(base::toLower(raw));
  if (text.empty() || text == "all")
    return allCommandTargets();
  const auto& all = allCommandTargets();
  std::vector<std::string> out;
  for (const auto& part : base::split(text, ",")) {
    const std::string piece = base::trimSpace(base::toLower(part));
    if (piece.empty())
      continue;
    // "all" anywhere in the list wins over the other names, but an invalid name before it has
    // already failed.
    if (piece == "all")
      return all;
    // "skillmd" is valid here although allCommandTargets leaves it out, so "all" never includes
    // it.
    const bool valid = piece == "skillmd" || std::find(all.begin(), all.end(), piece) != all.end();
    if (!valid) {
      return base::fail(fmt::format(
          "invalid skills target {} (valid: all, claude, cline, cursor, rivez, opencode, copilot, "
          "windsurf, gemini, kiro, augment, continue, factory, goose, roo, amp, qodo, devin, "
          "kimi, skillmd)",
          base::goQuote(piece)));
    }
    // Keeps first-seen order and drops repeats: "Cursor, claude,cursor" gives ["cursor",
    // "claude"].
    if (std::find(out.begin(), out.end(), piece) == out.end())
      out.push_back(piece);
  }
  // Input made only of commas and blanks, such as ",,", means every target.
  if (out.empty())
    return all;
  return out;
}

bool containsTarget(const std::vector<std::string>& targets, std::string_view target) {
  const std::string want = base::trimSpace(target);
  for (const auto& t : targets) {
    if (base::equalFold(base::trimSpace(t), want))
      return true;
  }
  return false;
}

std::vector<materializedSkillDef> defaultMaterializedSkillDefinitions() {
  return {
      {"quorvel-explain", "Explain using Quorvel command execution", "/quorvel_explain", ""},
      {"quorvel-implement", "Implement using Quorvel command execution", "/quorvel_implement", ""},
      {"quorvel-fix", "Fix issues using Quorvel command execution", "/quorvel_fix", ""},
      {"quorvel-analyze", "Analyze impact/architecture using Quorvel command execution",
       "/quorvel_analyze", ""},
      {"quorvel-context", "Gather context using Quorvel command execution", "/quorvel_context", ""},
      {"quorvel-metrics", "Show session efficiency and tokens saved report", "/quorvel-metrics",
       ""},
      {"quorvel-materialize", "Materialize minimal valid slash-command setup for the current agent",
       "/quorvel_materialize", ""},
      {"quorvel-persona", "List or set the active agent persona", "/quorvel_persona",
       "quorvel_persona"},
  };
}

materializedSkillDef normalizeMaterializedSkillDef(materializedSkillDef def) {
  def.Name = base::trimSpace(def.Name);
  def.Description = base::trimSpace(def.Description);
  def.Trigger = base::trimSpace(def.Trigger);
  // Adds a missing slash, so "quorvel_fix" and "/quorvel_fix" normalise alike; an empty trigger
  // stays empty.
  if (!def.Trigger.empty() && def.Trigger[0] != '/')
    def.Trigger.insert(0, "/");
  if (def.Name.empty()) {
    std::string_view name = def.Trigger;
    if (!name.empty() && name[0] == '/')
      name.remove_prefix(1);
    // Only separators at the ends are stripped, inner ones stay: trigger "/_my_skill-" gives name
    // "my_skill".
    const auto strip = [](char c) { return c == '-' || c == '_' || c == '/' || c == ' '; };
    while (!name.empty() && strip(name.front()))
      name.remove_prefix(1);
    while (!name.empty() && strip(name.back()))
      name.remove_suffix(1);
    def.Name = std::string(name);
  }
  // With both name and trigger empty, the name stays "" and the description reads "Execute the
  // skill ...".
  if (def.Description.empty())
    def.Description = "Execute the " + def.Name + " skill through Quorvel command routing.";
  return def;
}

std::string skillDirectoryName(const materializedSkillDef& def) {
  std::string_view trigger = def.Trigger;
  if (!trigger.empty() && trigger[0] == '/')
    trigger.remove_prefix(1);
  std::string base = base::trimSpace(trigger);
  if (base.empty())
    base = base::trimSpace(def.Name);
  base = base::toLower(base);
  std::string out;
  bool pendingDash = false;
  // Any character outside ASCII a-z and 0-9 is a separator, and a run of them becomes one dash
  // before the next kept character. "/Quorvel__Explain!" becomes "quorvel-explain", and the
  // trailing "!" adds nothing.
  for (const char c : base) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (pendingDash)
        out += '-';
      pendingDash = false;
      out += c;
    } else {
      pendingDash = true;
    }
  }
  // A run at either end would be trimmed anyway: only runs between kept characters count.
  while (!out.empty() && out.front() == '-')
    out.erase(out.begin());
  return out.empty() ? "skill" : out;
}

std::vector<materializedSkillDef>
mergeMaterializedSkillDefinitions(const std::vector<materializedSkillDef>& first,
                                  const std::vector<materializedSkillDef>& second) {
  std::vector<materializedSkillDef> out;
  std::set<std::string> seen;
  // The first list is read completely before the second, so a built-in shadows a service skill
  // with the same trigger.
  for (const auto* list : {&first, &second}) {
    for (const auto& def : *list) {
      auto n = normalizeMaterializedSkillDef(def);
      // A definition without a trigger cannot be named or deduplicated, so it is dropped.
      if (n.Trigger.empty())
        continue;
      if (seen.insert(base::toLower(n.Trigger)).second)
        out.push_back(std::move(n));
    }
  }
  return out;
}

bool isAcceptableServiceTrigger(std::string_view trigger) {
  // ^/[A-Za-z0-9_.:-]{1,64}$
  if (trigger.size() < 2 || trigger.size() > 65 || trigger[0] != '/')
    return false;
  return std::all_of(trigger.begin() + 1, trigger.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == ':' || c == '-';
  });
}

base::Result<std::vector<materializedSkillDef>>
resolvedMaterializationSkillDefinitions(std::string_view dir, std::string_view apiURL,
                                        const ExistingScope* scope) {
  // A failed service listing fails the whole result; the built-ins are not returned on their own.
  TRY_ASSIGN(auto service, fetchResolvedSkillsForMaterialization(dir, apiURL, scope));
  // Service triggers end up in file names, skill files and agents' commands: only plain ones
  // are taken.
  std::vector<materializedSkillDef> accepted;
  for (auto& def : service) {
    const auto n = normalizeMaterializedSkillDef(def);
    // Skills without a trigger are skipped without a note, because the merge would drop them
    // anyway.
    if (n.Trigger.empty())
      continue;
    if (!isAcceptableServiceTrigger(n.Trigger)) {
      base::writeStderr("  Note: skipping service skill with unsupported trigger " +
                        base::goQuote(n.Trigger) + "\n");
      continue;
    }
    // Stores the definition as received, not the normalised copy; the merge normalises it again.
    accepted.push_back(std::move(def));
  }
  return mergeMaterializedSkillDefinitions(defaultMaterializedSkillDefinitions(), accepted);
}

base::Result<std::vector<materializedSkillDef>>
fetchResolvedSkillsForMaterialization(std::string_view dir, std::string_view apiURL,
                                      const ExistingScope* scope) {
  // Reads the API key before any request, so a missing key fails before the scope is read.
  TRY_ASSIGN_WRAP(const std::string apiKey, "failed to get API key", auth::GetAPIKey());
  const std::string base = std::string(apiURL) + "/v1/skills";
  const std::string url = skillsListURL(apiURL, scope ? *scope : readExistingScopeWithUUID(dir));
  int status = 0;
  auto skills = fetchSkillsList(apiURL, url, apiKey, &status);
  // Retries without filters only for a 5xx answer on a filtered URL. Validation and transport
  // failures leave the status at 0, and 4xx answers fail at once.
  if (!skills && url != base && status >= 500)
    return fetchSkillsList(apiURL, base, apiKey);
  return skills;
}

base::Result<std::vector<materializedSkillDef>> fetchSkillsList(std::string_view apiURL,
                                                                std::string_view url,
                                                                std::string_view apiKey,
                                                                int* status) {
  // Reset first, so a caller sees 0 when no response arrived.
  if (status)
    *status = 0;
  constexpr std::string_view path = "/v1/skills";
  platform::HttpRequest req;
  req.method = "GET";
  req.url = std::string(url);
  req.headers = {{"Content-Type", "application/json"}, {"X-API-Key", std::string(apiKey)}};
  req.timeout = std::chrono::seconds(30);
  if (auto bad = platform::validateRequest(req))
    return base::fail(*bad);
  TRY_ASSIGN_WRAP(const auto resp, "failed to list skills from API",
                  quorvel::noAnswerWithin(platform::send(base::Context::background(), req),
                                          *req.timeout, apiURL, path));
  // Recorded before the status check, so a non-200 failure still reports its code to the caller.
  if (status)
    *status = resp.status;
  if (resp.status != 200)
    return base::fail(fmt::format("failed to list skills from API: status {}", resp.status));
  // A missing list is no skills, but a page is no answer at all.
  if (auto page = quorvel::answerNotJSON(apiURL, path, quorvel::contentTypeOf(resp), resp.body))
    return base::fail(*page);
  TRY_ASSIGN_WRAP(const auto listed, "failed to decode skills list",
                  quorvel::decodeWrappedList<quorvel::Skill>(resp.body, "skills"));
  std::vector<materializedSkillDef> out;
  for (const auto& s : listed)
    out.push_back({s.Name, s.Description, s.Trigger, ""});
  return out;
}

std::string skillsListURL(std::string_view apiURL, const ExistingScope& scope) {
  std::vector<std::pair<std::string, std::string>> filters;
  for (const auto& [key, value] : {std::pair{"project_id", &scope.ProjectUUID},
                                   std::pair{"namespace_id", &scope.NamespaceUUID},
                                   std::pair{"repository_uuid", &scope.RepositoryUUID}}) {
    // Blankness is tested on the trimmed value, but the untrimmed value goes into the query.
    if (!base::trimSpace(*value).empty())
      filters.emplace_back(key, *value);
  }
  const std::string base = std::string(apiURL) + "/v1/skills";
  // Filters keep the fixed order project_id, namespace_id, repository_uuid, so an identical scope
  // always yields an identical URL.
  return filters.empty() ? base : base + "?" + base::encodeQuery(filters);
}

ExistingScope readExistingScopeWithUUID(std::string_view dir) {
  auto home = base::homeDir();
  // Without a usable home directory the scope is empty, and even the workspace configuration is
  // not read.
  if (!home || base::trimSpace(home->string()).empty())
    return {};
  ExistingScope out = readExistingConfigWithUUID(std::filesystem::path(dir));
  // A failed user-configuration load is ignored, leaving the workspace values as they are.
  if (auto cfg = userconfig::Load(*home)) {
    auto fill = [](std::string& value, const std::string& from) {
      // Workspace values take precedence; the user configuration only fills fields that are still
      // empty.
      if (value.empty())
        value = base::trimSpace(from);
    };
    fill(out.Project, cfg->Project);
    fill(out.Namespace, cfg->Namespace);
    fill(out.ProjectUUID, cfg->ProjectUUID);
    fill(out.NamespaceUUID, cfg->NamespaceUUID);
    fill(out.RepositoryUUID, cfg->RepositoryUUID);
  }
  return out;
}

base::Result<std::string> skillsWorkingDir() {
  // Uses the error_code overload, so a failure becomes a wrapped error instead of an exception.
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) {
    return base::fail(
        base::wrap("failed to get working directory", base::Error(base::errnoText(ec.value()))));
  }
  return cwd.string();
}

} // namespace cliapp
