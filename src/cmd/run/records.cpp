/*
 * Gives each wire record of the run client a description: a type name and its JSON keys in field
 * order, each bound to a member pointer, some marked omitempty. Named records use a dotted `cmd.`
 * name, and anonymous bodies spell out a Go struct with its json tags. Each overload takes a
 * null-able pointer used only to pick the overload by type, so callers never need an instance. A
 * new member reaches the wire only once it is listed here.
 */
#include "cmd/run/records.h"

namespace cmd {

using base::record::field;
using base::record::goType;
using base::record::omitempty;
using base::record::Record;

// Neither key is marked omitempty, so both appear in every turn's description.
Record describeRecord(const ChatTurn*) {
  return {"cmd.ChatTurn", {field("role", &ChatTurn::Role), field("content", &ChatTurn::Content)}};
}

Record describeRecord(const SkillExecuteRequest*) {
  using R = SkillExecuteRequest;
  // Every key but input is marked omitempty; input alone is listed unmarked.
  return {"cmd.SkillExecuteRequest",
          {field("project_id", &R::ProjectID, omitempty),
           field("namespace_id", &R::NamespaceID, omitempty),
           field("repository_uuid", &R::RepositoryUUID, omitempty),
           field("skill_id", &R::SkillID, omitempty), field("trigger", &R::Trigger, omitempty),
           field("model", &R::Model, omitempty), field("agent", &R::Agent, omitempty),
           field("agent_profile_slug", &R::AgentProfileSlug, omitempty),
           field("session_id", &R::SessionID, omitempty),
           field("previous_response_id", &R::PreviousResponseID, omitempty),
           field("context", &R::Context, omitempty), field("input", &R::Input)}};
}

// Type, command and description are unmarked; only the two suggested texts are marked omitempty.
Record describeRecord(const Action*) {
  return {"cmd.Action",
          {field("type", &Action::Type), field("command", &Action::Command),
           field("description", &Action::Description),
           field("suggested_title", &Action::SuggestedTitle, omitempty),
           field("suggested_description", &Action::SuggestedDescription, omitempty)}};
}

// Content is the only marked key, which suits a "delete" edit that has no content.
Record describeRecord(const CodeEdit*) {
  return {"cmd.CodeEdit",
          {field("path", &CodeEdit::Path), field("action", &CodeEdit::Action),
           field("content", &CodeEdit::Content, omitempty)}};
}

Record describeRecord(const runtimeState*) {
  using R = runtimeState;
  // All seven keys are marked omitempty, the numeric and boolean ones included.
  return {"cmd.runtimeState",
          {field("phase", &R::Phase, omitempty), field("step", &R::Step, omitempty),
           field("budget", &R::Budget, omitempty), field("has_actions", &R::HasActions, omitempty),
           field("has_code_edits", &R::HasCodeEdits, omitempty),
           field("next_phase", &R::NextPhase, omitempty), field("plan", &R::Plan, omitempty)}};
}

// The runtime state is an optional and marked omitempty, while the token counts and percentage are
// unmarked.
Record describeRecord(const RunResponse*) {
  using R = RunResponse;
  return {"cmd.RunResponse",
          {field("generated_text", &R::GeneratedText), field("rendered_prompt", &R::RenderedPrompt),
           field("model", &R::Model), field("response_id", &R::ResponseID, omitempty),
           field("intent", &R::Intent), field("proposed_actions", &R::ProposedActions, omitempty),
           field("code_edits", &R::CodeEdits, omitempty),
           field("runtime_state", &R::RuntimeState, omitempty),
           field("tokens_used", &R::TokensUsed),
           field("estimated_tokens_without_quorvel", &R::EstimatedTokensWithoutQuorvel),
           field("tokens_saved_percentage", &R::TokensSavedPercentage),
           field("latency_ms", &R::LatencyMS, goType("int64"))}};
}

// Described as an anonymous struct. Its Go field names (Error, RequestID, Reason, Code, Retryable)
// and json tags must stay in step with the key list below, in the same order.
Record describeRecord(const runErrorBody*) {
  using R = runErrorBody;
  // The backslashes give escaped quotes inside the tag quotes, so the text holds tags written as
  // "json:\"error\"".
  return {"struct { Error string \"json:\\\"error\\\"\"; RequestID string "
          "\"json:\\\"request_id\\\"\"; Reason string \"json:\\\"reason\\\"\"; Code string "
          "\"json:\\\"code\\\"\"; Retryable bool \"json:\\\"retryable\\\"\" }",
          {field("error", &R::error), field("request_id", &R::request_id),
           field("reason", &R::reason), field("code", &R::code),
           field("retryable", &R::retryable)}};
}

// Another anonymous struct; the three tags in the name string match the three keys below, in
// order.
Record describeRecord(const messageErrorBody*) {
  using R = messageErrorBody;
  return {"struct { Error string \"json:\\\"error\\\"\"; Message string "
          "\"json:\\\"message\\\"\"; PublicMessage string \"json:\\\"public_message\\\"\" }",
          {field("error", &R::error), field("message", &R::message),
           field("public_message", &R::public_message)}};
}

Record describeRecord(const persistedConversation*) {
  using R = persistedConversation;
  // Conversation is unmarked; the two identifiers are marked omitempty.
  return {"cmd.persistedConversation",
          {field("conversation", &R::Conversation),
           field("last_openai_response_id", &R::LastOpenAIResponseID, omitempty),
           field("metrics_session_id", &R::MetricsSessionID, omitempty)}};
}

Record describeRecord(const Skill*) {
  // No key is marked, so every member of a skill is described.
  return {"cmd.Skill",
          {field("id", &Skill::ID), field("key", &Skill::Key), field("name", &Skill::Name),
           field("trigger", &Skill::Trigger), field("description", &Skill::Description)}};
}

Record describeRecord(const Workflow*) {
  using R = Workflow;
  // As with Skill, all four keys are unmarked.
  return {"cmd.Workflow",
          {field("id", &R::ID), field("name", &R::Name), field("trigger", &R::Trigger),
           field("description", &R::Description)}};
}

Record describeRecord(const UsageSummary*) {
  using R = UsageSummary;
  // Plan and the two JSON objects are unmarked.
  return {"cmd.UsageSummary",
          {field("organization_id", &R::OrganizationID), field("plan", &R::Plan),
           field("scu", &R::SCU), field("summary", &R::Summary)}};
}

Record describeRecord(const EfficiencyMetricsSummary*) {
  using R = EfficiencyMetricsSummary;
  // As in RunResponse, only latency_ms carries goType("int64") among the int64_t members.
  return {"cmd.EfficiencyMetricsSummary",
          {field("session_id", &R::SessionID), field("project_id", &R::ProjectID),
           field("namespace_id", &R::NamespaceID), field("interactions", &R::Interactions),
           field("model", &R::Model), field("tokens_used", &R::TokensUsed),
           field("tokens_saved", &R::TokensSaved),
           field("estimated_tokens_without_quorvel", &R::EstimatedTokensWithoutQuorvel),
           field("tokens_saved_percentage", &R::TokensSavedPercentage),
           field("latency_ms", &R::LatencyMS, goType("int64")),
           field("updated_at", &R::UpdatedAt)}};
}

Record describeRecord(const Memory*) {
  using R = Memory;
  // The optional created_at is listed without omitempty.
  return {"cmd.Memory",
          {field("id", &R::ID), field("type", &R::Type), field("title", &R::Title),
           field("content", &R::Content), field("created_at", &R::CreatedAt)}};
}

Record describeRecord(const SkillImportRequest*) {
  using R = SkillImportRequest;
  // Content is the only unmarked key; the optional enabled flag and the config object are marked
  // omitempty.
  return {"cmd.SkillImportRequest",
          {field("content", &R::Content), field("source_path", &R::SourcePath, omitempty),
           field("source_url", &R::SourceURL, omitempty),
           field("source_commit", &R::SourceCommit, omitempty),
           field("scope", &R::Scope, omitempty), field("project_id", &R::ProjectID, omitempty),
           field("namespace_id", &R::NamespaceID, omitempty),
           field("repository_uuid", &R::RepositoryUUID, omitempty),
           field("team_id", &R::TeamID, omitempty), field("user_id", &R::UserID, omitempty),
           field("trigger", &R::Trigger, omitempty), field("name", &R::Name, omitempty),
           field("enabled", &R::Enabled, omitempty), field("config", &R::Config, omitempty)}};
}

Record describeRecord(const SyncFile*) {
  // Title is marked omitempty; path and content are unmarked.
  return {"cmd.SyncFile",
          {field("source_path", &SyncFile::SourcePath), field("title", &SyncFile::Title, omitempty),
           field("content", &SyncFile::Content)}};
}

Record describeRecord(const actionExecutionResult*) {
  using R = actionExecutionResult;
  // Exit_code is the only unmarked key, so a zero exit code is listed like any other value.
  return {"cmd.actionExecutionResult",
          {field("output", &R::Output, omitempty),
           field("context_output", &R::ContextOutput, omitempty),
           field("error", &R::Error, omitempty), field("exit_code", &R::ExitCode),
           field("timed_out", &R::TimedOut, omitempty)}};
}

Record describeRecord(const scmExecuteRequest*) {
  using R = scmExecuteRequest;
  // Request bodies of the endpoints; none of these three keys is marked.
  return {"cmd.scmExecuteRequest",
          {field("project_id", &R::ProjectID), field("repository_uuid", &R::RepositoryUUID),
           field("command", &R::Command)}};
}

Record describeRecord(const knowledgeSearchRequest*) {
  using R = knowledgeSearchRequest;
  // Target_language is the only marked key of the search request; top_k is unmarked.
  return {"cmd.knowledgeSearchRequest",
          {field("project_id", &R::ProjectID), field("namespace_id", &R::NamespaceID),
           field("query", &R::Query), field("top_k", &R::TopK),
           field("target_language", &R::TargetLanguage, omitempty)}};
}

Record describeRecord(const toolOutputsRequest*) {
  using R = toolOutputsRequest;
  // Tool_outputs is a vector of actionExecutionResult, so each element is described by the
  // overload for that record.
  return {"cmd.toolOutputsRequest",
          {field("response_id", &R::ResponseID), field("tool_outputs", &R::ToolOutputs),
           field("project_id", &R::ProjectID), field("namespace_id", &R::NamespaceID)}};
}

Record describeRecord(const mediaRequest*) {
  using R = mediaRequest;
  // All five keys are unmarked.
  return {"cmd.mediaRequest",
          {field("project_id", &R::ProjectID), field("namespace_id", &R::NamespaceID),
           field("repository_uuid", &R::RepositoryUUID), field("title", &R::Title),
           field("content", &R::Content)}};
}

Record describeRecord(const skillsEnvelope*) {
  // Answer envelopes are named as anonymous structs, and their element type is spelled with the
  // same `cmd.` name as its own record (cmd.Skill, cmd.Workflow, cmd.Memory).
  return {"struct { Skills []cmd.Skill \"json:\\\"skills\\\"\" }",
          {field("skills", &skillsEnvelope::Skills)}};
}
Record describeRecord(const commandsEnvelope*) {
  // Named cmd.SystemCommand although the header takes SystemCommand from the quorvel namespace
  // through a using declaration.
  return {"struct { Commands []cmd.SystemCommand \"json:\\\"commands\\\"\" }",
          {field("commands", &commandsEnvelope::Commands)}};
}
Record describeRecord(const workflowsEnvelope*) {
  return {"struct { Workflows []cmd.Workflow \"json:\\\"workflows\\\"\" }",
          {field("workflows", &workflowsEnvelope::Workflows)}};
}
Record describeRecord(const profilesEnvelope*) {
  // Same pattern for the agent profiles, also taken from the quorvel namespace.
  return {"struct { Profiles []cmd.AgentProfile \"json:\\\"profiles\\\"\" }",
          {field("profiles", &profilesEnvelope::Profiles)}};
}
Record describeRecord(const memoriesEnvelope*) {
  return {"struct { Memories []cmd.Memory \"json:\\\"memories\\\"\" }",
          {field("memories", &memoriesEnvelope::Memories)}};
}
Record describeRecord(const scmExecuteAnswer*) {
  // A single-key envelope around the output text.
  return {"struct { Output string \"json:\\\"output\\\"\" }",
          {field("output", &scmExecuteAnswer::Output)}};
}
Record describeRecord(const mediaAnswer*) {
  // Three tagged strings; their order in the name string matches the keys below.
  return {"struct { Message string \"json:\\\"message\\\"\"; Path string \"json:\\\"path\\\"\"; "
          "Title string \"json:\\\"title\\\"\" }",
          {field("message", &mediaAnswer::Message), field("path", &mediaAnswer::Path),
           field("title", &mediaAnswer::Title)}};
}

} // namespace cmd
