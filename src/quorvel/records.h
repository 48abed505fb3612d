/*
 * Declares the records this client exchanges with the hosted service, and the templates that turn
 * JSON text into them and back. Each record is a plain aggregate, and its default value is what a
 * missing key leaves behind. List, Map, std::optional and JSONObject fields let a record tell an
 * absent value from an empty one. A trailing omit note marks a field the encoding leaves out when
 * it is empty. The records hold no behaviour: describeRecord supplies each field list, and every
 * template below passes the work to base::record. ContextRequest and CommandExecuteOptions have no
 * describeRecord, so they never pass through these templates.
 */
#pragma once
// Plain records of the hosted service's answers and of the requests this client sends.
// Field names are the JSON keys in upper camel case; JSON text goes through decodeJSON and
// encodeJSON/toJSON, which reproduce encoding/json: field order, omitted empty fields, null for
// absent lists and maps, [] and {} for empty ones.
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/gojson.h"
#include "base/record.h"

namespace quorvel {

// The presence types of the record fields (see base/record.h).
template <class T> using List = base::List<T>;
// Map takes only the value type, so its key type is fixed inside base::Map; OrganizationSummary
// uses it for Languages and DependencyGraph.
template <class V> using Map = base::Map<V>;
using JSONObject = base::JSONObject;

// ---- Records sent by this client ----

struct File {
  // Neither field carries the omit note, so an encoded File always holds both keys, even when
  // Content is empty.
  std::string SourcePath;
  std::string Content;
};

struct SkillExecuteRequest {
  // Input is the only field here without the omit note, so a request with only Input set encodes
  // as an object holding just that key.
  std::string ProjectID;      // omit
  std::string NamespaceID;    // omit
  std::string RepositoryUUID; // omit
  std::string SkillID;        // omit
  std::string Trigger;        // omit
  std::string Model;          // omit
  std::string Input;
  // A free-form JSON object, carried as given and left out when empty.
  JSONObject Context;           // omit
  std::string Agent;            // omit
  std::string AgentProfileSlug; // omit
  std::string SessionID;        // omit
};

// Parameters of Client::Context; never sent as such.
struct ContextRequest {
  std::string ProjectID;
  std::string NamespaceID;
  std::string Query;
  std::string TargetLanguage;
  std::string Task;
  int64_t TopK = 0;
  bool SyncRelevant = false;
  bool Enrich = false;
  std::string AgentProfileSlug;
};

// Options of Client::ExecuteCommand; each is sent only when not empty.
struct CommandExecuteOptions {
  // Because an empty string means the option is not sent, there is no way to send an option whose
  // value is empty.
  std::string RepositoryUUID;
  std::string OrganizationID;
  std::string Model;
  std::string Agent;
  std::string AgentProfileSlug;
  std::string SessionID;
};

// ---- Knowledge upload and indexing ----

struct SyncDocument {
  // No field here is optional, so a missing key reads as an empty string or as false.
  std::string DocumentID;
  std::string Hash;
  std::string Status;
  bool Skipped = false;
};

struct SyncResult {
  // Results is a List, so an answer with null stays distinct from one with an empty array, and
  // each is written back the same way.
  List<SyncDocument> Results;
};

struct DocumentStatus {
  std::string DocumentID;
  std::string ProjectID;
  std::string NamespaceID;
  std::string SourcePath;
  std::string Title;
  std::string Status;
  // Both counts are int64_t, and nothing here checks one against the other.
  int64_t TotalChunks = 0;
  int64_t IndexedChunks = 0;
  // The error text and timestamps stay as strings exactly as received; the encoding leaves them
  // out when they are empty.
  std::string LastError;           // omit
  std::string ProcessingStartedAt; // omit
  std::string ReadyAt;             // omit
  std::string UpdatedAt;           // omit
};

struct IndexingSummary {
  // Each counter is a plain int64_t that reads as 0 when its key is missing.
  int64_t QueuedDocuments = 0;
  int64_t ProcessingDocuments = 0;
  int64_t IndexedDocuments = 0;
  int64_t PartialDocuments = 0;
  int64_t FailedDocuments = 0;
  int64_t PendingDocuments = 0;
  // RecentDocuments reuses DocumentStatus, so this summary and StatusResult::Documents share one
  // element shape.
  List<DocumentStatus> RecentDocuments; // omit
};

struct StatusResult {
  std::string ProjectID;
  std::string NamespaceID;
  // Summary is held by value, not as an optional, so it always appears in encoded output, even
  // when every counter is zero.
  IndexingSummary Summary;
  List<DocumentStatus> Documents;
};

struct UsageResult {
  std::string OrganizationID;
  std::string Plan;
  // All usage figures are 64-bit counts that read as 0 when missing; none is derived from another
  // here.
  int64_t StoredChunks = 0;
  int64_t StoredMemories = 0;
  int64_t SearchRequests24h = 0;
  int64_t IngestionRequests = 0;
  int64_t ApproxTokensStored = 0;
};

// ---- Memories ----

struct Memory {
  std::string ID;
  std::string OrganizationID;
  std::string ProjectID;
  std::string Namespace;
  std::string Type;
  std::string Title;
  std::string Content;
  // The source location is optional, so a missing path or line stays distinct from an empty path
  // or line zero.
  std::optional<std::string> SourcePath;
  std::optional<int64_t> SourceLineStart;
  std::optional<int64_t> SourceLineEnd;
  // An arbitrary JSON object attached to the memory; it has no omit note, so it is always written.
  JSONObject Context;
  std::string CreatedAt;
};

// ---- Context retrieval ----

struct ContextFile {
  std::string Path;
  std::string Content; // omit
  // Score is a double kept as sent; Path and Score are always written.
  double Score = 0;
  int64_t LineStart = 0; // omit
  int64_t LineEnd = 0;   // omit
  std::string Relevance; // omit
};

struct ContextModule {
  std::string Name;
  std::string Path;
  std::string Type;
  std::string Relevance; // omit
};

struct ContextEndpoint {
  std::string Method;
  std::string Path;
  std::string Handler;   // omit
  std::string Relevance; // omit
};

struct ContextArch {
  // Every field is marked omit, so an architecture with nothing set encodes as an empty object.
  std::string Language;         // omit
  List<std::string> Frameworks; // omit
  std::string Architecture;     // omit
};

struct ContextFunction {
  std::string Name;
  std::string FullName;
  std::string FilePath;
  // Unlike in ContextFile, the line range here has no omit note, so zero lines are still written.
  int64_t LineStart = 0;
  int64_t LineEnd = 0;
  std::string Receiver; // omit
  // Both flags read as false when missing and are always written.
  bool IsExported = false;
  bool IsMethod = false;
  List<std::string> ReturnTypes; // omit
  double Score = 0;
};

struct ContextField {
  std::string Name;
  std::string Type;
};

struct ContextType {
  std::string Name;
  std::string FilePath;
  int64_t LineStart = 0;
  int64_t LineEnd = 0;
  // TypeKind is free text from the service; nothing here limits its values.
  std::string TypeKind;
  List<ContextField> Fields; // omit
  List<std::string> Embeds;  // omit
  List<std::string> Methods; // omit
  double Score = 0;
};

struct ContextInterface {
  std::string Name;
  std::string FilePath;
  int64_t LineStart = 0;
  int64_t LineEnd = 0;
  List<std::string> Methods; // omit
  double Score = 0;
};

struct ContextCall {
  std::string CallerName;
  std::string CalleeName;
  std::string CalleeFile; // omit
  // CallType is kept as received text, like TypeKind.
  std::string CallType;
};

struct ContextImplementation {
  std::string InterfaceName;
  std::string ImplementorName;
  std::string ImplementorFile; // omit
};

struct ContextResult {
  std::string Query;
  std::string Task; // omit
  List<ContextFile> Files;
  List<ContextModule> Modules;             // omit
  List<ContextEndpoint> Endpoints;         // omit
  List<Memory> Memories;                   // omit
  // Architecture is optional, so it is left out rather than written as an empty object when the
  // service sends none. Query, Files and Summary are the only fields of this record without the
  // omit note.
  std::optional<ContextArch> Architecture; // omit
  std::string Summary;
  List<ContextFunction> Functions;             // omit
  List<ContextType> Types;                     // omit
  List<ContextInterface> Interfaces;           // omit
  List<ContextCall> Calls;                     // omit
  List<ContextImplementation> Implementations; // omit
  std::string GraphSummary;                    // omit
  std::string MemorySync;                      // omit
  // A free-form JSON object carried beside the MemorySync text.
  JSONObject MemorySyncDetails;                // omit
};

// ---- Code graph and changes ----

struct GraphParam {
  std::string Name;
  std::string Type;
};

struct GraphFunction {
  // GraphFunction is the function shape shared by GraphResult, OrganizationGraph, FunctionMatch,
  // FunctionOccurrence and CrossRepoCaller, so a change here alters all of their encodings.
  std::string ID;
  std::string Name;
  std::string FullName;
  std::string FilePath;
  int64_t LineStart = 0;
  int64_t LineEnd = 0;
  std::string Receiver;          // omit
  // Parameters keeps the name and type pairs in the order received.
  List<GraphParam> Parameters;   // omit
  List<std::string> ReturnTypes; // omit
  bool IsExported = false;
  bool IsMethod = false;
};

struct GraphCall {
  std::string ID;
  std::string CallerName;
  std::string CalleeName;
  std::string CallType;
};

struct GraphInterface {
  std::string ID;
  std::string Name;
  std::string FilePath;
  List<std::string> Methods; // omit
};

struct GraphImplementation {
  std::string ID;
  std::string InterfaceName;
  std::string ImplementorName;
};

struct GraphField {
  std::string Name;
  std::string Type;
};

struct GraphType {
  std::string ID;
  std::string Name;
  std::string FilePath;
  std::string TypeKind;
  List<GraphField> Fields;  // omit
  List<std::string> Embeds; // omit
};

struct GraphTypeRelation {
  std::string SourceType;
  std::string TargetType;
  std::string RelationType;
};

struct GraphSchema {
  std::string ID;
  std::string TableName;
  std::string FilePath; // omit
};

struct GraphResult {
  // None of these lists has the omit note, so each is always written: as null when absent and as
  // [] when empty.
  List<GraphFunction> Functions;
  List<GraphCall> Calls;
  List<GraphInterface> Interfaces;
  List<GraphImplementation> Implementations;
  List<GraphType> Types;
  List<GraphTypeRelation> TypeRelations;
  List<GraphSchema> Schemas;
};

struct ImpactResult {
  std::string TargetFile;
  std::string TargetFunction;        // omit
  List<std::string> DirectCallers;   // omit
  List<std::string> IndirectCallers; // omit
  std::string RiskLevel;
  // Confidence is a double kept as sent; the record does not check its range.
  double Confidence = 0;
};

struct ChangeRecord {
  std::string ID;
  std::string ChangeType;
  std::string FilePath;
  List<std::string> OldFunctions;      // omit
  List<std::string> NewFunctions;      // omit
  List<std::string> AffectedFunctions; // omit
  std::string Summary;
  std::string CreatedAt;
};

struct ChangeSummary {
  std::string ChangeID;
  std::string Summary;
  std::string RiskLevel;
  std::string Timestamp;
};

// ---- Organization-wide ----

struct ProjectSummary {
  std::string ProjectID;
  std::string Namespace;
  std::string Language;
  std::string Status;
};

struct OrganizationGraph {
  List<ProjectSummary> Projects;
  List<GraphFunction> Functions;
  List<GraphCall> Calls;
  List<GraphInterface> Interfaces;
  List<GraphType> Types;
  List<GraphSchema> Schemas;
  // ModuleCount is a separate count sent beside the lists, not computed from them.
  int64_t ModuleCount = 0;
};

struct OrganizationSummary {
  int64_t TotalProjects = 0;
  int64_t TotalFunctions = 0;
  int64_t TotalCalls = 0;
  int64_t TotalInterfaces = 0;
  int64_t TotalTypes = 0;
  int64_t TotalSchemas = 0;
  int64_t TotalEndpoints = 0;
  int64_t ExportedFunctions = 0;
  int64_t CrossRepoDependencies = 0;
  // Both maps keep null apart from {}: Languages holds an integer for each key and DependencyGraph
  // holds a list of strings for each key.
  Map<int64_t> Languages;
  Map<List<std::string>> DependencyGraph;
};

struct EndpointSummary {
  std::string Method;
  std::string Path;
  std::string Handler;
  std::string ProjectID;
  std::string Namespace;
  std::string FilePath;
  int64_t LineStart = 0;
};

struct RepoDependency {
  std::string SourceProject;
  std::string SourceNS;
  std::string TargetProject;
  std::string TargetNS;
  std::string FunctionName;
  // CallCount reads as 0 when missing.
  int64_t CallCount = 0;
  std::string RelationType;
};

struct FunctionMatch {
  // The matched function is nested as a whole GraphFunction object, not flattened into this
  // record.
  GraphFunction Function;
  std::string ProjectID;
  std::string Namespace;
  double Score = 0;
  std::string MatchType;
};

struct FunctionOccurrence {
  GraphFunction Function;
  std::string ProjectID;
};

struct CrossRepoCaller {
  GraphFunction Function;
  std::string SourceProject;
  std::string SourceNS;
  std::string TargetProject;
  std::string TargetNS;
};

struct OrgImpactAnalysis {
  std::string FunctionName;
  // Occurrences, AffectedProjects and CrossRepoCallers are independent lists; nothing ties their
  // lengths together.
  List<FunctionOccurrence> Occurrences;
  List<std::string> AffectedProjects;
  List<CrossRepoCaller> CrossRepoCallers;
  std::string RiskLevel;
  std::string Summary;
};

// ---- Rules, skills, workflows, profiles, commands, metrics ----

struct RulesResponse {
  // The rules arrive as a single Markdown text.
  std::string RulesMarkdown;
};

struct EffectiveRuleLayer {
  // Scope and RulesMarkdown are always written; the identifier fields and UpdatedAt are left out
  // when empty.
  std::string Scope;
  std::string ScopeID;        // omit
  std::string UserID;         // omit
  std::string ProjectUUID;    // omit
  std::string NamespaceUUID;  // omit
  std::string RepositoryUUID; // omit
  std::string RulesMarkdown;
  std::string UpdatedAt; // omit
};

struct EffectiveRulesResponse {
  std::string OrganizationID;
  std::string UserID;              // omit
  std::string ProjectUUID;         // omit
  std::string NamespaceUUID;       // omit
  std::string RepositoryUUID;      // omit
  // OrganizationID and MergedMarkdown carry no omit note and are always written; the rest may be
  // left out.
  List<std::string> Precedence;    // omit
  List<EffectiveRuleLayer> Layers; // omit
  std::string MergedMarkdown;
};

struct Skill {
  std::string ID;
  std::string Key;
  std::string Scope;          // omit
  std::string UserID;         // omit
  std::string ProjectID;      // omit
  std::string NamespaceID;    // omit
  std::string RepositoryUUID; // omit
  std::string Name;
  std::string Trigger;
  std::string Description;
  // Aliases has no omit note, so a skill without aliases encodes them as null or as [] depending
  // on presence.
  List<std::string> Aliases;
};

struct Workflow {
  std::string ID;
  std::string Scope;          // omit
  std::string UserID;         // omit
  std::string ProjectID;      // omit
  std::string NamespaceID;    // omit
  std::string RepositoryUUID; // omit
  std::string Name;
  std::string Trigger;
  std::string Description;
};

struct SkillExecuteResult {
  std::string SkillID;
  std::string SkillKey;
  std::string SkillName;
  std::string RenderedPrompt;
  std::string Model;
  JSONObject Context;
  int64_t TokensUsed = 0;
  // Token counts are int64_t and the percentages are doubles, each kept as reported; none is
  // recomputed from the others here.
  int64_t EstimatedTokensWithoutQuorvel = 0;
  double TokensSavedPercentage = 0;
  int64_t LatencyMS = 0;
  double CompressionPct = 0;
  std::string Intent;
  bool Explicit = false;
};

struct EfficiencyMetricsResult {
  std::string SessionID;
  std::string ProjectID;
  std::string NamespaceID;
  int64_t Interactions = 0;
  std::string Model; // omit
  int64_t TokensUsed = 0;
  int64_t TokensSaved = 0;
  int64_t EstimatedTokensWithoutQuorvel = 0;
  double TokensSavedPercentage = 0;
  int64_t LatencyMS = 0;
  // UpdatedAt and Model are left out when empty; every count is always written.
  std::string UpdatedAt; // omit
};

struct AgentProfile {
  std::string ID;
  std::string Slug;
  std::string Name;
  std::string Description;
  std::string SystemPrompt;
  // AllowedTools has no omit note and keeps null apart from [].
  List<std::string> AllowedTools;
  bool IsDefault = false;
  bool Enabled = false;
};

struct SystemCommand {
  std::string ID;
  std::string Name;
  std::string Trigger;
  std::string Description;
};

// ---- JSON ----
// The field lists of the records above (records.cpp), through which base::record reads and
// writes them; a record of another package may hold these as fields.
base::record::Record describeRecord(const File*);
// These overloads sit in namespace quorvel beside the records, so an unqualified call with a
// record pointer finds them by argument-dependent lookup.
base::record::Record describeRecord(const SkillExecuteRequest*);
base::record::Record describeRecord(const SyncDocument*);
base::record::Record describeRecord(const SyncResult*);
base::record::Record describeRecord(const DocumentStatus*);
base::record::Record describeRecord(const IndexingSummary*);
base::record::Record describeRecord(const StatusResult*);
base::record::Record describeRecord(const UsageResult*);
base::record::Record describeRecord(const Memory*);
base::record::Record describeRecord(const ContextFile*);
base::record::Record describeRecord(const ContextModule*);
base::record::Record describeRecord(const ContextEndpoint*);
base::record::Record describeRecord(const ContextArch*);
base::record::Record describeRecord(const ContextFunction*);
base::record::Record describeRecord(const ContextField*);
base::record::Record describeRecord(const ContextType*);
base::record::Record describeRecord(const ContextInterface*);
base::record::Record describeRecord(const ContextCall*);
base::record::Record describeRecord(const ContextImplementation*);
base::record::Record describeRecord(const ContextResult*);
base::record::Record describeRecord(const GraphParam*);
base::record::Record describeRecord(const GraphFunction*);
base::record::Record describeRecord(const GraphCall*);
base::record::Record describeRecord(const GraphInterface*);
base::record::Record describeRecord(const GraphImplementation*);
base::record::Record describeRecord(const GraphField*);
base::record::Record describeRecord(const GraphType*);
base::record::Record describeRecord(const GraphTypeRelation*);
base::record::Record describeRecord(const GraphSchema*);
base::record::Record describeRecord(const GraphResult*);
base::record::Record describeRecord(const ImpactResult*);
base::record::Record describeRecord(const ChangeRecord*);
base::record::Record describeRecord(const ChangeSummary*);
base::record::Record describeRecord(const ProjectSummary*);
base::record::Record describeRecord(const OrganizationGraph*);
base::record::Record describeRecord(const OrganizationSummary*);
base::record::Record describeRecord(const EndpointSummary*);
base::record::Record describeRecord(const RepoDependency*);
base::record::Record describeRecord(const FunctionMatch*);
base::record::Record describeRecord(const FunctionOccurrence*);
base::record::Record describeRecord(const CrossRepoCaller*);
base::record::Record describeRecord(const OrgImpactAnalysis*);
base::record::Record describeRecord(const RulesResponse*);
base::record::Record describeRecord(const EffectiveRuleLayer*);
base::record::Record describeRecord(const EffectiveRulesResponse*);
base::record::Record describeRecord(const Skill*);
base::record::Record describeRecord(const Workflow*);
base::record::Record describeRecord(const SkillExecuteResult*);
base::record::Record describeRecord(const EfficiencyMetricsResult*);
base::record::Record describeRecord(const AgentProfile*);
base::record::Record describeRecord(const SystemCommand*);

namespace detail {
// Go's name of the anonymous struct an answer that wraps one list is read into:
// "struct { Skills []quorvel.Skill }".
std::string wrapperGoName(std::string_view key, const std::string& listType);
} // namespace detail

// json.Unmarshal: unknown keys are ignored, missing ones keep the zero value, keys also match
// case-insensitively, and a value of the wrong type fails the whole decode.
template <class T> base::Result<T> decodeJSON(std::string_view body) {
  // T must have a describeRecord overload above, because base::record reads and writes T through
  // that field list.
  return base::record::decode<T>(body);
}
template <class T> base::Result<T> fromJSON(const nlohmann::ordered_json& v) {
  // The same decode for a value already parsed into nlohmann's ordered_json, so the text is not
  // parsed a second time.
  return base::record::fromJSON<T>(v);
}

// Decodes an answer that wraps one list in an object, as {"skills": [...]}, and returns the
// list (absent when the key is missing or null).
template <class T>
base::Result<List<T>> decodeWrappedList(std::string_view body, std::string_view key) {
  // A local aggregate with one list field, built for each call because the key is only known at
  // run time.
  struct Wrapper {
    List<T> items;
  };
  // The codec is assembled on each call from a one-field Record: the wrapper's Go-style name and
  // the given key bound to Wrapper::items. The key is copied into a std::string so the Record does
  // not keep the caller's view. Example: key "skills" with T = Skill gives a single field "skills"
  // holding List<Skill>.
  const base::record::RecordCodec codec(
      base::record::Record{detail::wrapperGoName(key, base::record::goTypeName<List<T>>()),
                           {base::record::field(std::string(key), &Wrapper::items)}});
  // w starts with items absent, so a body that lacks the key, or sets it to null, returns an
  // absent list rather than an empty one.
  Wrapper w;
  // Any decode error, such as a value under the key that is not an array, is returned before the
  // list is used.
  TRY(base::record::decodeWith(body, w, codec));
  return std::move(w.items);
}

// The record as encoding/json writes it (toJSON needs nlohmann/json.hpp in the caller).
template <class T> auto toJSON(const T& v) {
  // The return type is whatever base::record::toJSON gives, deduced at the call site.
  return base::record::toJSON(v);
}
template <class T> std::string encodeJSON(const T& v, const base::gojson::Options& opts = {}) {
  // Without opts, a default-constructed Options is used; the text follows the field list of T.
  return base::record::encode(v, opts);
}

} // namespace quorvel
