// The endpoint methods of Client: one request each through doRequest, then the answer decoded
// into its record.
#include "quorvel/endpoints.h"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/gojson.h"
#include "base/text.h"
#include "base/url.h"
#include "namespacecfg/effective_rules.h"
#include "quorvel/answer_shape.h"
#include "quorvel/client.h"
#include "quorvel/file_sender.h"
#include "quorvel/knowledge_sync.h"

namespace quorvel {

using ojson = nlohmann::ordered_json;

namespace {

// The wrap text used for decoding failures when an endpoint does not give its own.
constexpr std::string_view kParseResponse = "failed to parse response";

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// A query in the order given, every pair sent even when its value is empty.
std::string withQuery(std::string_view path, const QueryPairs& pairs) {
  if (pairs.empty())
    return std::string(path);
  // Unlike buildPath, this keeps the caller's order and keeps empty values: GetChangesByFile with
  // an empty file still sends "file=".
  return std::string(path) + "?" + base::encodeQuery(pairs);
}

// Bodies built from key-value maps are written with their keys ascending.
ojson mapBody(ojson body) {
  // The body is sorted here, so the key order on the wire does not depend on the order the caller
  // set the keys. Fields added conditionally, such as source_path, land in their sorted place.
  base::gojson::sortKeys(body);
  return body;
}

std::string limitOr(int64_t limit, int64_t fallback) {
  // Examples: 0 or -5 become the fallback ("20" for every caller here), while 50 stays "50".
  return std::to_string(limit > 0 ? limit : fallback);
}

template <class T>
base::Result<T> decodeAnswer(base::Result<std::string> body,
                             std::string_view failText = kParseResponse) {
  // A transport, API or forbidden-window error passes through unchanged; only a failure to decode
  // the body is wrapped with failText.
  TRY(body);
  TRY_ASSIGN_WRAP(auto out, failText, decodeJSON<T>(*body));
  return out;
}

template <class T>
base::Result<List<T>> decodeWrapped(base::Result<std::string> body, std::string_view key,
                                    std::string_view failText = kParseResponse) {
  TRY(body);
  // The list is read from the member named `key` of the answer object, rather than from a bare
  // array as decodeAnswer<List<T>> expects.
  TRY_ASSIGN_WRAP(auto out, failText, decodeWrappedList<T>(*body, key));
  return out;
}

template <class T> void sortByScopeTriggerName(List<T>& items) {
  // The stable sort orders by scope rank, then trigger, then name. Items equal on all three keep
  // the order the service sent them in.
  std::stable_sort(items.begin(), items.end(), [](const T& a, const T& b) {
    int ra = effectiveScopeRank(a.Scope);
    int rb = effectiveScopeRank(b.Scope);
    if (ra != rb)
      return ra < rb;
    if (a.Trigger != b.Trigger)
      return a.Trigger < b.Trigger;
    return a.Name < b.Name;
  });
}

} // namespace

// ---- helpers ----

std::string buildPath(std::string_view path, const std::map<std::string, std::string>& values) {
  // Empty values are dropped, and the rest are encoded in key order. Status with an empty
  // namespace sends only project_id and repository_id; if every value is empty, the path goes out
  // without "?".
  std::multimap<std::string, std::string> kept;
  for (const auto& [key, value] : values) {
    if (!value.empty())
      kept.emplace(key, value);
  }
  if (kept.empty())
    return std::string(path);
  return std::string(path) + "?" + base::encodeQuerySorted(kept);
}

// The service's rules layers and the cached rules document name and rank scopes alike.
std::string canonicalEffectiveScope(std::string_view scope) {
  return namespacecfg::canonicalRulesScope(scope);
}

int effectiveScopeRank(std::string_view scope) {
  return namespacecfg::rulesScopeRank(scope);
}

void sortSkills(List<Skill>& skills) {
  sortByScopeTriggerName(skills);
}
void sortWorkflows(List<Workflow>& workflows) {
  sortByScopeTriggerName(workflows);
}

void normalizeEffectiveRulesResponse(EffectiveRulesResponse* resp) {
  // A null pointer is ignored.
  if (resp == nullptr)
    return;
  // Precedence is always replaced with the fixed order, even when the answer has no layers.
  resp->Precedence = List<std::string>(std::begin(namespacecfg::kRulesPrecedence),
                                       std::end(namespacecfg::kRulesPrecedence));
  // With no layers, MergedMarkdown keeps whatever the service sent.
  if (resp->Layers.empty())
    return;
  // The merge runs over the already sorted layers, so the merged text follows the rank order
  // rather than the service's order.
  namespacecfg::sortRuleLayers(resp->Layers);
  resp->MergedMarkdown = namespacecfg::mergeRuleLayers(resp->Layers);
}

// ---- knowledge upload and indexing ----

base::Result<SyncResult> Client::Sync(const base::Context& ctx, std::string_view projectID,
                                      std::string_view namespaceID, std::string_view repositoryID,
                                      const List<File>& files) {
  FileUpload upload;
  upload.projectID = std::string(projectID);
  upload.namespaceID = std::string(namespaceID);
  upload.repositoryID = std::string(repositoryID);
  // The client's own pipeline: its headers, its waits and its reading of error answers.
  upload.transport = [this](const base::Context& c, const nlohmann::ordered_json& body) {
    return doRequest(c, "POST", kKnowledgeSyncPath, body);
  };
  // The body the sender returns is decoded as SyncResult. A sender error passes through unwrapped.
  return decodeAnswer<SyncResult>(FileSender(std::move(upload)).sendBatch(ctx, files));
}

base::Result<StatusResult> Client::Status(const base::Context& ctx, std::string_view projectID,
                                          std::string_view namespaceValue,
                                          std::string_view repositoryID) {
  // This endpoint takes "namespace", not "namespace_id"; empty identifiers are left out of the
  // query.
  std::string path =
      buildPath("/v1/knowledge/status", {{"project_id", std::string(projectID)},
                                         {"namespace", std::string(namespaceValue)},
                                         {"repository_id", std::string(repositoryID)}});
  return decodeAnswer<StatusResult>(doRequest(ctx, "GET", path));
}

base::Result<UsageResult> Client::Usage(const base::Context& ctx) {
  return decodeAnswer<UsageResult>(doRequest(ctx, "GET", "/v1/usage"));
}

// ---- memories ----

base::Result<Memory> Client::MemoryWrite(const base::Context& ctx, std::string_view projectID,
                                         std::string_view namespaceID, std::string_view memoryType,
                                         std::string_view title, std::string_view content,
                                         const std::optional<std::string>& sourcePath,
                                         std::optional<int64_t> sourceLineStart,
                                         std::optional<int64_t> sourceLineEnd,
                                         const JSONObject& context) {
  // The five base fields are always sent, even when empty. The optional ones are added only when
  // given.
  ojson body = {{"project_id", std::string(projectID)},
                {"namespace_id", std::string(namespaceID)},
                {"type", std::string(memoryType)},
                {"title", std::string(title)},
                {"content", std::string(content)}};
  if (sourcePath)
    body["source_path"] = *sourcePath;
  if (sourceLineStart)
    body["source_line_start"] = *sourceLineStart;
  if (sourceLineEnd)
    body["source_line_end"] = *sourceLineEnd;
  // The context object is sent only when it is not nil.
  if (!context.isNil())
    body["context"] = context.json();
  return decodeAnswer<Memory>(doRequest(ctx, "POST", "/v1/memories", mapBody(std::move(body))));
}

base::Result<List<Memory>> Client::MemoryList(const base::Context& ctx, std::string_view projectID,
                                              std::string_view namespaceID,
                                              const std::optional<std::string>& memoryType,
                                              int64_t limit) {
  QueryPairs query{{"project_id", std::string(projectID)},
                   {"namespace_id", std::string(namespaceID)}};
  // type and limit are appended after the identifiers. A limit of zero or less is left out, and
  // the service chooses the count.
  if (memoryType)
    query.emplace_back("type", *memoryType);
  if (limit > 0)
    query.emplace_back("limit", std::to_string(limit));
  return decodeWrapped<Memory>(doRequest(ctx, "GET", withQuery("/v1/memories", query)), "memories");
}

base::Result<List<Memory>> Client::MemorySearch(const base::Context& ctx,
                                                std::string_view projectID,
                                                std::string_view namespaceID,
                                                std::string_view query, int64_t limit) {
  // Unlike MemoryList, the limit is sent as given, including zero or negative values.
  ojson body = {{"project_id", std::string(projectID)},
                {"namespace_id", std::string(namespaceID)},
                {"query", std::string(query)},
                {"limit", limit}};
  return decodeWrapped<Memory>(
      doRequest(ctx, "POST", "/v1/memories/search", mapBody(std::move(body))), "memories");
}

// ---- context retrieval ----

base::Result<ContextResult> Client::Context(const base::Context& ctx, const ContextRequest& req) {
  // A TopK below 1 becomes 10: 0 → 10, 3 → 3.
  ojson body = {{"project_id", req.ProjectID},
                {"query", req.Query},
                {"top_k", req.TopK < 1 ? int64_t{10} : req.TopK}};
  if (!req.NamespaceID.empty())
    body["namespace_id"] = req.NamespaceID;
  if (!req.Task.empty())
    body["task"] = req.Task;
  // The language is trimmed, and a value that is only whitespace is left out.
  if (std::string language = base::trimSpace(req.TargetLanguage); !language.empty()) {
    body["target_language"] = language;
  }
  // The flags are sent only when true, never as false.
  if (req.SyncRelevant)
    body["sync_relevant"] = true;
  if (req.Enrich)
    body["enrich"] = true;
  if (!req.AgentProfileSlug.empty())
    body["agent_profile_slug"] = req.AgentProfileSlug;
  auto answer = doRequest(ctx, "POST", "/v1/context", mapBody(std::move(body)));
  TRY(answer);
  // A page or an empty body is named as what it is, with the address.
  if (auto wrong = answerNotJSON(apiURL_, "/v1/context", "", *answer))
    return base::fail(*wrong);
  return decodeAnswer<ContextResult>(std::move(answer));
}

// ---- code graph and changes ----

base::Result<GraphResult> Client::GetGraph(const base::Context& ctx, std::string_view projectID,
                                           std::string_view namespaceValue) {
  std::string path = buildPath("/v1/graph", {{"project_id", std::string(projectID)},
                                             {"namespace", std::string(namespaceValue)}});
  // The graph endpoints send "namespace", and buildPath drops empty values.
  return decodeAnswer<GraphResult>(doRequest(ctx, "GET", path));
}

base::Result<List<GraphFunction>> Client::GetCallers(const base::Context& ctx,
                                                     std::string_view projectID,
                                                     std::string_view namespaceValue,
                                                     std::string_view function) {
  std::string path = buildPath("/v1/graph/callers", {{"project_id", std::string(projectID)},
                                                     {"namespace", std::string(namespaceValue)},
                                                     {"function", std::string(function)}});
  // Callers and callees are decoded as bare JSON arrays, not wrapped in an object.
  return decodeAnswer<List<GraphFunction>>(doRequest(ctx, "GET", path));
}

base::Result<List<GraphCall>> Client::GetCallees(const base::Context& ctx,
                                                 std::string_view projectID,
                                                 std::string_view namespaceValue,
                                                 std::string_view function) {
  std::string path = buildPath("/v1/graph/callees", {{"project_id", std::string(projectID)},
                                                     {"namespace", std::string(namespaceValue)},
                                                     {"function", std::string(function)}});
  return decodeAnswer<List<GraphCall>>(doRequest(ctx, "GET", path));
}

base::Result<ImpactResult> Client::ImpactAnalysis(const base::Context& ctx,
                                                  std::string_view projectID,
                                                  std::string_view namespaceID,
                                                  std::string_view filePath,
                                                  std::string_view functionName) {
  ojson body = {{"project_id", std::string(projectID)},
                {"namespace_id", std::string(namespaceID)},
                {"file_path", std::string(filePath)}};
  // function_name is sent only when not empty, and file_path always.
  if (!functionName.empty())
    body["function_name"] = std::string(functionName);
  return decodeAnswer<ImpactResult>(
      doRequest(ctx, "POST", "/v1/graph/impact", mapBody(std::move(body))));
}

base::Result<List<ChangeRecord>> Client::GetRecentChanges(const base::Context& ctx,
                                                          std::string_view projectID,
                                                          std::string_view namespaceID,
                                                          int64_t limit) {
  // The limit defaults to 20 when zero or less. Empty identifiers are still sent, because
  // withQuery keeps them.
  QueryPairs query{{"project_id", std::string(projectID)},
                   {"namespace_id", std::string(namespaceID)},
                   {"limit", limitOr(limit, 20)}};
  return decodeAnswer<List<ChangeRecord>>(doRequest(ctx, "GET", withQuery("/v1/changes", query)));
}

base::Result<List<ChangeRecord>> Client::GetChangesByFile(const base::Context& ctx,
                                                          std::string_view projectID,
                                                          std::string_view namespaceID,
                                                          std::string_view file, int64_t limit) {
  QueryPairs query{{"project_id", std::string(projectID)},
                   {"namespace_id", std::string(namespaceID)},
                   {"file", std::string(file)},
                   {"limit", limitOr(limit, 20)}};
  return decodeAnswer<List<ChangeRecord>>(
      doRequest(ctx, "GET", withQuery("/v1/changes/file", query)));
}

base::Result<ChangeSummary> Client::GetChangeSummary(const base::Context& ctx,
                                                     std::string_view projectID,
                                                     std::string_view namespaceID,
                                                     std::string_view since) {
  QueryPairs query{{"project_id", std::string(projectID)},
                   {"namespace_id", std::string(namespaceID)}};
  // since is optional; without it the service picks the period.
  if (!since.empty())
    query.emplace_back("since", std::string(since));
  return decodeAnswer<ChangeSummary>(
      doRequest(ctx, "GET", withQuery("/v1/changes/summary", query)));
}

// ---- organization-wide ----

base::Result<OrganizationGraph> Client::GetOrganizationGraph(const base::Context& ctx) {
  return decodeAnswer<OrganizationGraph>(doRequest(ctx, "GET", "/v1/console/org/graph"));
}

base::Result<OrganizationSummary> Client::GetOrganizationSummary(const base::Context& ctx) {
  return decodeAnswer<OrganizationSummary>(doRequest(ctx, "GET", "/v1/console/org/summary"));
}

base::Result<List<EndpointSummary>> Client::GetOrganizationEndpoints(const base::Context& ctx) {
  // The endpoint list is read from "endpoints", and the dependency list below from "dependencies".
  return decodeWrapped<EndpointSummary>(doRequest(ctx, "GET", "/v1/console/org/endpoints"),
                                        "endpoints");
}

base::Result<List<RepoDependency>> Client::GetOrganizationDependencies(const base::Context& ctx) {
  return decodeWrapped<RepoDependency>(doRequest(ctx, "GET", "/v1/console/org/dependencies"),
                                       "dependencies");
}

base::Result<List<FunctionMatch>> Client::SearchFunctions(const base::Context& ctx,
                                                          std::string_view query, int64_t limit) {
  // q is sent even when empty, followed by the limit, which defaults to 20.
  QueryPairs params{{"q", std::string(query)}, {"limit", limitOr(limit, 20)}};
  return decodeWrapped<FunctionMatch>(
      doRequest(ctx, "GET", withQuery("/v1/console/org/search", params)), "results");
}

base::Result<OrgImpactAnalysis> Client::AnalyzeOrgImpact(const base::Context& ctx,
                                                         std::string_view functionName) {
  ojson body = {{"function_name", std::string(functionName)}};
  // This one-key body does not go through mapBody, because sorting one key changes nothing.
  return decodeAnswer<OrgImpactAnalysis>(doRequest(ctx, "POST", "/v1/console/org/impact", body));
}

// ---- rules, skills, workflows, profiles, commands, metrics ----

base::Result<RulesResponse> Client::GetOrganizationRules(const base::Context& ctx) {
  return decodeAnswer<RulesResponse>(doRequest(ctx, "GET", "/v1/organization/rules"));
}

base::Result<EffectiveRulesResponse> Client::GetEffectiveRules(const base::Context& ctx,
                                                               std::string_view projectUUID,
                                                               std::string_view namespaceUUID,
                                                               std::string_view repositoryUUID) {
  // Unlike the other endpoints, this one takes *_uuid parameters; empty ones are dropped.
  std::string path =
      buildPath("/v1/rules/effective", {{"project_uuid", std::string(projectUUID)},
                                        {"namespace_uuid", std::string(namespaceUUID)},
                                        {"repository_uuid", std::string(repositoryUUID)}});
  auto out = decodeAnswer<EffectiveRulesResponse>(doRequest(ctx, "GET", path));
  // Normalization runs only on a decoded answer, so errors pass through untouched.
  if (out)
    normalizeEffectiveRulesResponse(&*out);
  return out;
}

base::Result<List<Skill>> Client::ListSkills(const base::Context& ctx, std::string_view projectID) {
  // The identifier is one path segment, whatever characters it holds.
  std::string path = projectID.empty() ? std::string("/v1/skills")
                                       : "/v1/projects/" + base::pathEscape(projectID) + "/skills";
  auto out =
      decodeWrapped<Skill>(doRequest(ctx, "GET", path), "skills", "failed to parse skills list");
  // Skills and workflows come back in scope, trigger and name order, not the service's order.
  if (out)
    sortSkills(*out);
  return out;
}

base::Result<List<Workflow>> Client::ListWorkflows(const base::Context& ctx) {
  auto out = decodeWrapped<Workflow>(doRequest(ctx, "GET", "/v1/workflows"), "workflows",
                                     "failed to parse workflows list");
  if (out)
    sortWorkflows(*out);
  return out;
}

base::Result<SkillExecuteResult> Client::ExecuteSkill(const base::Context& ctx,
                                                      const SkillExecuteRequest& req) {
  // The request is converted by toJSON and sent without mapBody, so its key order is whatever
  // toJSON produces.
  return decodeAnswer<SkillExecuteResult>(doRequest(ctx, "POST", "/v1/skills/execute", toJSON(req)),
                                          "failed to parse skill execute response");
}

base::Result<EfficiencyMetricsResult> Client::GetEfficiencyMetrics(const base::Context& ctx,
                                                                   std::string_view projectID,
                                                                   std::string_view namespaceID,
                                                                   std::string_view sessionID) {
  // The three identifiers are trimmed and are always sent, even when empty.
  QueryPairs query{{"project_id", base::trimSpace(projectID)},
                   {"namespace_id", base::trimSpace(namespaceID)},
                   {"session_id", base::trimSpace(sessionID)}};
  return decodeAnswer<EfficiencyMetricsResult>(
      doRequest(ctx, "GET", withQuery("/v1/efficiency-metrics", query)),
      "failed to parse efficiency metrics response");
}

base::Result<List<AgentProfile>> Client::ListAgentProfiles(const base::Context& ctx) {
  // Profiles are read from the "profiles" member of the answer.
  return decodeWrapped<AgentProfile>(doRequest(ctx, "GET", "/v1/agent-profiles"), "profiles",
                                     "failed to parse agent profiles");
}

base::Result<AgentProfile> Client::GetAgentProfile(const base::Context& ctx,
                                                   std::string_view slug) {
  // There is no single-profile request: it fetches the whole list, returns the first profile whose
  // Slug matches exactly (letter case included), and passes any listing error through.
  TRY_ASSIGN(const auto profiles, ListAgentProfiles(ctx));
  for (const auto& profile : profiles) {
    if (profile.Slug == slug)
      return profile;
  }
  return base::fail(fmt::format("agent profile '{}' not found", slug));
}

base::Result<List<SystemCommand>> Client::ListSystemCommands(const base::Context& ctx) {
  // System commands come from /v1/skills/system, under the "commands" member.
  return decodeWrapped<SystemCommand>(doRequest(ctx, "GET", "/v1/skills/system"), "commands",
                                      "failed to parse system commands");
}

} // namespace quorvel
