#pragma once
// The wire records of the run client: the run request and answer, the conversation file, and
// the requests and answers of the service endpoints it calls.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"
#include "quorvel/records.h"

namespace cmd {

// One conversation turn.
struct ChatTurn {
  std::string Role; // "user" or "assistant"
  std::string Content;
  bool operator==(const ChatTurn&) const = default;
};

// The body of POST /v1/skills/execute.
struct SkillExecuteRequest {
  std::string ProjectID;
  std::string NamespaceID;
  std::string RepositoryUUID;
  std::string SkillID;
  std::string Trigger;
  std::string Model;
  std::string Agent; // never set by the run client
  std::string AgentProfileSlug;
  std::string SessionID;
  std::string PreviousResponseID;
  base::JSONObject Context; // keys listed by the run pipeline
  std::string Input;
};

// A proposed local action.
struct Action {
  std::string Type; // "shell" (also when empty), "filesystem", "scm", ...
  std::string Command;
  std::string Description;
  std::string SuggestedTitle;
  std::string SuggestedDescription;
};

// A proposed file change.
struct CodeEdit {
  std::string Path;
  std::string Action; // "create", "update" or "delete"
  std::string Content;
};

// The service's view of a multi-step task.
struct runtimeState {
  std::string Phase;
  int64_t Step = 0;
  int64_t Budget = 0;
  bool HasActions = false;
  bool HasCodeEdits = false;
  std::string NextPhase;
  base::List<std::string> Plan;
};

// The answer of a run.
struct RunResponse {
  std::string GeneratedText;
  std::string RenderedPrompt;
  std::string Model;
  std::string ResponseID;
  std::string Intent;
  base::List<Action> ProposedActions;
  base::List<CodeEdit> CodeEdits;
  std::optional<runtimeState> RuntimeState;
  int64_t TokensUsed = 0;
  int64_t EstimatedTokensWithoutQuorvel = 0;
  double TokensSavedPercentage = 0;
  int64_t LatencyMS = 0;
};

// The error body of a failed run request.
struct runErrorBody {
  std::string error;
  std::string request_id;
  std::string reason;
  std::string code;
  bool retryable = false;
};

// The error body of the other requests.
struct messageErrorBody {
  std::string error;
  std::string message;
  std::string public_message;
};

// The content of a conversation file.
struct persistedConversation {
  base::List<ChatTurn> Conversation; // null when there are no turns
  std::string LastOpenAIResponseID;
  std::string MetricsSessionID;
};

// ---- service endpoints ----

struct Skill {
  std::string ID;
  std::string Key;
  std::string Name;
  std::string Trigger;
  std::string Description;
};

// The chat's slash commands and the organization's agent profiles are the service client's
// records.
using quorvel::AgentProfile;
using quorvel::SystemCommand;

struct Workflow {
  std::string ID;
  std::string Name;
  std::string Trigger;
  std::string Description;
};

struct UsageSummary {
  std::string OrganizationID;
  std::string Plan;
  base::JSONObject SCU; // the chat reads consumed, remaining and monthly_allowance
  base::JSONObject Summary;
};

struct EfficiencyMetricsSummary {
  std::string SessionID;
  std::string ProjectID;
  std::string NamespaceID;
  int64_t Interactions = 0;
  std::string Model;
  int64_t TokensUsed = 0;
  int64_t TokensSaved = 0;
  int64_t EstimatedTokensWithoutQuorvel = 0;
  double TokensSavedPercentage = 0;
  int64_t LatencyMS = 0;
  std::string UpdatedAt;
};

struct Memory {
  std::string ID;
  std::string Type;
  std::string Title;
  std::string Content;
  std::optional<std::string> CreatedAt; // RFC 3339; checked when the answer is read
};

struct SkillImportRequest {
  std::string Content;
  std::string SourcePath;
  std::string SourceURL;
  std::string SourceCommit;
  std::string Scope;
  std::string ProjectID;
  std::string NamespaceID;
  std::string RepositoryUUID;
  std::string TeamID;
  std::string UserID;
  std::string Trigger;
  std::string Name;
  std::optional<bool> Enabled;
  base::JSONObject Config;
};

// One file of a knowledge upload: a slash-separated path relative to the workspace root.
struct SyncFile {
  std::string SourcePath;
  std::string Title; // left empty by the callers
  std::string Content;
};

// The result of one executed action, as the local action runtime reports it.
struct actionExecutionResult {
  std::string Output;
  std::string ContextOutput;
  std::string Error;
  int64_t ExitCode = 0;
  bool TimedOut = false;
};

// Request bodies and answer envelopes of the endpoints.
struct scmExecuteRequest {
  std::string ProjectID;
  std::string RepositoryUUID;
  std::string Command;
};
struct knowledgeSearchRequest {
  std::string ProjectID;
  std::string NamespaceID;
  std::string Query;
  int64_t TopK = 0;
  std::string TargetLanguage;
};
struct toolOutputsRequest {
  std::string ResponseID;
  std::vector<actionExecutionResult> ToolOutputs;
  std::string ProjectID;
  std::string NamespaceID;
};
struct mediaRequest {
  std::string ProjectID;
  std::string NamespaceID;
  std::string RepositoryUUID;
  std::string Title;
  std::string Content;
};
struct skillsEnvelope {
  base::List<Skill> Skills;
};
struct commandsEnvelope {
  base::List<SystemCommand> Commands;
};
struct workflowsEnvelope {
  base::List<Workflow> Workflows;
};
struct profilesEnvelope {
  base::List<AgentProfile> Profiles;
};
struct memoriesEnvelope {
  base::List<Memory> Memories;
};
struct scmExecuteAnswer {
  std::string Output;
};
struct mediaAnswer {
  std::string Message;
  std::string Path;
  std::string Title;
};

base::record::Record describeRecord(const ChatTurn*);
base::record::Record describeRecord(const SkillExecuteRequest*);
base::record::Record describeRecord(const Action*);
base::record::Record describeRecord(const CodeEdit*);
base::record::Record describeRecord(const runtimeState*);
base::record::Record describeRecord(const RunResponse*);
base::record::Record describeRecord(const runErrorBody*);
base::record::Record describeRecord(const messageErrorBody*);
base::record::Record describeRecord(const persistedConversation*);
base::record::Record describeRecord(const Skill*);
base::record::Record describeRecord(const Workflow*);
base::record::Record describeRecord(const UsageSummary*);
base::record::Record describeRecord(const EfficiencyMetricsSummary*);
base::record::Record describeRecord(const Memory*);
base::record::Record describeRecord(const SkillImportRequest*);
base::record::Record describeRecord(const SyncFile*);
base::record::Record describeRecord(const actionExecutionResult*);
base::record::Record describeRecord(const scmExecuteRequest*);
base::record::Record describeRecord(const knowledgeSearchRequest*);
base::record::Record describeRecord(const toolOutputsRequest*);
base::record::Record describeRecord(const mediaRequest*);
base::record::Record describeRecord(const skillsEnvelope*);
base::record::Record describeRecord(const commandsEnvelope*);
base::record::Record describeRecord(const workflowsEnvelope*);
base::record::Record describeRecord(const profilesEnvelope*);
base::record::Record describeRecord(const memoriesEnvelope*);
base::record::Record describeRecord(const scmExecuteAnswer*);
base::record::Record describeRecord(const mediaAnswer*);

} // namespace cmd
