// The run client's thin service operations: listings, search, usage, uploads, action reports,
// source control and media. One request each, no retry.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/run/client.h"
#include "cmd/run/generated_text.h"
#include "project/types.h"
#include "quorvel/answer_shape.h"
#include "quorvel/file_sender.h"

namespace cmd {
namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

// An empty query leaves the path as it is, without a trailing "?".
std::string withQuery(std::string_view path, const Query& query) {
  if (query.empty())
    return std::string(path);
  return std::string(path) + "?" + base::encodeQuery(query);
}

// A failure text that carries a service answer; the answer is stripped of terminal controls
// because callers print these messages.
base::Error answerError(std::string text) {
  return base::Error(stripTerminalControls(text));
}

// The body as it may be shown: without controls, and bounded.
std::string shownBody(const platform::HttpResponse& resp) {
  return base::judgedText(resp.body);
}

// The URL is shown without user info, so credentials in it never reach the message.
base::Error listError(const platform::HttpResponse& resp, const std::string& url) {
  return answerError(fmt::format("API error ({}): {} (URL: {})", resp.status, shownBody(resp),
                                 base::withoutUserInfo(url)));
}

// The format must take the status first and the body second; it is parsed at run time, so a
// mismatch surfaces only when it runs.
base::Error plainError(std::string_view format, const platform::HttpResponse& resp) {
  return answerError(fmt::format(fmt::runtime(format), resp.status, shownBody(resp)));
}

// A success answer is judged before it is believed: a web page or other text, or JSON without
// any of `anyOf`, fails naming what came and the address it came from.
base::Result<void> judged(const Client& c, const platform::HttpResponse& resp, std::string_view url,
                          std::initializer_list<std::string_view> anyOf) {
  // The answer is judged relative to the configured address; answerWithout returns a message only
  // when the answer is wrong.
  const std::string& address = c.config().APIURL;
  if (auto wrong = quorvel::answerWithout(address, quorvel::pathUnder(address, url),
                                          quorvel::contentTypeOf(resp), resp.body, anyOf))
    return base::fail(*wrong);
  return {};
}

} // namespace

// The list family: GET, 200 decodes the envelope, anything else carries the body and the URL.
template <class Envelope, class T>
static base::Result<std::vector<T>>
listFrom(Client& c, const base::Context& ctx, std::string pathAndQuery,
         base::List<T> Envelope::*member, std::string_view memberName) {
  // `member` picks the envelope's list field and `memberName` is the key the JSON must contain; a
  // 200 answer without it fails before decoding.
  platform::HttpRequest req = c.newRequest("GET", pathAndQuery, std::nullopt, true);
  TRY_ASSIGN(auto resp, c.send(ctx, req));
  if (resp.status != 200)
    return base::fail(listError(resp, req.url));
  TRY(judged(c, resp, req.url, {memberName}));
  TRY_ASSIGN(Envelope env, base::record::decode<Envelope>(resp.body));
  return std::vector<T>(std::move(env.*member));
}

base::Result<std::vector<Skill>> Client::ListSkills(const base::Context& ctx) {
  // Blank values are left out of the query: with only a project set the request is
  // /v1/skills?project_id=<project>.
  Query query;
  std::string repo = base::trimSpace(config_.RepositoryUUID);
  for (auto& [key, value] : Query{{"project_id", projectRef()},
                                  {"namespace_id", namespaceRef()},
                                  {"repository_uuid", repo}}) {
    if (!base::trimSpace(value).empty())
      query.emplace_back(key, value);
  }
  return listFrom(*this, ctx, withQuery("/v1/skills", query), &skillsEnvelope::Skills, "skills");
}

base::Result<std::vector<Skill>> Client::ListSystemSkills(const base::Context& ctx) {
  return listFrom(*this, ctx, "/v1/skills/system", &skillsEnvelope::Skills, "skills");
}

base::Result<std::vector<SystemCommand>> Client::ListSystemCommands(const base::Context& ctx) {
  return listFrom(*this, ctx, "/v1/system-commands", &commandsEnvelope::Commands, "commands");
}

base::Result<std::vector<Workflow>> Client::ListWorkflows(const base::Context& ctx) {
  return listFrom(*this, ctx, "/v1/workflows", &workflowsEnvelope::Workflows, "workflows");
}

base::Result<std::vector<AgentProfile>> Client::ListAgentProfiles(const base::Context& ctx) {
  return listFrom(*this, ctx, "/v1/agent-profiles", &profilesEnvelope::Profiles, "profiles");
}

base::Result<std::vector<Memory>> Client::ListMemories(const base::Context& ctx) {
  // Unlike ListSkills, the namespace key is "namespace" and blank values are still sent; the last
  // argument is false here.
  platform::HttpRequest req = newRequest(
      "GET",
      withQuery("/v1/memories", {{"project_id", projectRef()}, {"namespace", namespaceRef()}}),
      std::nullopt, false);
  TRY_ASSIGN(auto resp, send(ctx, req));
  if (resp.status != 200)
    return base::fail(listError(resp, req.url));
  TRY(judged(*this, resp, req.url, {"memories"}));
  TRY_ASSIGN(memoriesEnvelope env, base::record::decode<memoriesEnvelope>(resp.body));
  // created_at is a time: any text that is not RFC 3339 fails the whole answer.
  for (const Memory& m : env.Memories) {
    // Memories without created_at are not checked.
    if (m.CreatedAt)
      TRY(base::parseRFC3339(*m.CreatedAt));
  }
  return std::vector<Memory>(std::move(env.Memories));
}

base::Result<Skill> Client::ImportSkillMarkdown(const base::Context& ctx,
                                                SkillImportRequest request) {
  // The namespace is filled only together with the project, so a request that names a project
  // keeps its own namespace, even a blank one.
  if (base::trimSpace(request.ProjectID).empty()) {
    request.ProjectID = projectRef();
    request.NamespaceID = namespaceRef();
  }
  if (base::trimSpace(request.RepositoryUUID).empty())
    request.RepositoryUUID = base::trimSpace(config_.RepositoryUUID);
  platform::HttpRequest req =
      newRequest("POST", "/v1/skills/import", base::record::encode(request), true);
  TRY_ASSIGN(auto resp, send(ctx, req));
  // Only 201 counts as success; the answer must carry at least one of id, key or name.
  if (resp.status != 201)
    return base::fail(listError(resp, req.url));
  TRY(judged(*this, resp, req.url, {"id", "key", "name"}));
  return base::record::decode<Skill>(resp.body);
}

base::Result<std::string> Client::ExecuteSCM(const base::Context& ctx, std::string_view command) {
  scmExecuteRequest body{projectRef(), config_.RepositoryUUID, std::string(command)};
  platform::HttpRequest req =
      newRequest("POST", "/v1/scm/execute", base::record::encode(body), true);
  TRY_ASSIGN(auto resp, send(ctx, req));
  // Only status 200 is accepted, and the answer is decoded without the judged check.
  if (resp.status != 200)
    return base::fail(plainError("SCM API error ({}): {}", resp));
  TRY_ASSIGN(scmExecuteAnswer answer, base::record::decode<scmExecuteAnswer>(resp.body));
  return answer.Output;
}

base::Result<nlohmann::ordered_json> Client::Search(const base::Context& ctx,
                                                    std::string_view query) {
  // The repository language comes from a callback that may be unset; then it is "".
  knowledgeSearchRequest body{projectRef(), namespaceRef(), std::string(query), 5,
                              base::trimSpace(repositoryLanguage_ ? repositoryLanguage_() : "")};
  platform::HttpRequest req =
      newRequest("POST", "/v1/knowledge/search", base::record::encode(body), true);
  TRY_ASSIGN(auto resp, send(ctx, req));
  if (resp.status != 200)
    return base::fail(plainError("API error ({}): {}", resp));
  // Any JSON is an answer, but an empty object holds none.
  if (auto wrong = quorvel::answerNotJSON(config_.APIURL, "/v1/knowledge/search",
                                          quorvel::contentTypeOf(resp), resp.body))
    return base::fail(*wrong);
  // Arrays and non-empty objects are returned as they are; only an empty object goes on to be
  // judged for "results".
  TRY_ASSIGN(auto found, base::gojson::parse(resp.body));
  if (found.is_object() && found.empty())
    TRY(judged(*this, resp, req.url, {"results"}));
  return found;
}

base::Result<UsageSummary> Client::GetUsage(const base::Context& ctx) {
  platform::HttpRequest req = newRequest("GET", "/v1/usage", std::nullopt, false);
  TRY_ASSIGN(auto resp, send(ctx, req));
  if (resp.status != 200)
    return base::fail(plainError("API error ({}): {}", resp));
  // Any one of plan, scu or summary is enough for the answer to pass.
  TRY(judged(*this, resp, req.url, {"plan", "scu", "summary"}));
  return base::record::decode<UsageSummary>(resp.body);
}

base::Result<EfficiencyMetricsSummary> Client::GetEfficiencyMetrics(const base::Context& ctx) {
  platform::HttpRequest req = newRequest(
      "GET",
      withQuery("/v1/efficiency-metrics", {{"project_id", projectRef()},
                                           {"namespace_id", namespaceRef()},
                                           {"session_id", base::trimSpace(metricsSessionID_)}}),
      std::nullopt, false);
  TRY_ASSIGN(auto resp, send(ctx, req));
  if (resp.status != 200)
    return base::fail(plainError("API error ({}): {}", resp));
  return base::record::decode<EfficiencyMetricsSummary>(resp.body);
}

base::Result<void> Client::SyncFiles(const base::Context& ctx, const std::vector<SyncFile>& files) {
  // Hard-excluded paths are dropped first; if nothing is left no request is made and the call
  // succeeds.
  quorvel::List<quorvel::File> kept;
  for (const SyncFile& f : files) {
    if (!project::IsPathHardExcluded(f.SourcePath))
      kept.push_back(quorvel::File{f.SourcePath, f.Content});
  }
  if (kept.empty())
    return {};
  // The request is built only for its URL, headers and timeout, which the upload reuses;
  // FileSender sends the batch itself.
  const platform::HttpRequest req =
      newRequest("POST", quorvel::kKnowledgeSyncPath, std::nullopt, true);
  quorvel::FileUpload upload;
  upload.url = req.url;
  upload.headers = req.headers;
  upload.timeout = req.timeout;
  upload.projectID = projectRef();
  upload.namespaceID = namespaceRef();
  upload.layout = {.sortedKeys = false, .sortedFileKeys = false, .withRepositoryID = false};
  // Each batch answer goes through handleResponse, so uploads are judged the same way as the
  // client's other replies.
  upload.judge = [this](const platform::HttpResponse& resp) -> base::Result<void> {
    TRY(handleResponse(resp));
    return {};
  };
  TRY(quorvel::FileSender(std::move(upload)).sendBatch(ctx, kept));
  return {};
}

base::Result<void> Client::SubmitToolOutputs(const base::Context& ctx, std::string_view responseID,
                                             const std::vector<actionExecutionResult>& outputs) {
  // An empty response ID or an empty output list sends nothing and succeeds.
  if (responseID.empty() || outputs.empty())
    return {};
  toolOutputsRequest body{std::string(responseID), outputs, projectRef(), namespaceRef()};
  platform::HttpRequest req =
      newRequest("POST", "/v1/tool/outputs", base::record::encode(body), true);
  // The request is validated before sending, so a malformed one fails as "create tool outputs
  // request".
  if (auto invalid = platform::validateRequest(req))
    return base::fail(base::wrap("create tool outputs request", *invalid));
  TRY_ASSIGN_WRAP(auto resp, "do tool outputs request", send(ctx, req));
  // Any 2xx status counts as accepted; the body is not read.
  if (resp.status < 200 || resp.status > 299)
    return base::fail(plainError("tool outputs submission failed ({}): {}", resp));
  return {};
}

base::Result<std::string> Client::CreateMedia(const base::Context& ctx, std::string_view title,
                                              std::string_view content) {
  mediaRequest body{projectRef(), namespaceRef(), config_.RepositoryUUID, std::string(title),
                    std::string(content)};
  platform::HttpRequest req = newRequest("POST", "/v1/media", base::record::encode(body), true);
  TRY_ASSIGN(auto resp, send(ctx, req));
  // Both 200 and 201 are accepted; the returned path comes from the decoded answer.
  if (resp.status != 200 && resp.status != 201)
    return base::fail(plainError("Media API error ({}): {}", resp));
  TRY_ASSIGN(mediaAnswer answer, base::record::decode<mediaAnswer>(resp.body));
  return answer.Path;
}

} // namespace cmd
