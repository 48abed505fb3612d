/*
 * Builds one skill-execution request, posts it to kRunPath and, for execution intents, resends it
 * once when the answer holds only documentation edits, holds neither edits nor proposed actions,
 * or failed with a retryable 400. Each public entry point settles an intent triple, then
 * composeRun assembles the request context from the execution context, the possibly compacted
 * conversation turns, the intent keys and the continuation state. sendComposedRun encodes the
 * request, sends it, applies the retry and sanitizes the generated text. lastOpenAIResponseID_ is
 * state shared across runs: under managed state a held id replaces the conversation history in the
 * context, and Run loads it from and saves it with the stored conversation.
 */
#include "cmd/run/orchestration.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cmd/run/budgets.h"
#include "cmd/run/client.h"
#include "cmd/run/generated_text.h"
#include "cmd/run/history.h"
#include "cmd/run/intent.h"

namespace cmd {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kRunPath = "/v1/skills/execute";

} // namespace

// ---- helpers shared with the action runtime and the prompt runner ----

bool localDocumentationPath(std::string_view path) {
  // Backslashes become slashes and case is folded first, so "Docs\\Guide.MD" is checked as
  // "docs/guide.md".
  std::string p = base::toLower(base::replaceAll(base::trimSpace(path), "\\", "/"));
  // The last path segment; with no slash rfind gives npos and the whole path is taken from offset
  // 0.
  std::string last = p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
  if (last == "readme.md" || last == "readme")
    return true;
  // The extension starts at the last dot, so "notes.v2.txt" yields ".txt"; a segment with no dot
  // skips this test.
  if (auto dot = last.rfind('.'); dot != std::string::npos) {
    std::string ext = last.substr(dot);
    if (ext == ".md" || ext == ".rst" || ext == ".txt" || ext == ".adoc")
      return true;
  }
  // Any file under a top-level docs directory counts, whatever its extension, but only at the
  // start of the path: "src/docs/x.cpp" does not.
  return p.starts_with("docs/");
}

bool localDocsOnlyEditSet(const std::vector<CodeEdit>& edits) {
  // An empty set is not docs-only, so an answer without edits is caught by the no-edits rule in
  // invalidExecutionRetryReason instead.
  if (edits.empty())
    return false;
  for (const auto& e : edits) {
    if (!localDocumentationPath(e.Path))
      return false;
  }
  return true;
}

std::string buildRuntimeContinuationHeader(std::string_view label, int64_t step, int64_t budget) {
  // A non-positive step becomes 1 and a non-positive budget 4, so (label, 0, 0) prints "Iteration
  // 1 of 4".
  if (step < 1)
    step = 1;
  if (budget < 1)
    budget = 4;
  std::string s =
      fmt::format("Runtime continuation: {}. Iteration {} of {}.\n", label, step, budget);
  // The softer hint is used while more than one iteration remains: step 2 of 4 leaves 2 and gets
  // it, while step 3 of 4 leaves 1 and step 5 of 4 clamps to 0, both getting the budget-pressure
  // hint.
  if (std::max<int64_t>(budget - step, 0) > 1)
    s += "Stop repeating failed actions. Prefer the smallest next step that can unblock the "
         "task.\n";
  else
    s += "Budget pressure is high. Avoid broad exploration and prefer the smallest corrective "
         "or verification-focused step.\n";
  return s + "\n";
}

Json& applyRuntimeContinuationState(Json& context, std::string_view phase, int64_t step,
                                    int64_t budget) {
  // The replacement happens before the early return, so the caller gets an object back even when
  // nothing is set.
  if (!context.is_object())
    context = Json::object();
  std::string p = base::trimSpace(phase);
  // Each key is written only for a meaningful value; a zero step or budget leaves any existing key
  // untouched rather than removing it.
  if (p.empty() && step <= 0 && budget <= 0)
    return context;
  if (!p.empty())
    context["runtime_phase"] = p;
  if (step > 0)
    context["runtime_step"] = step;
  if (budget > 0)
    context["runtime_budget"] = budget;
  return context;
}

std::string extractInvalidTopLevelDir(std::string_view reason) {
  // A reason containing `unknown top-level directory "tmp"` yields "tmp".
  constexpr std::string_view kMarker = "unknown top-level directory \"";
  auto at = reason.find(kMarker);
  if (at == std::string_view::npos)
    return "";
  std::string_view rest = reason.substr(at + kMarker.size());
  auto end = rest.find('"');
  // An unclosed quote and an empty name both give "".
  if (end == std::string_view::npos || end == 0)
    return "";
  return base::trimSpace(rest.substr(0, end));
}

std::string buildRetryIntentInstruction(const Json& context, std::string_view reason) {
  std::string s;
  // A non-blank request_intent_instruction already in the context is kept in front, so the retry
  // text extends it rather than replacing it.
  if (context.is_object()) {
    auto it = context.find("request_intent_instruction");
    if (it != context.end() && it->is_string() && !base::trimSpace(it->get<std::string>()).empty())
      s += base::trimSpace(it->get<std::string>()) + " ";
  }
  s += "Retry because the previous result produced invalid repository edits. " +
       base::trimSpace(reason);
  s += " Produce concrete repository code edits that implement the requested behavior. Do not "
       "answer with prose-only guidance, next steps, or an explanation of what the user should "
       "do manually. Return concrete code_edits, or local proposed_actions only if repository "
       "inspection is genuinely required first. Use only repository-relative paths that fit the "
       "observed project structure. Prefer existing top-level directories and existing "
       "implementation files over invented folders, docs, or placeholders.";
  const Json* known = nullptr;
  if (context.is_object()) {
    auto it = context.find("repository_known_directories");
    if (it != context.end())
      known = &*it;
  }
  // known stays null when the key is absent; the allowed-directories sentence is added only for a
  // non-empty list.
  if (auto dirs = normalizedContextStringList(known); !dirs.empty())
    s += " Allowed top-level directories: " + base::join(dirs, ", ") + ".";
  if (std::string dir = extractInvalidTopLevelDir(reason); !dir.empty())
    s += " Do not use the invalid top-level directory " + dir + ".";
  if (std::string anchors = buildAnchorInstruction(context); !anchors.empty())
    s += " " + anchors;
  return base::trimSpace(s);
}

// Checks run in order, first match wins: docs-only edits, then an answer with neither edits nor
// proposed actions, then a retryable 400 error with a non-blank reason or, failing that, message.
// Anything else returns the default, whose retry is false.
retryDecision invalidExecutionRetryReason(const RunResponse* answer, const base::Error* err) {
  if (answer && localDocsOnlyEditSet(answer->CodeEdits))
    return {"The previous result proposed documentation-only edits.",
            base::trimSpace(answer->ResponseID), true};
  if (answer && answer->CodeEdits.empty() && answer->ProposedActions.empty())
    return {"The previous result only explained what to change and did not return concrete "
            "code_edits or local tool actions.",
            base::trimSpace(answer->ResponseID), true};
  if (err) {
    if (auto api = asAPIRunError(*err); api && api->StatusCode == 400 && api->Retryable) {
      std::string reason = base::trimSpace(api->Reason);
      if (reason.empty())
        reason = base::trimSpace(api->Message);
      if (!reason.empty())
        return {reason, "", true};
    }
  }
  return {};
}

// ---- the run pipeline ----

base::Result<RunResponse> Client::retryInvalidExecutionResult(const base::Context& ctx,
                                                              const intentTriple& triple,
                                                              const SkillExecuteRequest& request,
                                                              const runtimeContinuationState& state,
                                                              base::Result<RunResponse> first) {
  // Non-execution intents such as "explain" or "analyze" get no retry; the first result is
  // returned unchanged, error or not.
  if (!isExecutionIntent(triple.intent))
    return first;
  // A success is judged by its edits and a failure by its error; each call passes null for the
  // other side.
  retryDecision d = first ? invalidExecutionRetryReason(&*first, nullptr)
                          : invalidExecutionRetryReason(nullptr, &first.error());
  if (!d.retry)
    return first;
  // The retry copies the sent request, then marks its context with retry_after_invalid_code_edits
  // and the intent.
  SkillExecuteRequest retry = request;
  retry.Input = base::trimSpace(request.Input);
  Json context = request.Context.isNil() ? Json::object() : request.Context.json();
  context["retry_after_invalid_code_edits"] = true;
  context["request_intent"] = triple.intent;
  applyRuntimeContinuationState(context, state.Phase, state.Step, state.Budget);
  // With managed state and the failed answer's id, the retry chains onto that response and drops
  // the history keys instead of sending them again.
  if (shouldUseOpenAIManagedState() && !base::trimSpace(d.responseID).empty()) {
    context["openai_previous_response_id"] = d.responseID;
    context.erase("conversation_history");
    context.erase("conversation_instruction");
  }
  // Built last because buildRetryIntentInstruction reads repository_known_directories and the
  // anchor keys from this same context.
  context["request_intent_instruction"] = buildRetryIntentInstruction(context, d.reason);
  retry.Context = base::JSONObject::from(context);
  TRY_ASSIGN(std::string body, marshalSkillExecuteRequest(retry, registry()));
  // There is only one retry: its result is returned as it is, whatever it holds.
  return doRun(ctx, kRunPath, std::move(body));
}

base::Result<std::string> Client::encodeComposedRun(const composedRun& composed) {
  TRY_ASSIGN(std::string body, marshalSkillExecuteRequest(composed.request, registry()));
  if (composed.onInputCut) {
    // The observer is called only when inputCut yields a value.
    if (auto cut = inputCut(composed.request.Input)) {
      const std::string sent = base::trimSpace(composed.request.Input);
      // inputAt becomes the code-point offset of the caller's text in the trimmed sent input, e.g.
      // sent "ctx\nfix bug" with caller text "fix bug" gives 4; when it is not found inputAt is
      // left as inputCut set it.
      const size_t at =
          composed.callerInput.empty() ? std::string::npos : sent.find(composed.callerInput);
      if (at != std::string::npos)
        cut->inputAt = inputCodePoints(std::string_view(sent).substr(0, at));
      composed.onInputCut(*cut);
    }
  }
  return body;
}

base::Result<RunResponse> Client::sendComposedRun(const base::Context& ctx, composedRun composed) {
  TRY_ASSIGN(std::string body, encodeComposedRun(composed));
  auto outcome = doRun(ctx, kRunPath, std::move(body));
  TRY_ASSIGN(RunResponse resp,
             retryInvalidExecutionResult(ctx, composed.retryTriple, composed.request,
                                         composed.state, std::move(outcome)));
  // The final answer's id, the retry's when one ran, becomes the point the next request chains
  // onto.
  if (shouldUseOpenAIManagedState() && !base::trimSpace(resp.ResponseID).empty())
    lastOpenAIResponseID_ = base::trimSpace(resp.ResponseID);
  resp.GeneratedText = sanitizeGeneratedText(resp.GeneratedText);
  return resp;
}

Client::composedRun Client::composeRun(const base::Context& ctx, std::string_view input,
                                       std::vector<ChatTurn> turns,
                                       const runtimeContinuationState& state,
                                       const intentTriple& triple, std::string_view intentText,
                                       bool continuation, std::string_view blankInputFallback) {
  executionContext ec =
      buildExecutionContext(ctx, projectRef(), namespaceRef(), intentText, turns, triple);
  std::string toSend = ec.input;
  // A blank input with a fallback (the trigger, for skill runs) sends the fallback instead of
  // ec.input.
  if (!blankInputFallback.empty() && base::trimSpace(input).empty())
    toSend = std::string(blankInputFallback);
  Json context = ec.context.isNil() ? Json(nullptr) : ec.context.json();
  // Turns are replaced only when compaction returns a non-empty inner value; the compacted turns
  // reach callers through composed.turns.
  if (auto compacted = AutoCompactConversationIfNeeded(ctx, turns, toSend, context);
      compacted && *compacted)
    turns = std::move(**compacted);
  // Under managed state with a held response id, history is left out and the id sent in its place.
  bool omitHistory =
      shouldUseOpenAIManagedState() && !base::trimSpace(lastOpenAIResponseID_).empty();
  context = mergeConversationContext(std::move(context), turns, input, omitHistory);
  // Intent keys are derived from toSend, so from the fallback when one was used.
  enrichIntentContext(context, toSend, triple.intent);
  // Only conversation runs write continuation keys; skill runs pass false.
  if (continuation)
    applyRuntimeContinuationState(context, state.Phase, state.Step, state.Budget);
  if (omitHistory)
    context["openai_previous_response_id"] = base::trimSpace(lastOpenAIResponseID_);
  base::JSONObject finalContext = base::JSONObject::from(context);
  // Stats are taken from the final context, after every key has been added.
  recordContextCompositionStats(finalizeContextCompositionStats(finalContext, ec.stats));

  composedRun out;
  out.request.ProjectID = projectRef();
  out.request.NamespaceID = namespaceRef();
  out.request.RepositoryUUID = base::trimSpace(config_.RepositoryUUID);
  out.request.Trigger = triple.trigger;
  out.request.Model = base::trimSpace(config_.Model);
  out.request.AgentProfileSlug = config_.AgentProfileSlug;
  out.request.SessionID = metricsSessionID_;
  // Set from the field whether or not managed state is on.
  out.request.PreviousResponseID = lastOpenAIResponseID_;
  out.request.Context = std::move(finalContext);
  out.request.Input = toSend;
  // encodeComposedRun looks for this trimmed text inside the sent input to place the cut.
  out.callerInput = base::trimSpace(input);
  out.state = state;
  out.retryTriple = triple;
  out.turns = std::move(turns);
  return out;
}

intentTriple Client::runIntent(const base::Context& ctx, std::string_view input) {
  // A classification from the service wins; when classifyIntent yields nothing, the keyword
  // heuristic decides.
  if (auto classified = classifyIntent(ctx, input))
    return *classified;
  return inferIntent(input);
}

base::Result<RunResponse> Client::runConversation(const base::Context& ctx, std::string_view input,
                                                  std::vector<ChatTurn>& turns,
                                                  const runtimeContinuationState& state,
                                                  const InputCutObserver& onInputCut) {
  intentTriple triple = runIntent(ctx, input);
  composedRun composed =
      composeRun(ctx, input, turns, state, triple, base::trimSpace(input), true, "");
  composed.onInputCut = onInputCut;
  // The caller's turns become the composed ones, possibly compacted, before the send, so they are
  // updated even when the send fails.
  turns = composed.turns;
  return sendComposedRun(ctx, std::move(composed));
}

base::Result<RunResponse> Client::runWithConversationState(const base::Context& ctx,
                                                           std::string_view input,
                                                           const std::vector<ChatTurn>& turns,
                                                           const runtimeContinuationState& state) {
  // A copy, so compaction does not change the caller's vector.
  std::vector<ChatTurn> used = turns;
  return runConversation(ctx, input, used, state);
}

base::Result<RunResponse> Client::RunWithConversation(const base::Context& ctx,
                                                      std::string_view input,
                                                      const std::vector<ChatTurn>& turns) {
  return runWithConversationState(ctx, input, turns, {});
}

base::Result<RunResponse>
Client::RunWithConversationAndRuntimeState(const base::Context& ctx, std::string_view input,
                                           const std::vector<ChatTurn>& turns,
                                           const runtimeContinuationState& state) {
  return runWithConversationState(ctx, input, turns, state);
}

base::Result<RunResponse> Client::ExecuteSkillWithConversation(const base::Context& ctx,
                                                               std::string_view trigger,
                                                               std::string_view skillID,
                                                               std::string_view input,
                                                               const std::vector<ChatTurn>& turns,
                                                               const InputCutObserver& onInputCut) {
  std::string trimmedTrigger = base::trimSpace(trigger);
  std::string intentText = base::trimSpace(input);
  // A blank input falls back to the trigger for intent inference, e.g. "/explain" alone.
  if (intentText.empty())
    intentText = trimmedTrigger;
  const intentTriple inferred = inferIntent(intentText);
  intentTriple triple = inferred;
  // Only /explain and /analyze override the inferred intent; any other trigger keeps the inferred
  // triple.
  if (trimmedTrigger == "/explain")
    triple = {"explain", trimmedTrigger, "explicit_trigger"};
  else if (trimmedTrigger == "/analyze")
    triple = {"analyze", trimmedTrigger, "explicit_trigger"};
  composedRun composed =
      composeRun(ctx, input, turns, {}, triple, intentText, false, trimmedTrigger);
  composed.request.SkillID = base::trimSpace(skillID);
  composed.onInputCut = onInputCut;
  // Replaces the trigger composeRun took from the triple with the trimmed trigger as given.
  composed.request.Trigger = trimmedTrigger;
  // The retry is judged on the inferred intent, not on the explicit trigger.
  composed.retryTriple = inferred;
  return sendComposedRun(ctx, std::move(composed));
}

std::vector<ChatTurn> Client::startConversation(std::string_view input) {
  persistedConversation stored = loadConversationState();
  // On a reset both the history and the response id are dropped, so the next request starts a
  // fresh chain; the stored state is loaded even then.
  if (shouldResetConversation(input)) {
    lastOpenAIResponseID_.clear();
    return {};
  }
  lastOpenAIResponseID_ = base::trimSpace(stored.LastOpenAIResponseID);
  return {stored.Conversation.begin(), stored.Conversation.end()};
}

base::Result<RunResponse> Client::Run(const base::Context& ctx, std::string_view input,
                                      const InputCutObserver& onInputCut) {
  // The turns the request carried are the ones extended and saved: after an automatic
  // compaction the compacted ones, or every later prompt would compact the same history again.
  std::vector<ChatTurn> turns = startConversation(input);
  TRY_ASSIGN(RunResponse resp, runConversation(ctx, input, turns, {}, onInputCut));
  // Turns are appended only after a successful run; an error returns earlier, so nothing is saved
  // for a failed prompt.
  turns.push_back({"user", base::trimSpace(input)});
  if (std::string text = base::trimSpace(resp.GeneratedText); !text.empty())
    turns.push_back({"assistant", text});
  // Only the newest 40 turns are kept: 42 turns lose the first 2.
  if (turns.size() > 40)
    turns.erase(turns.begin(), turns.end() - 40);
  // The id is kept whether or not managed state is on, and saved with the turns.
  if (std::string id = base::trimSpace(resp.ResponseID); !id.empty())
    lastOpenAIResponseID_ = id;
  saveConversationState(turns, lastOpenAIResponseID_, metricsSessionID_);
  return resp;
}

} // namespace cmd
