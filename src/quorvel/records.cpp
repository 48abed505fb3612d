#include "quorvel/records.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/jsondecode.h"
#include "base/text.h"

namespace quorvel {

using ojson = nlohmann::ordered_json;
namespace jd = base::jsondecode;

// ---- JSONObject ----

namespace {
// A generic decode holds every number as a double; the service's objects pass through the
// same way so that writing them back gives the same text.
ojson genericNumbers(const ojson& v) {
  if (v.is_number_integer() || v.is_number_unsigned())
    return ojson(v.get<double>());
  if (v.is_array()) {
    ojson out = ojson::array();
    for (const auto& e : v)
      out.push_back(genericNumbers(e));
    return out;
  }
  if (v.is_object()) {
    ojson out = ojson::object();
    for (auto it = v.begin(); it != v.end(); ++it)
      out[it.key()] = genericNumbers(it.value());
    return out;
  }
  return v;
}

const ojson& nullJSON() {
  static const ojson null;
  return null;
}
} // namespace

JSONObject::JSONObject() = default;
JSONObject::JSONObject(const JSONObject& other)
    : v_(other.v_ ? std::make_unique<ojson>(*other.v_) : nullptr) {}
JSONObject::JSONObject(JSONObject&& other) noexcept = default;
JSONObject& JSONObject::operator=(const JSONObject& other) {
  if (this != &other)
    v_ = other.v_ ? std::make_unique<ojson>(*other.v_) : nullptr;
  return *this;
}
JSONObject& JSONObject::operator=(JSONObject&& other) noexcept = default;
JSONObject::~JSONObject() = default;

JSONObject JSONObject::empty() {
  JSONObject o;
  o.v_ = std::make_unique<ojson>(ojson::object());
  return o;
}

JSONObject JSONObject::from(const ojson& v) {
  JSONObject o;
  if (v.is_object())
    o.v_ = std::make_unique<ojson>(v);
  return o;
}

JSONObject JSONObject::from(const nlohmann::json& v) {
  if (!v.is_object())
    return JSONObject();
  return from(ojson(v));
}

size_t JSONObject::size() const {
  return v_ ? v_->size() : 0;
}

const ojson& JSONObject::json() const {
  return v_ ? *v_ : nullJSON();
}

ojson& JSONObject::mutableJSON() {
  if (!v_)
    v_ = std::make_unique<ojson>(ojson::object());
  return *v_;
}

bool JSONObject::operator==(const JSONObject& other) const {
  if (isNil() || other.isNil())
    return isNil() == other.isNil();
  return *v_ == *other.v_;
}

namespace {

struct Omit {};
constexpr Omit omit{};

// ---- field tables ----
// Each record lists its fields in the order they are written; `omit` marks the fields left out
// when empty.

#define QV_RECORD(T)                                                                               \
  [[maybe_unused]] const char* recordName(const T*) {                                              \
    return #T;                                                                                     \
  }                                                                                                \
  template <class V> void describe(V& v, T& r)

QV_RECORD(File) {
  v("source_path", r.SourcePath);
  v("content", r.Content);
}

QV_RECORD(SkillExecuteRequest) {
  v("project_id", r.ProjectID, omit);
  v("namespace_id", r.NamespaceID, omit);
  v("repository_uuid", r.RepositoryUUID, omit);
  v("skill_id", r.SkillID, omit);
  v("trigger", r.Trigger, omit);
  v("model", r.Model, omit);
  v("input", r.Input);
  v("context", r.Context, omit);
  v("agent", r.Agent, omit);
  v("agent_profile_slug", r.AgentProfileSlug, omit);
  v("session_id", r.SessionID, omit);
}

QV_RECORD(SyncDocument) {
  v("document_id", r.DocumentID);
  v("hash", r.Hash);
  v("status", r.Status);
  v("skipped", r.Skipped);
}

QV_RECORD(SyncResult) {
  v("results", r.Results);
}

QV_RECORD(DocumentStatus) {
  v("document_id", r.DocumentID);
  v("project_id", r.ProjectID);
  v("namespace_id", r.NamespaceID);
  v("source_path", r.SourcePath);
  v("title", r.Title);
  v("status", r.Status);
  v("total_chunks", r.TotalChunks);
  v("indexed_chunks", r.IndexedChunks);
  v("last_error", r.LastError, omit);
  v("processing_started_at", r.ProcessingStartedAt, omit);
  v("ready_at", r.ReadyAt, omit);
  v("updated_at", r.UpdatedAt, omit);
}

QV_RECORD(IndexingSummary) {
  v("queued_documents", r.QueuedDocuments);
  v("processing_documents", r.ProcessingDocuments);
  v("indexed_documents", r.IndexedDocuments);
  v("partial_documents", r.PartialDocuments);
  v("failed_documents", r.FailedDocuments);
  v("pending_documents", r.PendingDocuments);
  v("recent_documents", r.RecentDocuments, omit);
}

QV_RECORD(StatusResult) {
  v("project_id", r.ProjectID);
  v("namespace_id", r.NamespaceID);
  v("summary", r.Summary);
  v("documents", r.Documents);
}

QV_RECORD(UsageResult) {
  v("organization_id", r.OrganizationID);
  v("plan", r.Plan);
  v("stored_chunks", r.StoredChunks);
  v("stored_memories", r.StoredMemories);
  v("search_requests_24h", r.SearchRequests24h);
  v("ingestion_requests", r.IngestionRequests);
  v("approx_tokens_stored", r.ApproxTokensStored);
}

QV_RECORD(Memory) {
  v("id", r.ID);
  v("organization_id", r.OrganizationID);
  v("project_id", r.ProjectID);
  v("namespace", r.Namespace);
  v("type", r.Type);
  v("title", r.Title);
  v("content", r.Content);
  v("source_path", r.SourcePath);
  v("source_line_start", r.SourceLineStart);
  v("source_line_end", r.SourceLineEnd);
  v("context", r.Context);
  v("created_at", r.CreatedAt);
}

QV_RECORD(ContextFile) {
  v("path", r.Path);
  v("content", r.Content, omit);
  v("score", r.Score);
  v("line_start", r.LineStart, omit);
  v("line_end", r.LineEnd, omit);
  v("relevance", r.Relevance, omit);
}

QV_RECORD(ContextModule) {
  v("name", r.Name);
  v("path", r.Path);
  v("type", r.Type);
  v("relevance", r.Relevance, omit);
}

QV_RECORD(ContextEndpoint) {
  v("method", r.Method);
  v("path", r.Path);
  v("handler", r.Handler, omit);
  v("relevance", r.Relevance, omit);
}

QV_RECORD(ContextArch) {
  v("language", r.Language, omit);
  v("frameworks", r.Frameworks, omit);
  v("architecture", r.Architecture, omit);
}

QV_RECORD(ContextFunction) {
  v("name", r.Name);
  v("full_name", r.FullName);
  v("file_path", r.FilePath);
  v("line_start", r.LineStart);
  v("line_end", r.LineEnd);
  v("receiver", r.Receiver, omit);
  v("is_exported", r.IsExported);
  v("is_method", r.IsMethod);
  v("return_types", r.ReturnTypes, omit);
  v("score", r.Score);
}

QV_RECORD(ContextField) {
  v("name", r.Name);
  v("type", r.Type);
}

QV_RECORD(ContextType) {
  v("name", r.Name);
  v("file_path", r.FilePath);
  v("line_start", r.LineStart);
  v("line_end", r.LineEnd);
  v("type_kind", r.TypeKind);
  v("fields", r.Fields, omit);
  v("embeds", r.Embeds, omit);
  v("methods", r.Methods, omit);
  v("score", r.Score);
}

QV_RECORD(ContextInterface) {
  v("name", r.Name);
  v("file_path", r.FilePath);
  v("line_start", r.LineStart);
  v("line_end", r.LineEnd);
  v("methods", r.Methods, omit);
  v("score", r.Score);
}

QV_RECORD(ContextCall) {
  v("caller_name", r.CallerName);
  v("callee_name", r.CalleeName);
  v("callee_file", r.CalleeFile, omit);
  v("call_type", r.CallType);
}

QV_RECORD(ContextImplementation) {
  v("interface_name", r.InterfaceName);
  v("implementor_name", r.ImplementorName);
  v("implementor_file", r.ImplementorFile, omit);
}

QV_RECORD(ContextResult) {
  v("query", r.Query);
  v("task", r.Task, omit);
  v("files", r.Files);
  v("modules", r.Modules, omit);
  v("endpoints", r.Endpoints, omit);
  v("memories", r.Memories, omit);
  v("architecture", r.Architecture, omit);
  v("summary", r.Summary);
  v("functions", r.Functions, omit);
  v("types", r.Types, omit);
  v("interfaces", r.Interfaces, omit);
  v("calls", r.Calls, omit);
  v("implementations", r.Implementations, omit);
  v("graph_summary", r.GraphSummary, omit);
  v("memory_sync", r.MemorySync, omit);
  v("memory_sync_details", r.MemorySyncDetails, omit);
}

QV_RECORD(GraphParam) {
  v("name", r.Name);
  v("type", r.Type);
}

QV_RECORD(GraphFunction) {
  v("id", r.ID);
  v("name", r.Name);
  v("full_name", r.FullName);
  v("file_path", r.FilePath);
  v("line_start", r.LineStart);
  v("line_end", r.LineEnd);
  v("receiver", r.Receiver, omit);
  v("parameters", r.Parameters, omit);
  v("return_types", r.ReturnTypes, omit);
  v("is_exported", r.IsExported);
  v("is_method", r.IsMethod);
}

QV_RECORD(GraphCall) {
  v("id", r.ID);
  v("caller_name", r.CallerName);
  v("callee_name", r.CalleeName);
  v("call_type", r.CallType);
}

QV_RECORD(GraphInterface) {
  v("id", r.ID);
  v("name", r.Name);
  v("file_path", r.FilePath);
  v("methods", r.Methods, omit);
}

QV_RECORD(GraphImplementation) {
  v("id", r.ID);
  v("interface_name", r.InterfaceName);
  v("implementor_name", r.ImplementorName);
}

QV_RECORD(GraphField) {
  v("name", r.Name);
  v("type", r.Type);
}

QV_RECORD(GraphType) {
  v("id", r.ID);
  v("name", r.Name);
  v("file_path", r.FilePath);
  v("type_kind", r.TypeKind);
  v("fields", r.Fields, omit);
  v("embeds", r.Embeds, omit);
}

QV_RECORD(GraphTypeRelation) {
  v("source_type", r.SourceType);
  v("target_type", r.TargetType);
  v("relation_type", r.RelationType);
}

QV_RECORD(GraphSchema) {
  v("id", r.ID);
  v("table_name", r.TableName);
  v("file_path", r.FilePath, omit);
}

QV_RECORD(GraphResult) {
  v("functions", r.Functions);
  v("calls", r.Calls);
  v("interfaces", r.Interfaces);
  v("implementations", r.Implementations);
  v("types", r.Types);
  v("type_relations", r.TypeRelations);
  v("schemas", r.Schemas);
}

QV_RECORD(ImpactResult) {
  v("target_file", r.TargetFile);
  v("target_function", r.TargetFunction, omit);
  v("direct_callers", r.DirectCallers, omit);
  v("indirect_callers", r.IndirectCallers, omit);
  v("risk_level", r.RiskLevel);
  v("confidence", r.Confidence);
}

QV_RECORD(ChangeRecord) {
  v("id", r.ID);
  v("change_type", r.ChangeType);
  v("file_path", r.FilePath);
  v("old_functions", r.OldFunctions, omit);
  v("new_functions", r.NewFunctions, omit);
  v("affected_functions", r.AffectedFunctions, omit);
  v("summary", r.Summary);
  v("created_at", r.CreatedAt);
}

QV_RECORD(ChangeSummary) {
  v("change_id", r.ChangeID);
  v("summary", r.Summary);
  v("risk_level", r.RiskLevel);
  v("timestamp", r.Timestamp);
}

QV_RECORD(ProjectSummary) {
  v("project_id", r.ProjectID);
  v("namespace", r.Namespace);
  v("language", r.Language);
  v("status", r.Status);
}

QV_RECORD(OrganizationGraph) {
  v("projects", r.Projects);
  v("functions", r.Functions);
  v("calls", r.Calls);
  v("interfaces", r.Interfaces);
  v("types", r.Types);
  v("schemas", r.Schemas);
  v("module_count", r.ModuleCount);
}

QV_RECORD(OrganizationSummary) {
  v("total_projects", r.TotalProjects);
  v("total_functions", r.TotalFunctions);
  v("total_calls", r.TotalCalls);
  v("total_interfaces", r.TotalInterfaces);
  v("total_types", r.TotalTypes);
  v("total_schemas", r.TotalSchemas);
  v("total_endpoints", r.TotalEndpoints);
  v("exported_functions", r.ExportedFunctions);
  v("cross_repo_dependencies", r.CrossRepoDependencies);
  v("languages", r.Languages);
  v("dependency_graph", r.DependencyGraph);
}

QV_RECORD(EndpointSummary) {
  v("method", r.Method);
  v("path", r.Path);
  v("handler", r.Handler);
  v("project_id", r.ProjectID);
  v("namespace", r.Namespace);
  v("file_path", r.FilePath);
  v("line_start", r.LineStart);
}

QV_RECORD(RepoDependency) {
  v("source_project", r.SourceProject);
  v("source_namespace", r.SourceNS);
  v("target_project", r.TargetProject);
  v("target_namespace", r.TargetNS);
  v("function_name", r.FunctionName);
  v("call_count", r.CallCount);
  v("relation_type", r.RelationType);
}

QV_RECORD(FunctionMatch) {
  v("function", r.Function);
  v("project_id", r.ProjectID);
  v("namespace", r.Namespace);
  v("score", r.Score);
  v("match_type", r.MatchType);
}

QV_RECORD(FunctionOccurrence) {
  v("function", r.Function);
  v("project_id", r.ProjectID);
}

QV_RECORD(CrossRepoCaller) {
  v("function", r.Function);
  v("source_project", r.SourceProject);
  v("source_namespace", r.SourceNS);
  v("target_project", r.TargetProject);
  v("target_namespace", r.TargetNS);
}

QV_RECORD(OrgImpactAnalysis) {
  v("function_name", r.FunctionName);
  v("occurrences", r.Occurrences);
  v("affected_projects", r.AffectedProjects);
  v("cross_repo_callers", r.CrossRepoCallers);
  v("risk_level", r.RiskLevel);
  v("summary", r.Summary);
}

QV_RECORD(RulesResponse) {
  v("rules_markdown", r.RulesMarkdown);
}

QV_RECORD(EffectiveRuleLayer) {
  v("scope", r.Scope);
  v("scope_id", r.ScopeID, omit);
  v("user_id", r.UserID, omit);
  v("project_uuid", r.ProjectUUID, omit);
  v("namespace_uuid", r.NamespaceUUID, omit);
  v("repository_uuid", r.RepositoryUUID, omit);
  v("rules_markdown", r.RulesMarkdown);
  v("updated_at", r.UpdatedAt, omit);
}

QV_RECORD(EffectiveRulesResponse) {
  v("organization_id", r.OrganizationID);
  v("user_id", r.UserID, omit);
  v("project_uuid", r.ProjectUUID, omit);
  v("namespace_uuid", r.NamespaceUUID, omit);
  v("repository_uuid", r.RepositoryUUID, omit);
  v("precedence", r.Precedence, omit);
  v("layers", r.Layers, omit);
  v("merged_markdown", r.MergedMarkdown);
}

QV_RECORD(Skill) {
  v("id", r.ID);
  v("key", r.Key);
  v("scope", r.Scope, omit);
  v("user_id", r.UserID, omit);
  v("project_id", r.ProjectID, omit);
  v("namespace_id", r.NamespaceID, omit);
  v("repository_uuid", r.RepositoryUUID, omit);
  v("name", r.Name);
  v("trigger", r.Trigger);
  v("description", r.Description);
  v("aliases", r.Aliases);
}

QV_RECORD(Workflow) {
  v("id", r.ID);
  v("scope", r.Scope, omit);
  v("user_id", r.UserID, omit);
  v("project_id", r.ProjectID, omit);
  v("namespace_id", r.NamespaceID, omit);
  v("repository_uuid", r.RepositoryUUID, omit);
  v("name", r.Name);
  v("trigger", r.Trigger);
  v("description", r.Description);
}

QV_RECORD(SkillExecuteResult) {
  v("skill_id", r.SkillID);
  v("skill_key", r.SkillKey);
  v("skill_name", r.SkillName);
  v("rendered_prompt", r.RenderedPrompt);
  v("model", r.Model);
  v("context", r.Context);
  v("tokens_used", r.TokensUsed);
  v("estimated_tokens_without_quorvel", r.EstimatedTokensWithoutQuorvel);
  v("tokens_saved_percentage", r.TokensSavedPercentage);
  v("latency_ms", r.LatencyMS);
  v("compression_pct", r.CompressionPct);
  v("intent", r.Intent);
  v("explicit", r.Explicit);
}

QV_RECORD(EfficiencyMetricsResult) {
  v("session_id", r.SessionID);
  v("project_id", r.ProjectID);
  v("namespace_id", r.NamespaceID);
  v("interactions", r.Interactions);
  v("model", r.Model, omit);
  v("tokens_used", r.TokensUsed);
  v("tokens_saved", r.TokensSaved);
  v("estimated_tokens_without_quorvel", r.EstimatedTokensWithoutQuorvel);
  v("tokens_saved_percentage", r.TokensSavedPercentage);
  v("latency_ms", r.LatencyMS);
  v("updated_at", r.UpdatedAt, omit);
}

QV_RECORD(AgentProfile) {
  v("id", r.ID);
  v("slug", r.Slug);
  v("name", r.Name);
  v("description", r.Description);
  v("system_prompt", r.SystemPrompt);
  v("allowed_tools", r.AllowedTools);
  v("is_default", r.IsDefault);
  v("enabled", r.Enabled);
}

QV_RECORD(SystemCommand) {
  v("id", r.ID);
  v("name", r.Name);
  v("trigger", r.Trigger);
  v("description", r.Description);
}

#undef QV_RECORD

// ---- type names for decode errors, as encoding/json prints them ----

template <class T> struct GoType {
  static std::string name() {
    return std::string("quorvel.") + recordName(static_cast<T*>(nullptr));
  }
};
template <> struct GoType<std::string> {
  static std::string name() { return "string"; }
};
template <> struct GoType<int64_t> {
  static std::string name() { return "int"; }
};
template <> struct GoType<double> {
  static std::string name() { return "float64"; }
};
template <> struct GoType<bool> {
  static std::string name() { return "bool"; }
};
template <> struct GoType<JSONObject> {
  static std::string name() { return "map[string]interface {}"; }
};
template <class T> struct GoType<List<T>> {
  static std::string name() { return "[]" + GoType<T>::name(); }
};
template <class V> struct GoType<Map<V>> {
  static std::string name() { return "map[string]" + GoType<V>::name(); }
};
template <class T> struct GoType<std::optional<T>> {
  static std::string name() { return "*" + GoType<T>::name(); }
};

// ---- decoding ----

struct DecodeState {
  std::vector<std::string> path; // keys from the top value down to the current field
  std::string structName;        // the innermost record being filled
  std::optional<base::Error> err;
};

template <class T> void typeError(DecodeState& st, std::string_view value) {
  if (st.err)
    return;
  st.err = st.path.empty()
               ? jd::valueError(value, GoType<T>::name())
               : jd::fieldError(value, st.structName, base::join(st.path, "."), GoType<T>::name());
}

void decodeValue(const ojson& j, std::string& out, DecodeState& st);
void decodeValue(const ojson& j, int64_t& out, DecodeState& st);
void decodeValue(const ojson& j, double& out, DecodeState& st);
void decodeValue(const ojson& j, bool& out, DecodeState& st);
void decodeValue(const ojson& j, JSONObject& out, DecodeState& st);
template <class T> void decodeValue(const ojson& j, List<T>& out, DecodeState& st);
template <class V> void decodeValue(const ojson& j, Map<V>& out, DecodeState& st);
template <class T> void decodeValue(const ojson& j, std::optional<T>& out, DecodeState& st);
template <class T> void decodeValue(const ojson& j, T& out, DecodeState& st);

// A scalar: null leaves it as it is, another kind of value is a type error.
template <class T, class As> void decodeScalar(const ojson& j, T& out, DecodeState& st, As as) {
  if (j.is_null())
    return;
  auto got = as(j);
  if (!got)
    return typeError<T>(st, got.error());
  out = std::move(*got);
}

void decodeValue(const ojson& j, std::string& out, DecodeState& st) {
  decodeScalar(j, out, st, jd::asString);
}
void decodeValue(const ojson& j, int64_t& out, DecodeState& st) {
  decodeScalar(j, out, st, jd::asInt64);
}
void decodeValue(const ojson& j, double& out, DecodeState& st) {
  decodeScalar(j, out, st, jd::asFloat64);
}
void decodeValue(const ojson& j, bool& out, DecodeState& st) {
  decodeScalar(j, out, st, jd::asBool);
}

void decodeValue(const ojson& j, JSONObject& out, DecodeState& st) {
  if (j.is_null()) {
    out = JSONObject();
    return;
  }
  if (!j.is_object())
    return typeError<JSONObject>(st, jd::kindOf(j));
  out = JSONObject::from(genericNumbers(j));
}

template <class T> void decodeValue(const ojson& j, List<T>& out, DecodeState& st) {
  if (j.is_null()) {
    out.setNil();
    return;
  }
  if (!j.is_array())
    return typeError<List<T>>(st, jd::kindOf(j));
  List<T> fresh = List<T>::nonNil();
  fresh.reserve(j.size());
  for (const auto& e : j) {
    fresh.emplace_back();
    decodeValue(e, fresh.back(), st);
    if (st.err)
      return;
  }
  out = std::move(fresh);
}

template <class V> void decodeValue(const ojson& j, Map<V>& out, DecodeState& st) {
  if (j.is_null()) {
    out = Map<V>();
    return;
  }
  if (!j.is_object())
    return typeError<Map<V>>(st, jd::kindOf(j));
  Map<V> fresh = Map<V>::nonNil();
  for (auto it = j.begin(); it != j.end(); ++it) {
    V val{};
    decodeValue(it.value(), val, st);
    if (st.err)
      return;
    fresh[it.key()] = std::move(val);
  }
  out = std::move(fresh);
}

template <class T> void decodeValue(const ojson& j, std::optional<T>& out, DecodeState& st) {
  if (j.is_null()) {
    out.reset();
    return;
  }
  T val{};
  decodeValue(j, val, st);
  if (!st.err)
    out = std::move(val);
}

// Fills the field whose key matches: exactly on the first pass, ignoring case on the second
// (encoding/json accepts both, preferring the exact match).
struct FieldDecoder {
  const std::string& key;
  const ojson& value;
  DecodeState& st;
  bool fold = false;
  bool found = false;

  template <class F> void operator()(const char* name, F& field, Omit = {}) {
    if (found)
      return;
    if (fold ? !base::equalFold(name, key) : key != name)
      return;
    found = true;
    st.path.emplace_back(name);
    decodeValue(value, field, st);
    st.path.pop_back();
  }
};

template <class T> void decodeValue(const ojson& j, T& out, DecodeState& st) {
  if (j.is_null())
    return;
  if (!j.is_object())
    return typeError<T>(st, jd::kindOf(j));
  std::string outer = std::exchange(st.structName, recordName(static_cast<T*>(nullptr)));
  for (auto it = j.begin(); it != j.end() && !st.err; ++it) {
    FieldDecoder fd{it.key(), it.value(), st};
    describe(fd, out);
    if (!fd.found) {
      fd.fold = true;
      describe(fd, out);
    }
  }
  st.structName = std::move(outer);
}

// ---- encoding ----

bool isEmptyValue(const std::string& v) {
  return v.empty();
}
bool isEmptyValue(int64_t v) {
  return v == 0;
}
[[maybe_unused]] bool isEmptyValue(double v) {
  return v == 0;
}
[[maybe_unused]] bool isEmptyValue(bool v) {
  return !v;
}
bool isEmptyValue(const JSONObject& v) {
  return v.isEmpty();
}
template <class T> bool isEmptyValue(const List<T>& v) {
  return v.empty();
}
template <class V> bool isEmptyValue(const Map<V>& v) {
  return v.empty();
}
template <class T> bool isEmptyValue(const std::optional<T>& v) {
  return !v.has_value();
}

ojson encodeValue(const std::string& v) {
  return ojson(v);
}
ojson encodeValue(int64_t v) {
  return ojson(v);
}
ojson encodeValue(double v) {
  return ojson(v);
}
ojson encodeValue(bool v) {
  return ojson(v);
}
ojson encodeValue(const JSONObject& v) {
  if (v.isNil())
    return ojson(nullptr);
  ojson out = v.json();
  base::gojson::sortKeys(out);
  return out;
}
template <class T> ojson encodeValue(const List<T>& v);
template <class V> ojson encodeValue(const Map<V>& v);
template <class T> ojson encodeValue(const std::optional<T>& v);
template <class T> ojson encodeValue(const T& v);

template <class T> ojson encodeValue(const List<T>& v) {
  if (v.isNil())
    return ojson(nullptr);
  ojson out = ojson::array();
  for (const auto& e : v)
    out.push_back(encodeValue(e));
  return out;
}

template <class V> ojson encodeValue(const Map<V>& v) {
  if (v.isNil())
    return ojson(nullptr);
  ojson out = ojson::object();
  for (const auto& [k, e] : v)
    out[k] = encodeValue(e);
  return out;
}

template <class T> ojson encodeValue(const std::optional<T>& v) {
  if (!v)
    return ojson(nullptr);
  return encodeValue(*v);
}

struct FieldEncoder {
  ojson& out;
  template <class F> void operator()(const char* name, F& field) { out[name] = encodeValue(field); }
  template <class F> void operator()(const char* name, F& field, Omit) {
    if (!isEmptyValue(field))
      out[name] = encodeValue(field);
  }
};

template <class T> ojson encodeValue(const T& v) {
  ojson out = ojson::object();
  FieldEncoder fe{out};
  describe(fe, const_cast<T&>(v)); // the encoder only reads
  return out;
}

} // namespace

// ---- public entry points ----

template <class T> base::Result<T> fromJSON(const ojson& v) {
  T out{};
  DecodeState st;
  decodeValue(v, out, st);
  if (st.err)
    return base::fail(*st.err);
  return out;
}

template <class T> base::Result<T> decodeJSON(std::string_view body) {
  auto parsed = base::gojson::parse(body);
  if (!parsed)
    return base::fail(parsed.error());
  return fromJSON<T>(*parsed);
}

template <class T>
base::Result<List<T>> decodeWrappedList(std::string_view body, std::string_view key) {
  auto parsed = base::gojson::parse(body);
  if (!parsed)
    return base::fail(parsed.error());
  const ojson& j = *parsed;
  List<T> out;
  if (j.is_null())
    return out;
  if (!j.is_object()) {
    std::string field(key);
    if (!field.empty())
      field[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(field[0])));
    return base::fail(
        jd::valueError(jd::kindOf(j), "struct { " + field + " " + GoType<List<T>>::name() + " }"));
  }
  const ojson* value = jd::memberFold(j, key);
  if (!value)
    return out;
  DecodeState st;
  st.path.emplace_back(key);
  decodeValue(*value, out, st);
  if (st.err)
    return base::fail(*st.err);
  return out;
}

template <class T> ojson toJSON(const T& v) {
  return encodeValue(v);
}

template <class T> std::string encodeJSON(const T& v, const base::gojson::Options& opts) {
  return base::gojson::marshal(encodeValue(v), opts);
}

#define QV_INSTANTIATE(T)                                                                          \
  template base::Result<T> fromJSON<T>(const ojson&);                                              \
  template base::Result<T> decodeJSON<T>(std::string_view);                                        \
  template ojson toJSON<T>(const T&);                                                              \
  template std::string encodeJSON<T>(const T&, const base::gojson::Options&);                      \
  template base::Result<List<T>> fromJSON<List<T>>(const ojson&);                                  \
  template base::Result<List<T>> decodeJSON<List<T>>(std::string_view);                            \
  template ojson toJSON<List<T>>(const List<T>&);                                                  \
  template std::string encodeJSON<List<T>>(const List<T>&, const base::gojson::Options&);          \
  template base::Result<List<T>> decodeWrappedList<T>(std::string_view, std::string_view);

QV_INSTANTIATE(File)
QV_INSTANTIATE(SkillExecuteRequest)
QV_INSTANTIATE(SyncDocument)
QV_INSTANTIATE(SyncResult)
QV_INSTANTIATE(DocumentStatus)
QV_INSTANTIATE(IndexingSummary)
QV_INSTANTIATE(StatusResult)
QV_INSTANTIATE(UsageResult)
QV_INSTANTIATE(Memory)
QV_INSTANTIATE(ContextFile)
QV_INSTANTIATE(ContextModule)
QV_INSTANTIATE(ContextEndpoint)
QV_INSTANTIATE(ContextArch)
QV_INSTANTIATE(ContextFunction)
QV_INSTANTIATE(ContextField)
QV_INSTANTIATE(ContextType)
QV_INSTANTIATE(ContextInterface)
QV_INSTANTIATE(ContextCall)
QV_INSTANTIATE(ContextImplementation)
QV_INSTANTIATE(ContextResult)
QV_INSTANTIATE(GraphParam)
QV_INSTANTIATE(GraphFunction)
QV_INSTANTIATE(GraphCall)
QV_INSTANTIATE(GraphInterface)
QV_INSTANTIATE(GraphImplementation)
QV_INSTANTIATE(GraphField)
QV_INSTANTIATE(GraphType)
QV_INSTANTIATE(GraphTypeRelation)
QV_INSTANTIATE(GraphSchema)
QV_INSTANTIATE(GraphResult)
QV_INSTANTIATE(ImpactResult)
QV_INSTANTIATE(ChangeRecord)
QV_INSTANTIATE(ChangeSummary)
QV_INSTANTIATE(ProjectSummary)
QV_INSTANTIATE(OrganizationGraph)
QV_INSTANTIATE(OrganizationSummary)
QV_INSTANTIATE(EndpointSummary)
QV_INSTANTIATE(RepoDependency)
QV_INSTANTIATE(FunctionMatch)
QV_INSTANTIATE(FunctionOccurrence)
QV_INSTANTIATE(CrossRepoCaller)
QV_INSTANTIATE(OrgImpactAnalysis)
QV_INSTANTIATE(RulesResponse)
QV_INSTANTIATE(EffectiveRuleLayer)
QV_INSTANTIATE(EffectiveRulesResponse)
QV_INSTANTIATE(Skill)
QV_INSTANTIATE(Workflow)
QV_INSTANTIATE(SkillExecuteResult)
QV_INSTANTIATE(EfficiencyMetricsResult)
QV_INSTANTIATE(AgentProfile)
QV_INSTANTIATE(SystemCommand)

#undef QV_INSTANTIATE

} // namespace quorvel
