#pragma once
// The run client: the second client of the service, used by direct prompts and the chat. It
// sends prompts with their composed context to the skill execution endpoint, decodes the
// answers, and keeps what lives between runs of one process (the configuration, the service's
// last response identifier, the metrics session identifier, the last composition statistics).
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cmd/run/budgets.h"
#include "cmd/run/composition.h"
#include "cmd/run/config.h"
#include "cmd/run/orchestration.h"
#include "cmd/run/records.h"
#include "cmd/run/telemetry.h"
#include "platform/http_client.h"

namespace cmd {

// The keys a run answer is read for; an answer with none of them is not a run's answer.
inline constexpr std::string_view kRunAnswerFieldList[] = {"generated_text", "proposed_actions",
                                                           "code_edits", "runtime_state"};
inline constexpr std::span<const std::string_view> kRunAnswerFields{kRunAnswerFieldList};

// Every exchange of the run client, connection, headers and body together.
inline constexpr std::chrono::seconds kRunRequestTimeout{120};
// One agent turn in all: intent, context, compaction and the run itself share it, so a service
// that never answers holds a prompt this long, not one request's bound after another.
inline constexpr std::chrono::seconds kRunTurnTimeout{150};

// The structured error of a failed run request.
struct apiRunError {
  int StatusCode = 0;
  std::string Message;
  std::string RequestID;
  std::string Reason;
  std::string Code;
  bool Retryable = false;

  // "API error (<status>): <message>", or "API error (<status>)" when the message is blank.
  std::string Error() const;
  base::Error toError() const;
};

// The apiRunError anywhere in the chain of `err`.
std::optional<apiRunError> asAPIRunError(const base::Error& err);

class Client {
public:
  explicit Client(Config config);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The model of the next requests: the trimmed name, "auto" when blank.
  void SetModel(std::string_view name);
  // The agent profile (persona) of the next runs; blank leaves the choice to the service.
  void SetAgentProfileSlug(std::string_view slug) { config_.AgentProfileSlug = std::string(slug); }

  const Config& config() const { return config_; }
  const std::string& lastOpenAIResponseID() const { return lastOpenAIResponseID_; }
  void setLastOpenAIResponseID(std::string id) { lastOpenAIResponseID_ = std::move(id); }
  const std::string& metricsSessionID() const { return metricsSessionID_; }

  // The repository language that Search sends as target_language.
  void setRepositoryLanguageProbe(std::function<std::string()> probe) {
    repositoryLanguage_ = std::move(probe);
  }

  // Where quota warnings go (standard error unless a test captures them).
  void setWarningWriter(std::function<void(std::string_view)> writer) { warn_ = std::move(writer); }

  // ---- requests ----

  // One POST of a prepared run body to `path`.
  base::Result<RunResponse> doRun(const base::Context& ctx, std::string_view path,
                                  std::string body);
  // The body of an answer below 400, else "API error (<status>): <message or body>".
  base::Result<std::string> handleResponse(const platform::HttpResponse& response);
  // Called on every request after its authorization header is set; adds nothing.
  void applyAgentHeader(platform::HttpRequest& request) const;

  // ---- conversation state ----

  // ~/.quorvel/chat_history_<project>_<namespace>.json; "" without a home directory.
  std::string conversationStatePath() const;
  persistedConversation loadConversationState() const;
  void saveConversationState(const std::vector<ChatTurn>& turns, std::string_view lastResponseID,
                             std::string_view metricsSessionID) const;
  void clearConversationState() const;
  // Forgets the service-managed conversation: new session identifier, empty file.
  void ResetOpenAIConversationState();
  // True for the models whose conversation the service keeps ("", "auto", "gpt…").
  bool shouldUseOpenAIManagedState() const;
  void restoreMetricsSessionID();

  // ---- runs ----

  // A run with the stored conversation, which it then extends and saves. The runs that take a
  // person's input tell `onInputCut` (when given) of the cut its request makes of it.
  base::Result<RunResponse> Run(const base::Context& ctx, std::string_view input,
                                const InputCutObserver& onInputCut = {});
  base::Result<RunResponse> RunWithConversation(const base::Context& ctx, std::string_view input,
                                                const std::vector<ChatTurn>& turns);
  base::Result<RunResponse>
  RunWithConversationAndRuntimeState(const base::Context& ctx, std::string_view input,
                                     const std::vector<ChatTurn>& turns,
                                     const runtimeContinuationState& state);
  base::Result<RunResponse> runWithConversationState(const base::Context& ctx,
                                                     std::string_view input,
                                                     const std::vector<ChatTurn>& turns,
                                                     const runtimeContinuationState& state);
  // A run of a named skill or command of the chat's registry.
  base::Result<RunResponse> ExecuteSkillWithConversation(const base::Context& ctx,
                                                         std::string_view trigger,
                                                         std::string_view skillID,
                                                         std::string_view input,
                                                         const std::vector<ChatTurn>& turns,
                                                         const InputCutObserver& onInputCut = {});
  // The outcome to use: one more request when an execution answer brought no usable edits.
  base::Result<RunResponse> retryInvalidExecutionResult(const base::Context& ctx,
                                                        const intentTriple& triple,
                                                        const SkillExecuteRequest& request,
                                                        const runtimeContinuationState& state,
                                                        base::Result<RunResponse> first);
  // The run whose answer arrives as server-sent events; `onChunk` gets message and reasoning
  // text as it comes. The conversation file is written before it returns.
  base::Result<RunResponse> StreamRun(const base::Context& ctx, std::string_view prompt,
                                      const std::function<void(std::string_view)>& onChunk,
                                      const InputCutObserver& onInputCut = {});

  // ---- compaction ----

  // The compacted conversation and the summary; the file and the client stay as they were on
  // a failure.
  base::Result<std::pair<persistedConversation, std::string>>
  CompactConversationState(const base::Context& ctx, std::string_view instruction);
  // The compacted turns when the conversation was compacted, nothing when it did not need to.
  base::Result<std::optional<std::vector<ChatTurn>>>
  AutoCompactConversationIfNeeded(const base::Context& ctx, const std::vector<ChatTurn>& turns,
                                  std::string_view input, const nlohmann::ordered_json& context);

  // ---- intent and context ----

  // The service's intent for the prompt (sent as given); "empty intent" when it names none.
  base::Result<intentTriple> classifyIntent(const base::Context& ctx, std::string_view prompt);
  // The service's context for a query; nothing (and no request) for a blank query or project.
  base::Result<std::optional<ContextMap>> fetchContextPayload(const base::Context& ctx,
                                                              std::string_view projectID,
                                                              std::string_view namespaceID,
                                                              std::string_view query,
                                                              std::string_view targetLanguage);
  // The input to send, the context map (null for none) and the composition statistics.
  executionContext buildExecutionContext(const base::Context& ctx, std::string_view project,
                                         std::string_view ns, std::string_view input,
                                         const std::vector<ChatTurn>& turns,
                                         const intentTriple& triple);

  // ---- context telemetry ----

  // Keeps the record for the summary, counts it and appends the telemetry line.
  void recordContextCompositionStats(const contextCompositionStats& stats);
  void appendContextTelemetryEvent(const contextCompositionStats& stats);
  // The configured telemetry path, else ~/.quorvel/context_telemetry.jsonl; "" without home.
  std::string contextTelemetryPath() const;
  // The summary of the last composed run; empty with telemetry off or before the first run.
  std::string ContextTelemetrySummary() const;
  contextCompositionStats lastContextStats() const;

  // The clock of telemetry timestamps and the metrics registry (tests give their own).
  void setClock(std::shared_ptr<base::Clock> clock) { clock_ = std::move(clock); }
  void setRegistry(metrics::Registry* registry) { registry_ = registry; }
  metrics::Registry& registry() const;

  // ---- service endpoints ----

  base::Result<std::vector<Skill>> ListSkills(const base::Context& ctx);
  base::Result<Skill> ImportSkillMarkdown(const base::Context& ctx, SkillImportRequest request);
  base::Result<std::vector<Skill>> ListSystemSkills(const base::Context& ctx);
  base::Result<std::vector<SystemCommand>> ListSystemCommands(const base::Context& ctx);
  base::Result<std::vector<Workflow>> ListWorkflows(const base::Context& ctx);
  base::Result<std::string> ExecuteSCM(const base::Context& ctx, std::string_view command);
  base::Result<std::vector<AgentProfile>> ListAgentProfiles(const base::Context& ctx);
  // The whole decoded answer.
  base::Result<nlohmann::ordered_json> Search(const base::Context& ctx, std::string_view query);
  base::Result<UsageSummary> GetUsage(const base::Context& ctx);
  // On an error the caller has no summary (the chat falls back to its own totals).
  base::Result<EfficiencyMetricsSummary> GetEfficiencyMetrics(const base::Context& ctx);
  base::Result<std::vector<Memory>> ListMemories(const base::Context& ctx);
  base::Result<void> SyncFiles(const base::Context& ctx, const std::vector<SyncFile>& files);
  base::Result<void> SubmitToolOutputs(const base::Context& ctx, std::string_view responseID,
                                       const std::vector<actionExecutionResult>& outputs);
  base::Result<std::string> CreateMedia(const base::Context& ctx, std::string_view title,
                                        std::string_view content);

  // The project and namespace as requests send them: the identifier, else the name.
  std::string projectRef() const;
  std::string namespaceRef() const;

  // A request to the service with the run client's common headers and time-out.
  platform::HttpRequest newRequest(std::string method, std::string_view pathAndQuery,
                                   std::optional<std::string> body, bool jsonContentType) const;
  // Sends one of this client's requests. A wait that ran out fails with "no answer from the
  // service within <bound> (<address>, <path>)", naming the bound that ended it: the turn's
  // when the context's deadline came first, else the request's own.
  base::Result<platform::HttpResponse> send(const base::Context& ctx,
                                            const platform::HttpRequest& req) const;
  // `err`, the failure of `req` under `ctx`, in the words of send().
  base::Error waitFailure(base::Error err, const base::Context& ctx,
                          const platform::HttpRequest& req) const;
  // Every exchange's own bound (kRunRequestTimeout; tests lower it).
  void setRequestTimeout(std::chrono::milliseconds timeout) { requestTimeout_ = timeout; }
  // Prints the quota warning when the answer's usage is at 75% or more.
  void warnQuota(const platform::HttpResponse& response) const;

private:
  // A request composed by the run pipeline, ready to be encoded and sent.
  struct composedRun {
    SkillExecuteRequest request;
    runtimeContinuationState state;
    intentTriple retryTriple;
    std::vector<ChatTurn> turns; // after an automatic compaction
    InputCutObserver onInputCut; // told when the budget cuts the request's input
    std::string callerInput;     // the caller's input, trimmed, as the request holds it
  };
  intentTriple runIntent(const base::Context& ctx, std::string_view input);
  // The stored turns (none after a reset phrase), setting the last response identifier.
  std::vector<ChatTurn> startConversation(std::string_view input);
  composedRun composeRun(const base::Context& ctx, std::string_view input,
                         std::vector<ChatTurn> turns, const runtimeContinuationState& state,
                         const intentTriple& triple, std::string_view intentText, bool continuation,
                         std::string_view blankInputFallback);
  base::Result<RunResponse> sendComposedRun(const base::Context& ctx, composedRun composed);
  // The body of a composed run; its observer is told when the input is cut.
  base::Result<std::string> encodeComposedRun(const composedRun& composed);
  // The pipeline of runWithConversationState; `turns` becomes the conversation the request
  // carried (the compacted one when the run compacted it).
  base::Result<RunResponse> runConversation(const base::Context& ctx, std::string_view input,
                                            std::vector<ChatTurn>& turns,
                                            const runtimeContinuationState& state,
                                            const InputCutObserver& onInputCut = {});

  Config config_;
  std::string lastOpenAIResponseID_;
  std::string metricsSessionID_;
  mutable std::mutex contextStatsMu_;
  contextCompositionStats lastContextStats_;
  std::function<void(std::string_view)> warn_;
  std::function<std::string()> repositoryLanguage_;
  std::shared_ptr<base::Clock> clock_;
  metrics::Registry* registry_ = nullptr;
  std::chrono::milliseconds requestTimeout_ = kRunRequestTimeout;
};

// "API error (<status>): <message>" from the answer's message, error or public_message, else
// with the whole body.
base::Error serviceAnswerError(const platform::HttpResponse& response);

// The only constructor: one run client per process.
std::shared_ptr<Client> NewClient(Config config);

// "chat_history_%s_%s.json" tokens: trimmed, "/", "\", ":" and blanks as "_", "" as "default".
std::string sanitizePathToken(std::string_view text);
// True when the text holds one of the phrases that drop the conversation.
bool shouldResetConversation(std::string_view text);

} // namespace cmd
