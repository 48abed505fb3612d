/*
 * Serves the skills review commands: listing, showing, approving, rejecting, counting and
 * exporting skills whose review state lives in the "import" object of each skill's configuration.
 * Each command finds the API key and service address once through findReviewService. Every request
 * goes through sendSkillsRequest, which validates it and bounds the wait. Reads use
 * fetchAllReviewSkills or fetchSkillByID, which check the answer's shape and then replace the
 * decoded config with an exact copy from the raw document. A decision reads the skill first and
 * writes back its whole configuration with an updated import object, so the fetch must precede
 * applySkillReviewDecision. The review clock is shared state guarded by a mutex.
 */
#include "cliapp/skills/skills_review.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "auth/config.h"
#include "base/files.h"
#include "base/gojson.h"
#include "base/jsondoc.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "base/url.h"
#include "cliapp/api_url.h"
#include "cliapp/command_flags.h"
#include "cliapp/service_get.h"
#include "cliapp/skills/skills_targets.h"
#include "quorvel/answer_shape.h"
#include "quorvel/records.h"

namespace cliapp {

using Json = base::record::Json;
using base::record::field;
using base::record::omitempty;

// Keys of one list entry. reviewStatus and reviewLabel read Config's import object, and
// fetchAllReviewSkills later swaps Config for its exact form.
base::record::Record describeRecord(const reviewQueueSkill*) {
  return {"cliapp.reviewQueueSkill",
          {field("id", &reviewQueueSkill::ID), field("name", &reviewQueueSkill::Name),
           field("trigger", &reviewQueueSkill::Trigger),
           field("config", &reviewQueueSkill::Config)}};
}

// One skill as the detail answer holds it; show prints Enabled as decoded, and fetchSkillByID
// replaces Config with its exact form.
base::record::Record describeRecord(const skillDetailResponse*) {
  return {"cliapp.skillDetailResponse",
          {field("id", &skillDetailResponse::ID), field("name", &skillDetailResponse::Name),
           field("trigger", &skillDetailResponse::Trigger),
           field("description", &skillDetailResponse::Description),
           field("config", &skillDetailResponse::Config),
           field("enabled", &skillDetailResponse::Enabled)}};
}

// The JSON view of one queued skill, used by list --json and the export. buildReviewExportItems
// lifts the review and source fields out of config.import, and they are marked omitempty.
base::record::Record describeRecord(const reviewQueueSkillJSON*) {
  using R = reviewQueueSkillJSON;
  return {"cliapp.reviewQueueSkillJSON",
          {field("id", &R::ID), field("name", &R::Name), field("trigger", &R::Trigger),
           field("review_status", &R::ReviewStatus, omitempty),
           field("review_reason", &R::ReviewReason, omitempty),
           field("reviewed_by", &R::ReviewedBy, omitempty),
           field("reviewed_at", &R::ReviewedAt, omitempty),
           field("source_url", &R::SourceURL, omitempty), field("config", &R::Config, omitempty)}};
}

// Counts from buildReviewStats. Other collects every status outside the three known ones,
// including a missing status.
base::record::Record describeRecord(const reviewStatsJSON*) {
  using R = reviewStatsJSON;
  return {"cliapp.reviewStatsJSON",
          {field("total", &R::Total), field("under_review", &R::UnderReview),
           field("rejected", &R::Rejected), field("approved", &R::Approved),
           field("other", &R::Other)}};
}

namespace {

// `skills review show --json`.
struct reviewSkillJSON {
  std::string ID, Name, Trigger, Description;
  base::JSONObject Config;
  bool Enabled = false;
  std::string ReviewReason, ReviewedBy, ReviewedAt;
};
// Unlike the list view, review_status and source_url aren't lifted out here; they stay inside
// config.
base::record::Record describeRecord(const reviewSkillJSON*) {
  using R = reviewSkillJSON;
  return {"cliapp.reviewSkillJSON",
          {field("id", &R::ID), field("name", &R::Name), field("trigger", &R::Trigger),
           field("description", &R::Description), field("config", &R::Config),
           field("enabled", &R::Enabled), field("review_reason", &R::ReviewReason, omitempty),
           field("reviewed_by", &R::ReviewedBy, omitempty),
           field("reviewed_at", &R::ReviewedAt, omitempty)}};
}

// The list output: {"skills": [...]}.
struct reviewSkillsListJSON {
  std::vector<reviewQueueSkillJSON> Skills;
};
base::record::Record describeRecord(const reviewSkillsListJSON*) {
  return {"", {field("skills", &reviewSkillsListJSON::Skills)}};
}

struct reviewExportPayload {
  reviewStatsJSON Stats;
  std::vector<reviewQueueSkillJSON> Skills; // [] when empty
};
base::record::Record describeRecord(const reviewExportPayload*) {
  return {
      "cliapp.reviewExportPayload",
      {field("stats", &reviewExportPayload::Stats), field("skills", &reviewExportPayload::Skills)}};
}

// The body of PUT /v1/skills/<id>: exactly these two keys.
struct skillUpdateRequest {
  // Enabled carries no omitempty mark, so a rejection's false is encoded like an approval's true.
  base::JSONObject Config;
  bool Enabled = false;
};
base::record::Record describeRecord(const skillUpdateRequest*) {
  return {"",
          {field("config", &skillUpdateRequest::Config),
           field("enabled", &skillUpdateRequest::Enabled)}};
}

// Status values are compared exactly in buildReviewStats, but trimmed and lower-cased first in
// matchesReviewStatusFilter, and compared ignoring case in reviewLabel.
constexpr const char* kUnderReview = "under_review";
constexpr const char* kRejected = "rejected";
constexpr const char* kApproved = "approved";

// The configuration's "import" entry when it is an object.
const Json* importObject(const base::JSONObject& config) {
  // A nil config, or an import that is a string, array or null, gives nullptr, which every caller
  // handles as having no import data.
  if (config.isNil())
    return nullptr;
  const Json& j = config.json();
  auto it = j.find("import");
  return it != j.end() && it->is_object() ? &*it : nullptr;
}

// A string entry of the import object, trimmed; "" for anything else.
std::string stringImportField(const Json* imp, const std::string& key) {
  // Numbers, booleans and objects also give "", so a numeric reviewed_at reads as absent here,
  // while show (through orDashString) prints it.
  if (!imp)
    return {};
  auto it = imp->find(key);
  if (it == imp->end() || !it->is_string())
    return {};
  return base::trimSpace(it->get_ref<const std::string&>());
}

// Blank text becomes "-"; any other text is returned untrimmed.
std::string orDash(std::string_view text) {
  return base::trimSpace(text).empty() ? "-" : std::string(text);
}

// An import entry as `show` prints it: strings as they are, other values in their JSON form.
std::string orDashString(const Json& imp, const std::string& key) {
  // Floats go through base::formatFloat, and integers, booleans, arrays and objects are printed as
  // their JSON, such as true or [1,2]. An empty or blank string gives "-".
  auto it = imp.find(key);
  if (it == imp.end() || it->is_null())
    return "-";
  if (it->is_string())
    return orDash(it->get_ref<const std::string&>());
  if (it->is_number_float())
    return orDash(base::formatFloat(it->get<double>()));
  return orDash(base::gojson::marshal(*it));
}

// reviewClock is touched only with clockMu held, in currentReviewTimestamp and setReviewClock. The
// reader then uses its own shared_ptr copy outside the lock, so a swap mid-call can't free the
// clock in use.
std::mutex clockMu;
std::shared_ptr<base::Clock>& reviewClock() {
  static std::shared_ptr<base::Clock> clock = base::systemClock();
  return clock;
}

// Uses the reentrant getpwuid_r with a 16 KiB buffer. An error, a missing entry or a too-small
// buffer gives "", and currentReviewActor then falls back to USER and USERNAME.
std::string accountUserName() {
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
      result->pw_name)
    return result->pw_name;
  return {};
}

// Service and names are outside text: nothing in it may steer the terminal.
std::string shown(std::string_view text) {
  return base::stripTerminalControls(text);
}

// The key and the address every request of one command goes with, each found once.
struct reviewService {
  std::string key;
  std::string url;
};

// The key is fetched before the address, so a missing key is reported first. Commands call this
// before skillIDArg, so a missing key is reported even when the id is missing too.
base::Result<reviewService> findReviewService() {
  reviewService service;
  TRY_ASSIGN_WRAP(service.key, "failed to get API key", auth::GetAPIKey());
  TRY_ASSIGN(ServiceAddress address, resolveServiceAddress());
  service.url = std::move(address.url);
  return service;
}

// Only the first argument counts; a missing or blank one is an error.
base::Result<std::string> skillIDArg(const Args& args) {
  std::string id = args.empty() ? std::string() : base::trimSpace(args[0]);
  if (id.empty())
    return base::fail("skill id is required");
  return id;
}

// The id goes through base::pathEscape, so it is placed after /v1/skills/ as one escaped segment.
std::string skillURL(const reviewService& service, std::string_view id) {
  return service.url + "/v1/skills/" + base::pathEscape(id);
}

// Validation comes first, so a malformed request fails with buildError before any network use.
// quorvel::noAnswerWithin receives *req.timeout, which is dereferenced unchecked, so every request
// must carry a timeout, as skillsServiceRequest sets one.
base::Result<platform::HttpResponse> sendSkillsRequest(const reviewService& service,
                                                       const platform::HttpRequest& req,
                                                       std::string_view buildError,
                                                       std::string_view sendError) {
  if (auto bad = platform::validateRequest(req))
    return base::fail(base::wrap(buildError, *bad));
  TRY_ASSIGN_WRAP(auto resp, sendError,
                  quorvel::noAnswerWithin(platform::send(base::Context::background(), req),
                                          *req.timeout, service.url,
                                          quorvel::pathUnder(service.url, req.url)));
  return resp;
}

// The member the record decoding takes for `name`: the last one equal to it ignoring case.
const Json* decodedMember(const Json& obj, std::string_view name) {
  // The loop continues after a match, so the last matching member in iteration order wins; a
  // non-object gives nullptr.
  const Json* found = nullptr;
  if (obj.is_object()) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (base::equalFold(it.key(), name))
        found = &it.value();
    }
  }
  return found;
}

// The record decoding holds a free object's numbers as doubles, which rounds 64-bit integers;
// a configuration is sent back on a decision and shown by the list and the export, so it is
// taken again from the answer read as a document (integers exact), the one the agent file
// writers use. `item` is the answer's object for the skill.
void keepExactConfig(base::JSONObject& config, const Json& item) {
  // Only an object replaces the decoded value; a missing, null or non-object config leaves the
  // decoded one in place.
  const Json* exact = decodedMember(item, "config");
  if (exact && exact->is_object())
    config = base::JSONObject::from(*exact);
}

base::Result<std::vector<reviewQueueSkill>> fetchAllReviewSkills(std::string_view root,
                                                                 const reviewService& service) {
  // The list is scoped by readExistingScopeWithUUID(root) through skillsListURL.
  const auto req = skillsServiceRequest(
      "GET", skillsListURL(service.url, readExistingScopeWithUUID(root)), service.key);
  TRY_ASSIGN(const auto resp, sendSkillsRequest(service, req, "failed to build review list request",
                                                "failed to list skills for review"));
  if (resp.status != 200) {
    return base::fail(fmt::format("failed to list skills for review: status {}: {}", resp.status,
                                  answerErrorText(resp)));
  }
  // A page or JSON without the list is not an empty queue.
  if (auto wrong = quorvel::answerWithout(service.url, "/v1/skills", quorvel::contentTypeOf(resp),
                                          resp.body, {"skills"}))
    return base::fail(*wrong);
  TRY_ASSIGN_WRAP(auto skills, "failed to decode skills list",
                  quorvel::decodeWrappedList<reviewQueueSkill>(resp.body, "skills"));
  // Exact configs are copied back by position, and only when the raw skills array has as many
  // items as were decoded. If the counts differ, or the body doesn't parse as an object, the
  // decoded configs are kept rather than risk pairing a config with the wrong skill.
  if (auto doc = base::jsondoc::parseObject(resp.body)) {
    const Json* items = decodedMember(*doc, "skills");
    if (items && items->is_array() && items->size() == skills.size()) {
      for (size_t i = 0; i < skills.size(); ++i)
        keepExactConfig(skills[i].Config, (*items)[i]);
    }
  }
  return std::vector<reviewQueueSkill>(std::move(skills));
}

base::Result<skillDetailResponse> fetchSkillByID(const reviewService& service,
                                                 std::string_view id) {
  const auto req = skillsServiceRequest("GET", skillURL(service, id), service.key);
  TRY_ASSIGN(const auto resp,
             sendSkillsRequest(service, req, "failed to build skill lookup request",
                               "failed to fetch skill"));
  if (resp.status != 200) {
    return base::fail(
        fmt::format("failed to fetch skill: status {}: {}", resp.status, answerErrorText(resp)));
  }
  // A page, or JSON without the skill's identifier, is no skill: a decision would be written
  // over what was never read, and `show` would present nothing as the skill asked for.
  if (auto wrong = quorvel::answerWithout(service.url, quorvel::pathUnder(service.url, req.url),
                                          quorvel::contentTypeOf(resp), resp.body, {"id"}))
    return base::fail(*wrong);
  TRY_ASSIGN_WRAP(auto skill, "failed to decode skill response",
                  base::record::decode<skillDetailResponse>(resp.body));
  // The detail answer is the skill object itself, so its top-level config member is the one taken.
  if (auto doc = base::jsondoc::parseObject(resp.body))
    keepExactConfig(skill.Config, *doc);
  return skill;
}

base::Result<void> updateSkillByID(const reviewService& service, std::string_view id,
                                   const skillUpdateRequest& body) {
  auto req = skillsServiceRequest("PUT", skillURL(service, id), service.key);
  req.body = base::record::encode(body);
  TRY_ASSIGN(const auto resp,
             sendSkillsRequest(service, req, "failed to build skill update request",
                               "failed to update skill"));
  if (resp.status != 200) {
    return base::fail(
        fmt::format("failed to update skill: status {}: {}", resp.status, answerErrorText(resp)));
  }
  // The body of a stored update is not read, but a page (a sign-in page answering 200) means
  // nothing was stored.
  if (quorvel::webPage(resp)) {
    if (auto page = quorvel::answerNotJSON(service.url, quorvel::pathUnder(service.url, req.url),
                                           quorvel::contentTypeOf(resp), resp.body))
      return base::fail(*page);
  }
  return {};
}

// Writes the decision into a copy of the configuration's import object and replaces the
// skill's configuration and enabled flag with it; every other entry is sent back as it was.
base::Result<void>
applySkillReviewDecision(const reviewService& service, std::string_view id,
                         const skillDetailResponse& skill, std::string_view status, bool enabled,
                         const std::vector<std::pair<std::string, std::string>>& extra) {
  // For example, approving config {"a":1,"import":{"source_url":"u","review_reason":"r"}} sends
  // {"a":1,"import":{"source_url":"u","review_reason":"r","review_status":"approved","reviewed_by":...,"reviewed_at":...}}.
  // Other entries, an older review_reason included, are kept, and extra entries are written last,
  // so they could overwrite the three set before them.
  Json config = Json::object();
  if (!skill.Config.isNil())
    config = skill.Config.json();
  // A non-object import is replaced by a fresh object, not merged.
  Json imp = Json::object();
  if (const Json* old = importObject(skill.Config))
    imp = *old;
  imp["review_status"] = std::string(status);
  imp["reviewed_by"] = currentReviewActor();
  imp["reviewed_at"] = currentReviewTimestamp();
  for (const auto& [k, v] : extra)
    imp[k] = v;
  config["import"] = std::move(imp);
  return updateSkillByID(service, id, {base::JSONObject::from(config), enabled});
}

base::Result<std::vector<reviewQueueSkill>> fetchReviewQueueSkills(std::string_view root,
                                                                   const reviewService& service,
                                                                   std::string_view filter) {
  // Filtering happens here, over the whole scoped list the service returned.
  TRY_ASSIGN(auto all, fetchAllReviewSkills(root, service));
  std::vector<reviewQueueSkill> out;
  for (auto& skill : all) {
    if (matchesReviewStatusFilter(skill.reviewStatus(), filter))
      out.push_back(std::move(skill));
  }
  return out;
}

// Go's encoding/csv: quotes only where a reader would need them.
bool csvNeedsQuotes(std::string_view field) {
  // Quotes are needed for a comma, quote, CR or LF anywhere, for a field of exactly \. and for a
  // leading space character; empty fields stay bare. For example, the field a"b is written as
  // "a""b".
  if (field.empty())
    return false;
  if (field == "\\.")
    return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos)
    return true;
  return base::isSpaceRune(base::decodeRune(field).rune);
}

// Rows end in a single LF; quoted fields have each quote doubled.
void writeCSVRow(std::string& out, const std::vector<std::string>& row) {
  for (size_t i = 0; i < row.size(); ++i) {
    if (i > 0)
      out += ',';
    if (!csvNeedsQuotes(row[i])) {
      out += row[i];
      continue;
    }
    out += '"';
    out += base::replaceAll(row[i], "\"", "\"\"");
    out += '"';
  }
  out += '\n';
}

std::string renderReviewExportCSV(const reviewStatsJSON& stats,
                                  const std::vector<reviewQueueSkill>& skills,
                                  const std::vector<reviewQueueSkillJSON>& items) {
  std::string out;
  // Every row has 18 columns: the header, one stats row with counts in columns 13 to 17 and the
  // rest blank, then one skill row per item with the count columns blank. Items must match skills
  // index for index, since each row reads items[i] and skills[i].
  writeCSVRow(out,
              {"type", "id", "name", "trigger", "review_status", "review_reason", "reviewed_by",
               "reviewed_at", "source_url", "source_type", "source_path", "source_commit",
               "config_json", "total", "under_review", "rejected", "approved", "other"});
  std::vector<std::string> row(18);
  row[0] = "stats";
  row[13] = std::to_string(stats.Total);
  row[14] = std::to_string(stats.UnderReview);
  row[15] = std::to_string(stats.Rejected);
  row[16] = std::to_string(stats.Approved);
  row[17] = std::to_string(stats.Other);
  writeCSVRow(out, row);
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    const Json* imp = importObject(skills[i].Config);
    // A nil config is written as null; otherwise the exact config is encoded compactly into one
    // cell.
    const std::string configJSON =
        skills[i].Config.isNil() ? "null" : base::record::encode(skills[i].Config);
    writeCSVRow(out, {"skill", item.ID, item.Name, item.Trigger, item.ReviewStatus,
                      item.ReviewReason, item.ReviewedBy, item.ReviewedAt, item.SourceURL,
                      stringImportField(imp, "source_type"), stringImportField(imp, "source_path"),
                      stringImportField(imp, "source_commit"), configJSON, "", "", "", "", ""});
  }
  return out;
}

} // namespace

// Trimmed but not lower-cased; "" when the config, the import object or the entry is missing or
// not a string.
std::string reviewQueueSkill::reviewStatus() const {
  return stringImportField(importObject(Config), "review_status");
}

// For example, name "Lint", source_url "u", status "Rejected" and reason "too broad" give "Lint
// (u) [rejected: too broad]". The rejected check ignores case, and a blank name or source prints
// as "-".
std::string reviewQueueSkill::reviewLabel() const {
  const Json* imp = importObject(Config);
  std::string name = base::trimSpace(Name);
  if (name.empty())
    name = "-";
  std::string source = stringImportField(imp, "source_url");
  if (source.empty())
    source = "-";
  if (base::equalFold(reviewStatus(), kRejected)) {
    const std::string reason = stringImportField(imp, "review_reason");
    if (!reason.empty())
      return fmt::format("{} ({}) [rejected: {}]", name, source, reason);
    return fmt::format("{} ({}) [rejected]", name, source);
  }
  return fmt::format("{} ({})", name, source);
}

// There are three outcomes. A nil config gives a default-constructed object, for which show --json
// passes nullptr. A config without an object import gives an empty object. Any other config gives
// a copy of its import object.
base::JSONObject skillDetailResponse::importConfig() const {
  if (Config.isNil())
    return {};
  if (const Json* imp = importObject(Config))
    return base::JSONObject::from(*imp);
  return base::JSONObject::empty();
}

// Case and surrounding spaces are ignored. Any other text, "" or a misspelling included, falls
// back to "all" rather than failing.
std::string normalizeReviewStatusFilter(std::string_view text) {
  std::string f = base::toLower(base::trimSpace(text));
  if (f == kApproved || f == kRejected || f == kUnderReview)
    return f;
  return "all";
}

// The "all" filter covers only pending work, under_review and rejected. An approved skill appears
// only when asked for by name, and an unknown status never matches.
bool matchesReviewStatusFilter(std::string_view status, std::string_view filter) {
  const std::string s = base::toLower(base::trimSpace(status));
  const std::string f = normalizeReviewStatusFilter(filter);
  if (f == "all")
    return s == kUnderReview || s == kRejected;
  return s == f;
}

// Lookup order is QUORVEL_REVIEWER, the git author and then committer names, the account name,
// then USER and USERNAME. Blank values are skipped, and "unknown" is the last resort.
std::string currentReviewActor() {
  auto env = [](const char* name) { return base::trimSpace(base::getEnv(name).value_or("")); };
  for (const char* name : {"QUORVEL_REVIEWER", "GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) {
    if (std::string v = env(name); !v.empty())
      return v;
  }
  if (std::string v = base::trimSpace(accountUserName()); !v.empty())
    return v;
  for (const char* name : {"USER", "USERNAME"}) {
    if (std::string v = env(name); !v.empty())
      return v;
  }
  return "unknown";
}

// RFC 3339 with nanoseconds, from the shared clock copied out under the lock.
std::string currentReviewTimestamp() {
  std::shared_ptr<base::Clock> clock;
  {
    std::lock_guard lock(clockMu);
    clock = reviewClock();
  }
  return base::formatRFC3339Nano(clock->now());
}

// A null clock restores the system clock, so passing nullptr resets it.
void setReviewClock(std::shared_ptr<base::Clock> clock) {
  std::lock_guard lock(clockMu);
  reviewClock() = clock ? std::move(clock) : base::systemClock();
}

// Total is the full list size, and each skill adds to exactly one of the four counts, so they
// always sum to Total. A status with other letter case counts as other.
reviewStatsJSON buildReviewStats(const std::vector<reviewQueueSkill>& skills) {
  reviewStatsJSON stats;
  stats.Total = static_cast<int64_t>(skills.size());
  for (const auto& skill : skills) {
    const std::string status = skill.reviewStatus();
    if (status == kUnderReview)
      ++stats.UnderReview;
    else if (status == kRejected)
      ++stats.Rejected;
    else if (status == kApproved)
      ++stats.Approved;
    else
      ++stats.Other;
  }
  return stats;
}

// The lifted fields are trimmed strings from config.import, while Config is kept whole, so review
// data appears both lifted and nested.
std::vector<reviewQueueSkillJSON>
buildReviewExportItems(const std::vector<reviewQueueSkill>& skills) {
  std::vector<reviewQueueSkillJSON> items;
  items.reserve(skills.size());
  for (const auto& skill : skills) {
    const Json* imp = importObject(skill.Config);
    items.push_back({skill.ID, skill.Name, skill.Trigger, stringImportField(imp, "review_status"),
                     stringImportField(imp, "review_reason"), stringImportField(imp, "reviewed_by"),
                     stringImportField(imp, "reviewed_at"), stringImportField(imp, "source_url"),
                     skill.Config});
  }
  return items;
}

// The format is trimmed and lower-cased: "", "json" and "JSON" give JSON, compact or indented, and
// "csv" gives CSV, where compact has no effect. The error echoes the format as typed.
base::Result<std::string> renderReviewExportPayload(const std::vector<reviewQueueSkill>& skills,
                                                    bool compact, std::string_view format) {
  const reviewStatsJSON stats = buildReviewStats(skills);
  auto items = buildReviewExportItems(skills);
  const std::string f = base::toLower(base::trimSpace(format));
  if (f.empty() || f == "json") {
    const reviewExportPayload payload{stats, std::move(items)};
    return compact ? base::record::encode(payload) : base::record::encodeIndent(payload);
  }
  if (f == "csv")
    return renderReviewExportCSV(stats, skills, items);
  return base::fail(fmt::format("unsupported review export format: {}", format));
}

// Every skills request carries a JSON content type, the key in X-API-Key and a 30 s timeout;
// sendSkillsRequest relies on that timeout being set.
platform::HttpRequest skillsServiceRequest(std::string method, std::string url,
                                           std::string_view apiKey) {
  platform::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = {{"Content-Type", "application/json"}, {"X-API-Key", std::string(apiKey)}};
  req.timeout = std::chrono::seconds(30);
  return req;
}

// With json set, the skill is fetched again after the update, so the printed record shows what the
// service stored at the cost of a second GET. The plain message uses the name read before the
// update.
base::Result<void> runSkillsApprove(Command& cmd, const Args& args) {
  TRY_ASSIGN(const reviewService service, findReviewService());
  TRY_ASSIGN(const std::string id, skillIDArg(args));
  TRY_ASSIGN(const auto skill, fetchSkillByID(service, id));
  TRY(applySkillReviewDecision(service, id, skill, kApproved, true, {}));
  if (skillsReviewFlags.json) {
    TRY_ASSIGN(const auto updated, fetchSkillByID(service, id));
    cmd.out() << base::record::encodeIndent(updated) << "\n";
    return {};
  }
  cmd.out() << "✓ Skill approved: " << shown(skill.Name) << "\n";
  return {};
}

// The reason is checked before any lookup, so a missing reason costs no request; the skill is then
// disabled and the reason stored in config.import.
base::Result<void> runSkillsReject(Command& cmd, const Args& args) {
  TRY_ASSIGN(const reviewService service, findReviewService());
  TRY_ASSIGN(const std::string id, skillIDArg(args));
  const std::string reason = base::trimSpace(skillsReviewFlags.reason);
  if (reason.empty())
    return base::fail("reject reason is required");
  TRY_ASSIGN(const auto skill, fetchSkillByID(service, id));
  TRY(applySkillReviewDecision(service, id, skill, kRejected, false, {{"review_reason", reason}}));
  cmd.out() << "✓ Skill rejected: " << shown(skill.Name) << "\n";
  return {};
}

// Under json, both the empty and the filled case print valid JSON. The empty text case prints a
// message with no header row.
base::Result<void> runSkillsReviewList(Command& cmd, const Args&) {
  TRY_ASSIGN(const std::string root, skillsWorkingDir());
  TRY_ASSIGN(const reviewService service, findReviewService());
  TRY_ASSIGN(const auto skills, fetchReviewQueueSkills(root, service, skillsReviewFlags.status));
  const bool json = skillsReviewFlags.json;
  auto& out = cmd.out();
  if (skills.empty()) {
    out << (json ? R"({"skills":[]})" : "No reviewed skills pending approval or rejection.")
        << "\n";
    return {};
  }
  if (json) {
    out << base::record::encodeIndent(reviewSkillsListJSON{buildReviewExportItems(skills)}) << "\n";
    return {};
  }
  // Fixed widths of 36 and 22 with one space between columns; the header row goes through the same
  // formatting.
  auto row = [&](std::string_view id, std::string_view trigger, std::string_view label) {
    out << base::padRight(id, 36) << " " << base::padRight(trigger, 22) << " " << label << "\n";
  };
  row("ID", "TRIGGER", "NAME (SOURCE)");
  // One row per skill: a line break or tab in a field would forge rows or columns.
  auto cell = [](std::string_view text) {
    std::string one = shown(text);
    std::replace(one.begin(), one.end(), '\n', ' ');
    std::replace(one.begin(), one.end(), '\t', ' ');
    return one;
  };
  for (const auto& skill : skills)
    row(cell(skill.ID), cell(skill.Trigger), cell(skill.reviewLabel()));
  return {};
}

// With json set, the whole config is printed along with the three lifted review fields. Text
// output lists a fixed set of import keys, each as "-" when absent, and other import keys are not
// shown.
base::Result<void> runSkillsReviewShow(Command& cmd, const Args& args) {
  TRY_ASSIGN(const reviewService service, findReviewService());
  TRY_ASSIGN(const std::string id, skillIDArg(args));
  TRY_ASSIGN(const auto skill, fetchSkillByID(service, id));
  const base::JSONObject imp = skill.importConfig();
  auto& out = cmd.out();
  if (skillsReviewFlags.json) {
    const Json* importJSON = imp.isNil() ? nullptr : &imp.json();
    const reviewSkillJSON view{skill.ID,
                               skill.Name,
                               skill.Trigger,
                               skill.Description,
                               skill.Config,
                               skill.Enabled,
                               stringImportField(importJSON, "review_reason"),
                               stringImportField(importJSON, "reviewed_by"),
                               stringImportField(importJSON, "reviewed_at")};
    out << base::record::encodeIndent(view) << "\n";
    return {};
  }
  out << "ID: " << shown(skill.ID) << "\n";
  out << "Name: " << orDash(shown(skill.Name)) << "\n";
  out << "Trigger: " << orDash(shown(skill.Trigger)) << "\n";
  out << "Description: " << orDash(shown(skill.Description)) << "\n";
  out << "Enabled: " << (skill.Enabled ? "true" : "false") << "\n";
  if (imp.size() == 0) {
    out << "Import: -\n";
    return {};
  }
  out << "Import:\n";
  for (const char* k : {"review_status", "review_reason", "reviewed_by", "reviewed_at",
                        "source_path", "source_url", "source_commit", "source_type", "format"}) {
    // orDash runs again after stripping, since a value made only of control sequences would
    // otherwise print blank.
    out << "  " << k << ": " << orDash(shown(orDashString(imp.json(), k))) << "\n";
  }
  return {};
}

// Counts come from the unfiltered list, so approved and other skills are included.
base::Result<void> runSkillsReviewStats(Command& cmd, const Args&) {
  TRY_ASSIGN(const std::string root, skillsWorkingDir());
  TRY_ASSIGN(const reviewService service, findReviewService());
  TRY_ASSIGN(const auto skills, fetchAllReviewSkills(root, service));
  const reviewStatsJSON stats = buildReviewStats(skills);
  auto& out = cmd.out();
  if (skillsReviewFlags.json) {
    out << (skillsReviewFlags.compact ? base::record::encode(stats)
                                      : base::record::encodeIndent(stats))
        << "\n";
    return {};
  }
  out << "Review stats\n"
      << "  total: " << stats.Total << "\n"
      << "  under_review: " << stats.UnderReview << "\n"
      << "  rejected: " << stats.Rejected << "\n"
      << "  approved: " << stats.Approved << "\n"
      << "  other: " << stats.Other << "\n";
  return {};
}

// The export always covers the whole scoped list; the status filter is not applied.
base::Result<void> runSkillsReviewExport(Command& cmd, const Args&) {
  TRY_ASSIGN(const std::string root, skillsWorkingDir());
  TRY_ASSIGN(const reviewService service, findReviewService());
  TRY_ASSIGN(const auto skills, fetchAllReviewSkills(root, service));
  TRY_ASSIGN_WRAP(
      const std::string bytes, "failed to render review export payload",
      renderReviewExportPayload(skills, skillsReviewFlags.compact, skillsReviewFlags.format));
  const std::string path = skillsReviewFlags.out;
  if (!base::trimSpace(path).empty()) {
    // A non-blank path (used untrimmed) is written with mode 0644 and no trailing newline, while
    // output to stdout gets one.
    TRY_WRAP("failed to write review export file", base::writeFile(path, bytes, 0644));
    cmd.out() << "✓ Review export written: " << path << "\n";
    return {};
  }
  cmd.out() << bytes << "\n";
  return {};
}

} // namespace cliapp
