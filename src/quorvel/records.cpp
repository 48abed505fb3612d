/*
 * Binds each wire record to its JSON keys. Every describeRecord overload is chosen by the type of
 * its unnamed pointer argument and returns the record's qualified name and its fields, each as a
 * key, a member pointer and an optional omitempty flag. A field without omitempty is written every
 * time, even when empty or zero. Keys are spelled here and need not follow member names, so
 * SourceNS goes out as source_namespace. detail::wrapperGoName spells, as text, a one-field struct
 * type that wraps a list under a key.
 */
#include "quorvel/records.h"

#include <cctype>

namespace quorvel {

using base::record::field;
using base::record::omitempty;
using base::record::Record;

// Each record lists its fields in the order they are written; `omitempty` marks the fields
// left out when empty.

Record describeRecord(const File*) {
  // buildKnowledgeSyncPayload writes these two keys by hand in this same order when sortedFileKeys
  // is false, so a change of key name or order here must be made there as well. Neither key is
  // omitempty: a file with empty content still sends content as an empty string.
  return {"quorvel.File",
          {
              field("source_path", &File::SourcePath),
              field("content", &File::Content),
          }};
}

// Input is the only field written when empty. Every other key, the identifiers included, is
// dropped when unset, so a request with only Input set writes just the input key.
Record describeRecord(const SkillExecuteRequest*) {
  return {"quorvel.SkillExecuteRequest",
          {
              field("project_id", &SkillExecuteRequest::ProjectID, omitempty),
              field("namespace_id", &SkillExecuteRequest::NamespaceID, omitempty),
              field("repository_uuid", &SkillExecuteRequest::RepositoryUUID, omitempty),
              field("skill_id", &SkillExecuteRequest::SkillID, omitempty),
              field("trigger", &SkillExecuteRequest::Trigger, omitempty),
              field("model", &SkillExecuteRequest::Model, omitempty),
              field("input", &SkillExecuteRequest::Input),
              field("context", &SkillExecuteRequest::Context, omitempty),
              field("agent", &SkillExecuteRequest::Agent, omitempty),
              field("agent_profile_slug", &SkillExecuteRequest::AgentProfileSlug, omitempty),
              field("session_id", &SkillExecuteRequest::SessionID, omitempty),
          }};
}

// No key is optional, so a skipped document still carries document_id, hash and status even when
// they are empty.
Record describeRecord(const SyncDocument*) {
  return {"quorvel.SyncDocument",
          {
              field("document_id", &SyncDocument::DocumentID),
              field("hash", &SyncDocument::Hash),
              field("status", &SyncDocument::Status),
              field("skipped", &SyncDocument::Skipped),
          }};
}

// The results list is what FileSender looks for in an answer it lets pass: only a JSON object with
// a results list counts as a sync result.
Record describeRecord(const SyncResult*) {
  return {"quorvel.SyncResult",
          {
              field("results", &SyncResult::Results),
          }};
}

// The identity, title, status and both chunk counts are always written. The error and the three
// timestamps are dropped when empty, so a status with none of them set has only the first eight
// keys.
Record describeRecord(const DocumentStatus*) {
  return {"quorvel.DocumentStatus",
          {
              field("document_id", &DocumentStatus::DocumentID),
              field("project_id", &DocumentStatus::ProjectID),
              field("namespace_id", &DocumentStatus::NamespaceID),
              field("source_path", &DocumentStatus::SourcePath),
              field("title", &DocumentStatus::Title),
              field("status", &DocumentStatus::Status),
              field("total_chunks", &DocumentStatus::TotalChunks),
              field("indexed_chunks", &DocumentStatus::IndexedChunks),
              field("last_error", &DocumentStatus::LastError, omitempty),
              field("processing_started_at", &DocumentStatus::ProcessingStartedAt, omitempty),
              field("ready_at", &DocumentStatus::ReadyAt, omitempty),
              field("updated_at", &DocumentStatus::UpdatedAt, omitempty),
          }};
}

// The six document counts are always written, zero included; only the recent_documents list is
// dropped when empty.
Record describeRecord(const IndexingSummary*) {
  return {"quorvel.IndexingSummary",
          {
              field("queued_documents", &IndexingSummary::QueuedDocuments),
              field("processing_documents", &IndexingSummary::ProcessingDocuments),
              field("indexed_documents", &IndexingSummary::IndexedDocuments),
              field("partial_documents", &IndexingSummary::PartialDocuments),
              field("failed_documents", &IndexingSummary::FailedDocuments),
              field("pending_documents", &IndexingSummary::PendingDocuments),
              field("recent_documents", &IndexingSummary::RecentDocuments, omitempty),
          }};
}

// All four keys are written, so the documents key still appears when it holds nothing, unlike
// IndexingSummary's recent_documents.
Record describeRecord(const StatusResult*) {
  return {"quorvel.StatusResult",
          {
              field("project_id", &StatusResult::ProjectID),
              field("namespace_id", &StatusResult::NamespaceID),
              field("summary", &StatusResult::Summary),
              field("documents", &StatusResult::Documents),
          }};
}

// No field is omitempty, so each of the seven keys is written even when its value is zero or
// empty.
Record describeRecord(const UsageResult*) {
  return {"quorvel.UsageResult",
          {
              field("organization_id", &UsageResult::OrganizationID),
              field("plan", &UsageResult::Plan),
              field("stored_chunks", &UsageResult::StoredChunks),
              field("stored_memories", &UsageResult::StoredMemories),
              field("search_requests_24h", &UsageResult::SearchRequests24h),
              field("ingestion_requests", &UsageResult::IngestionRequests),
              field("approx_tokens_stored", &UsageResult::ApproxTokensStored),
          }};
}

// All twelve keys are always written, the source line range included. Namespace goes out under
// namespace, not namespace_id as in the request records.
Record describeRecord(const Memory*) {
  return {"quorvel.Memory",
          {
              field("id", &Memory::ID),
              field("organization_id", &Memory::OrganizationID),
              field("project_id", &Memory::ProjectID),
              field("namespace", &Memory::Namespace),
              field("type", &Memory::Type),
              field("title", &Memory::Title),
              field("content", &Memory::Content),
              field("source_path", &Memory::SourcePath),
              field("source_line_start", &Memory::SourceLineStart),
              field("source_line_end", &Memory::SourceLineEnd),
              field("context", &Memory::Context),
              field("created_at", &Memory::CreatedAt),
          }};
}

// Path and score are always written. Content, the line range and relevance are dropped when empty,
// so a bare hit carries only path and score.
Record describeRecord(const ContextFile*) {
  return {"quorvel.ContextFile",
          {
              field("path", &ContextFile::Path),
              field("content", &ContextFile::Content, omitempty),
              field("score", &ContextFile::Score),
              field("line_start", &ContextFile::LineStart, omitempty),
              field("line_end", &ContextFile::LineEnd, omitempty),
              field("relevance", &ContextFile::Relevance, omitempty),
          }};
}

// Name, path and type are always written; relevance appears only when it is not empty.
Record describeRecord(const ContextModule*) {
  return {"quorvel.ContextModule",
          {
              field("name", &ContextModule::Name),
              field("path", &ContextModule::Path),
              field("type", &ContextModule::Type),
              field("relevance", &ContextModule::Relevance, omitempty),
          }};
}

// Method and path are always written; handler and relevance are dropped when empty, the same
// pattern as ContextModule.
Record describeRecord(const ContextEndpoint*) {
  return {"quorvel.ContextEndpoint",
          {
              field("method", &ContextEndpoint::Method),
              field("path", &ContextEndpoint::Path),
              field("handler", &ContextEndpoint::Handler, omitempty),
              field("relevance", &ContextEndpoint::Relevance, omitempty),
          }};
}

// Every field is omitempty, so an architecture with nothing set writes no members at all.
Record describeRecord(const ContextArch*) {
  return {"quorvel.ContextArch",
          {
              field("language", &ContextArch::Language, omitempty),
              field("frameworks", &ContextArch::Frameworks, omitempty),
              field("architecture", &ContextArch::Architecture, omitempty),
          }};
}

// Receiver and return_types are the only optional keys. is_exported, is_method and score are
// always written, so false and zero still appear.
Record describeRecord(const ContextFunction*) {
  return {"quorvel.ContextFunction",
          {
              field("name", &ContextFunction::Name),
              field("full_name", &ContextFunction::FullName),
              field("file_path", &ContextFunction::FilePath),
              field("line_start", &ContextFunction::LineStart),
              field("line_end", &ContextFunction::LineEnd),
              field("receiver", &ContextFunction::Receiver, omitempty),
              field("is_exported", &ContextFunction::IsExported),
              field("is_method", &ContextFunction::IsMethod),
              field("return_types", &ContextFunction::ReturnTypes, omitempty),
              field("score", &ContextFunction::Score),
          }};
}

// Has the same two keys as GraphField and GraphParam, but each is a separate record, so a change
// to one leaves the others as they are.
Record describeRecord(const ContextField*) {
  return {"quorvel.ContextField",
          {
              field("name", &ContextField::Name),
              field("type", &ContextField::Type),
          }};
}

// The three lists, fields, embeds and methods, are dropped when empty. The location, type_kind and
// score are always written.
Record describeRecord(const ContextType*) {
  return {"quorvel.ContextType",
          {
              field("name", &ContextType::Name),
              field("file_path", &ContextType::FilePath),
              field("line_start", &ContextType::LineStart),
              field("line_end", &ContextType::LineEnd),
              field("type_kind", &ContextType::TypeKind),
              field("fields", &ContextType::Fields, omitempty),
              field("embeds", &ContextType::Embeds, omitempty),
              field("methods", &ContextType::Methods, omitempty),
              field("score", &ContextType::Score),
          }};
}

// Like ContextType without type_kind, fields or embeds; methods is the only key left out when
// empty.
Record describeRecord(const ContextInterface*) {
  return {"quorvel.ContextInterface",
          {
              field("name", &ContextInterface::Name),
              field("file_path", &ContextInterface::FilePath),
              field("line_start", &ContextInterface::LineStart),
              field("line_end", &ContextInterface::LineEnd),
              field("methods", &ContextInterface::Methods, omitempty),
              field("score", &ContextInterface::Score),
          }};
}

// callee_file is the only optional key; caller_name, callee_name and call_type are written even
// when empty.
Record describeRecord(const ContextCall*) {
  return {"quorvel.ContextCall",
          {
              field("caller_name", &ContextCall::CallerName),
              field("callee_name", &ContextCall::CalleeName),
              field("callee_file", &ContextCall::CalleeFile, omitempty),
              field("call_type", &ContextCall::CallType),
          }};
}

// implementor_file is dropped when empty, the same way ContextCall drops callee_file; both names
// are always written.
Record describeRecord(const ContextImplementation*) {
  return {"quorvel.ContextImplementation",
          {
              field("interface_name", &ContextImplementation::InterfaceName),
              field("implementor_name", &ContextImplementation::ImplementorName),
              field("implementor_file", &ContextImplementation::ImplementorFile, omitempty),
          }};
}

// Only query, files and summary are always written. The other thirteen keys, from task to
// memory_sync_details, are dropped when empty, so a result with only those three set writes three
// keys.
Record describeRecord(const ContextResult*) {
  return {"quorvel.ContextResult",
          {
              field("query", &ContextResult::Query),
              field("task", &ContextResult::Task, omitempty),
              field("files", &ContextResult::Files),
              field("modules", &ContextResult::Modules, omitempty),
              field("endpoints", &ContextResult::Endpoints, omitempty),
              field("memories", &ContextResult::Memories, omitempty),
              field("architecture", &ContextResult::Architecture, omitempty),
              field("summary", &ContextResult::Summary),
              field("functions", &ContextResult::Functions, omitempty),
              field("types", &ContextResult::Types, omitempty),
              field("interfaces", &ContextResult::Interfaces, omitempty),
              field("calls", &ContextResult::Calls, omitempty),
              field("implementations", &ContextResult::Implementations, omitempty),
              field("graph_summary", &ContextResult::GraphSummary, omitempty),
              field("memory_sync", &ContextResult::MemorySync, omitempty),
              field("memory_sync_details", &ContextResult::MemorySyncDetails, omitempty),
          }};
}

// Both keys are always written, so a parameter with an empty type still sends the type key.
Record describeRecord(const GraphParam*) {
  return {"quorvel.GraphParam",
          {
              field("name", &GraphParam::Name),
              field("type", &GraphParam::Type),
          }};
}

// Differs from ContextFunction: it has an id and a parameters list but no score. Here the two
// booleans come after return_types, while ContextFunction writes them before, so the two key
// orders are not interchangeable.
Record describeRecord(const GraphFunction*) {
  return {"quorvel.GraphFunction",
          {
              field("id", &GraphFunction::ID),
              field("name", &GraphFunction::Name),
              field("full_name", &GraphFunction::FullName),
              field("file_path", &GraphFunction::FilePath),
              field("line_start", &GraphFunction::LineStart),
              field("line_end", &GraphFunction::LineEnd),
              field("receiver", &GraphFunction::Receiver, omitempty),
              field("parameters", &GraphFunction::Parameters, omitempty),
              field("return_types", &GraphFunction::ReturnTypes, omitempty),
              field("is_exported", &GraphFunction::IsExported),
              field("is_method", &GraphFunction::IsMethod),
          }};
}

// Every key is written; unlike ContextCall, it carries an id and has no callee_file.
Record describeRecord(const GraphCall*) {
  return {"quorvel.GraphCall",
          {
              field("id", &GraphCall::ID),
              field("caller_name", &GraphCall::CallerName),
              field("callee_name", &GraphCall::CalleeName),
              field("call_type", &GraphCall::CallType),
          }};
}

// methods is the only key dropped when empty; there is no line range or score, unlike
// ContextInterface.
Record describeRecord(const GraphInterface*) {
  return {"quorvel.GraphInterface",
          {
              field("id", &GraphInterface::ID),
              field("name", &GraphInterface::Name),
              field("file_path", &GraphInterface::FilePath),
              field("methods", &GraphInterface::Methods, omitempty),
          }};
}

// All three keys are always written, and there is no implementor_file as ContextImplementation
// has.
Record describeRecord(const GraphImplementation*) {
  return {"quorvel.GraphImplementation",
          {
              field("id", &GraphImplementation::ID),
              field("interface_name", &GraphImplementation::InterfaceName),
              field("implementor_name", &GraphImplementation::ImplementorName),
          }};
}

// Same keys and order as ContextField; both are always written.
Record describeRecord(const GraphField*) {
  return {"quorvel.GraphField",
          {
              field("name", &GraphField::Name),
              field("type", &GraphField::Type),
          }};
}

// fields and embeds are dropped when empty; id, name, file_path and type_kind are always written.
// Unlike ContextType, it has no line range, methods list or score.
Record describeRecord(const GraphType*) {
  return {"quorvel.GraphType",
          {
              field("id", &GraphType::ID),
              field("name", &GraphType::Name),
              field("file_path", &GraphType::FilePath),
              field("type_kind", &GraphType::TypeKind),
              field("fields", &GraphType::Fields, omitempty),
              field("embeds", &GraphType::Embeds, omitempty),
          }};
}

// Unlike GraphCall and GraphImplementation, it has no id; all three keys are always written.
Record describeRecord(const GraphTypeRelation*) {
  return {"quorvel.GraphTypeRelation",
          {
              field("source_type", &GraphTypeRelation::SourceType),
              field("target_type", &GraphTypeRelation::TargetType),
              field("relation_type", &GraphTypeRelation::RelationType),
          }};
}

// file_path is the only optional key; id and table_name are always written.
Record describeRecord(const GraphSchema*) {
  return {"quorvel.GraphSchema",
          {
              field("id", &GraphSchema::ID),
              field("table_name", &GraphSchema::TableName),
              field("file_path", &GraphSchema::FilePath, omitempty),
          }};
}

// None of the seven fields is omitempty, so each key appears even when its list is empty.
Record describeRecord(const GraphResult*) {
  return {"quorvel.GraphResult",
          {
              field("functions", &GraphResult::Functions),
              field("calls", &GraphResult::Calls),
              field("interfaces", &GraphResult::Interfaces),
              field("implementations", &GraphResult::Implementations),
              field("types", &GraphResult::Types),
              field("type_relations", &GraphResult::TypeRelations),
              field("schemas", &GraphResult::Schemas),
          }};
}

// target_file, risk_level and confidence are always written; target_function and both caller lists
// are dropped when empty.
Record describeRecord(const ImpactResult*) {
  return {"quorvel.ImpactResult",
          {
              field("target_file", &ImpactResult::TargetFile),
              field("target_function", &ImpactResult::TargetFunction, omitempty),
              field("direct_callers", &ImpactResult::DirectCallers, omitempty),
              field("indirect_callers", &ImpactResult::IndirectCallers, omitempty),
              field("risk_level", &ImpactResult::RiskLevel),
              field("confidence", &ImpactResult::Confidence),
          }};
}

// The three function lists are dropped when empty; id, change_type, file_path, summary and
// created_at are always written, with created_at last.
Record describeRecord(const ChangeRecord*) {
  return {"quorvel.ChangeRecord",
          {
              field("id", &ChangeRecord::ID),
              field("change_type", &ChangeRecord::ChangeType),
              field("file_path", &ChangeRecord::FilePath),
              field("old_functions", &ChangeRecord::OldFunctions, omitempty),
              field("new_functions", &ChangeRecord::NewFunctions, omitempty),
              field("affected_functions", &ChangeRecord::AffectedFunctions, omitempty),
              field("summary", &ChangeRecord::Summary),
              field("created_at", &ChangeRecord::CreatedAt),
          }};
}

// All four keys are always written; the identifier goes out as change_id, not id as in
// ChangeRecord.
Record describeRecord(const ChangeSummary*) {
  return {"quorvel.ChangeSummary",
          {
              field("change_id", &ChangeSummary::ChangeID),
              field("summary", &ChangeSummary::Summary),
              field("risk_level", &ChangeSummary::RiskLevel),
              field("timestamp", &ChangeSummary::Timestamp),
          }};
}

// All four keys are always written; Namespace goes out as namespace, not namespace_id.
Record describeRecord(const ProjectSummary*) {
  return {"quorvel.ProjectSummary",
          {
              field("project_id", &ProjectSummary::ProjectID),
              field("namespace", &ProjectSummary::Namespace),
              field("language", &ProjectSummary::Language),
              field("status", &ProjectSummary::Status),
          }};
}

// No key is omitempty, so all seven keys are written even when empty or zero.
Record describeRecord(const OrganizationGraph*) {
  return {"quorvel.OrganizationGraph",
          {
              field("projects", &OrganizationGraph::Projects),
              field("functions", &OrganizationGraph::Functions),
              field("calls", &OrganizationGraph::Calls),
              field("interfaces", &OrganizationGraph::Interfaces),
              field("types", &OrganizationGraph::Types),
              field("schemas", &OrganizationGraph::Schemas),
              field("module_count", &OrganizationGraph::ModuleCount),
          }};
}

// Eleven keys, none optional, so every total, languages and dependency_graph appear even when zero
// or empty.
Record describeRecord(const OrganizationSummary*) {
  return {"quorvel.OrganizationSummary",
          {
              field("total_projects", &OrganizationSummary::TotalProjects),
              field("total_functions", &OrganizationSummary::TotalFunctions),
              field("total_calls", &OrganizationSummary::TotalCalls),
              field("total_interfaces", &OrganizationSummary::TotalInterfaces),
              field("total_types", &OrganizationSummary::TotalTypes),
              field("total_schemas", &OrganizationSummary::TotalSchemas),
              field("total_endpoints", &OrganizationSummary::TotalEndpoints),
              field("exported_functions", &OrganizationSummary::ExportedFunctions),
              field("cross_repo_dependencies", &OrganizationSummary::CrossRepoDependencies),
              field("languages", &OrganizationSummary::Languages),
              field("dependency_graph", &OrganizationSummary::DependencyGraph),
          }};
}

// Every key is written. Unlike ContextEndpoint, handler is not optional here, and the record adds
// project, namespace and location keys.
Record describeRecord(const EndpointSummary*) {
  return {"quorvel.EndpointSummary",
          {
              field("method", &EndpointSummary::Method),
              field("path", &EndpointSummary::Path),
              field("handler", &EndpointSummary::Handler),
              field("project_id", &EndpointSummary::ProjectID),
              field("namespace", &EndpointSummary::Namespace),
              field("file_path", &EndpointSummary::FilePath),
              field("line_start", &EndpointSummary::LineStart),
          }};
}

// The keys are spelled in full where the member names are short (SourceNS, TargetNS); none of the
// seven keys is optional.
Record describeRecord(const RepoDependency*) {
  return {"quorvel.RepoDependency",
          {
              field("source_project", &RepoDependency::SourceProject),
              field("source_namespace", &RepoDependency::SourceNS),
              field("target_project", &RepoDependency::TargetProject),
              field("target_namespace", &RepoDependency::TargetNS),
              field("function_name", &RepoDependency::FunctionName),
              field("call_count", &RepoDependency::CallCount),
              field("relation_type", &RepoDependency::RelationType),
          }};
}

// All five keys are always written, score and match_type included.
Record describeRecord(const FunctionMatch*) {
  return {"quorvel.FunctionMatch",
          {
              field("function", &FunctionMatch::Function),
              field("project_id", &FunctionMatch::ProjectID),
              field("namespace", &FunctionMatch::Namespace),
              field("score", &FunctionMatch::Score),
              field("match_type", &FunctionMatch::MatchType),
          }};
}

// Two keys, both always written: FunctionMatch without namespace, score or match_type.
Record describeRecord(const FunctionOccurrence*) {
  return {"quorvel.FunctionOccurrence",
          {
              field("function", &FunctionOccurrence::Function),
              field("project_id", &FunctionOccurrence::ProjectID),
          }};
}

// Uses RepoDependency's source_namespace and target_namespace spelling for SourceNS and TargetNS;
// all five keys are always written.
Record describeRecord(const CrossRepoCaller*) {
  return {"quorvel.CrossRepoCaller",
          {
              field("function", &CrossRepoCaller::Function),
              field("source_project", &CrossRepoCaller::SourceProject),
              field("source_namespace", &CrossRepoCaller::SourceNS),
              field("target_project", &CrossRepoCaller::TargetProject),
              field("target_namespace", &CrossRepoCaller::TargetNS),
          }};
}

// No key is optional, so occurrences, affected_projects and cross_repo_callers still appear when
// empty.
Record describeRecord(const OrgImpactAnalysis*) {
  return {"quorvel.OrgImpactAnalysis",
          {
              field("function_name", &OrgImpactAnalysis::FunctionName),
              field("occurrences", &OrgImpactAnalysis::Occurrences),
              field("affected_projects", &OrgImpactAnalysis::AffectedProjects),
              field("cross_repo_callers", &OrgImpactAnalysis::CrossRepoCallers),
              field("risk_level", &OrgImpactAnalysis::RiskLevel),
              field("summary", &OrgImpactAnalysis::Summary),
          }};
}

// One key, always written, even when empty.
Record describeRecord(const RulesResponse*) {
  return {"quorvel.RulesResponse",
          {
              field("rules_markdown", &RulesResponse::RulesMarkdown),
          }};
}

// scope and rules_markdown are always written. The six other keys are dropped when empty, so a
// layer with only a scope and markdown writes two keys.
Record describeRecord(const EffectiveRuleLayer*) {
  return {"quorvel.EffectiveRuleLayer",
          {
              field("scope", &EffectiveRuleLayer::Scope),
              field("scope_id", &EffectiveRuleLayer::ScopeID, omitempty),
              field("user_id", &EffectiveRuleLayer::UserID, omitempty),
              field("project_uuid", &EffectiveRuleLayer::ProjectUUID, omitempty),
              field("namespace_uuid", &EffectiveRuleLayer::NamespaceUUID, omitempty),
              field("repository_uuid", &EffectiveRuleLayer::RepositoryUUID, omitempty),
              field("rules_markdown", &EffectiveRuleLayer::RulesMarkdown),
              field("updated_at", &EffectiveRuleLayer::UpdatedAt, omitempty),
          }};
}

// organization_id and merged_markdown are the only keys always written; the four identifiers,
// precedence and layers are dropped when empty.
Record describeRecord(const EffectiveRulesResponse*) {
  return {"quorvel.EffectiveRulesResponse",
          {
              field("organization_id", &EffectiveRulesResponse::OrganizationID),
              field("user_id", &EffectiveRulesResponse::UserID, omitempty),
              field("project_uuid", &EffectiveRulesResponse::ProjectUUID, omitempty),
              field("namespace_uuid", &EffectiveRulesResponse::NamespaceUUID, omitempty),
              field("repository_uuid", &EffectiveRulesResponse::RepositoryUUID, omitempty),
              field("precedence", &EffectiveRulesResponse::Precedence, omitempty),
              field("layers", &EffectiveRulesResponse::Layers, omitempty),
              field("merged_markdown", &EffectiveRulesResponse::MergedMarkdown),
          }};
}

// id, key, name, trigger, description and aliases are always written, aliases even when empty;
// scope and the four identifiers after it are dropped when empty.
Record describeRecord(const Skill*) {
  return {"quorvel.Skill",
          {
              field("id", &Skill::ID),
              field("key", &Skill::Key),
              field("scope", &Skill::Scope, omitempty),
              field("user_id", &Skill::UserID, omitempty),
              field("project_id", &Skill::ProjectID, omitempty),
              field("namespace_id", &Skill::NamespaceID, omitempty),
              field("repository_uuid", &Skill::RepositoryUUID, omitempty),
              field("name", &Skill::Name),
              field("trigger", &Skill::Trigger),
              field("description", &Skill::Description),
              field("aliases", &Skill::Aliases),
          }};
}

// Same keys as Skill without key and aliases, in the same order and with the same optional ones.
Record describeRecord(const Workflow*) {
  return {"quorvel.Workflow",
          {
              field("id", &Workflow::ID),
              field("scope", &Workflow::Scope, omitempty),
              field("user_id", &Workflow::UserID, omitempty),
              field("project_id", &Workflow::ProjectID, omitempty),
              field("namespace_id", &Workflow::NamespaceID, omitempty),
              field("repository_uuid", &Workflow::RepositoryUUID, omitempty),
              field("name", &Workflow::Name),
              field("trigger", &Workflow::Trigger),
              field("description", &Workflow::Description),
          }};
}

// No field is omitempty: all thirteen keys are written, the token counts and percentages included,
// even when zero or empty.
Record describeRecord(const SkillExecuteResult*) {
  return {"quorvel.SkillExecuteResult",
          {
              field("skill_id", &SkillExecuteResult::SkillID),
              field("skill_key", &SkillExecuteResult::SkillKey),
              field("skill_name", &SkillExecuteResult::SkillName),
              field("rendered_prompt", &SkillExecuteResult::RenderedPrompt),
              field("model", &SkillExecuteResult::Model),
              field("context", &SkillExecuteResult::Context),
              field("tokens_used", &SkillExecuteResult::TokensUsed),
              field("estimated_tokens_without_quorvel",
                    &SkillExecuteResult::EstimatedTokensWithoutQuorvel),
              field("tokens_saved_percentage", &SkillExecuteResult::TokensSavedPercentage),
              field("latency_ms", &SkillExecuteResult::LatencyMS),
              field("compression_pct", &SkillExecuteResult::CompressionPct),
              field("intent", &SkillExecuteResult::Intent),
              field("explicit", &SkillExecuteResult::Explicit),
          }};
}

// Only model and updated_at are dropped when empty; the counters, percentages and latency are
// always written.
Record describeRecord(const EfficiencyMetricsResult*) {
  return {"quorvel.EfficiencyMetricsResult",
          {
              field("session_id", &EfficiencyMetricsResult::SessionID),
              field("project_id", &EfficiencyMetricsResult::ProjectID),
              field("namespace_id", &EfficiencyMetricsResult::NamespaceID),
              field("interactions", &EfficiencyMetricsResult::Interactions),
              field("model", &EfficiencyMetricsResult::Model, omitempty),
              field("tokens_used", &EfficiencyMetricsResult::TokensUsed),
              field("tokens_saved", &EfficiencyMetricsResult::TokensSaved),
              field("estimated_tokens_without_quorvel",
                    &EfficiencyMetricsResult::EstimatedTokensWithoutQuorvel),
              field("tokens_saved_percentage", &EfficiencyMetricsResult::TokensSavedPercentage),
              field("latency_ms", &EfficiencyMetricsResult::LatencyMS),
              field("updated_at", &EfficiencyMetricsResult::UpdatedAt, omitempty),
          }};
}

// All eight keys are always written, allowed_tools, is_default and enabled included.
Record describeRecord(const AgentProfile*) {
  return {"quorvel.AgentProfile",
          {
              field("id", &AgentProfile::ID),
              field("slug", &AgentProfile::Slug),
              field("name", &AgentProfile::Name),
              field("description", &AgentProfile::Description),
              field("system_prompt", &AgentProfile::SystemPrompt),
              field("allowed_tools", &AgentProfile::AllowedTools),
              field("is_default", &AgentProfile::IsDefault),
              field("enabled", &AgentProfile::Enabled),
          }};
}

// All four keys are always written; it shares id, name, trigger and description with Skill but has
// no key, scope or aliases.
Record describeRecord(const SystemCommand*) {
  return {"quorvel.SystemCommand",
          {
              field("id", &SystemCommand::ID),
              field("name", &SystemCommand::Name),
              field("trigger", &SystemCommand::Trigger),
              field("description", &SystemCommand::Description),
          }};
}

namespace detail {

// Upper-cases the key's first byte and places it before listType inside a struct type written as
// text. For example, key "results" with listType "[]T" gives "struct { Results []T }"; an empty
// key stays empty, giving "struct {  []T }".
std::string wrapperGoName(std::string_view key, const std::string& listType) {
  std::string field(key);
  // The empty check stops a write to a first byte that does not exist. The cast to unsigned char
  // keeps toupper defined for bytes above 127.
  if (!field.empty())
    field[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(field[0])));
  return "struct { " + field + " " + listType + " }";
}

} // namespace detail
} // namespace quorvel
