/*
 * Builds the conversation parts of a run's JSON context and shrinks a long conversation into one
 * summary turn plus the latest turns. historyEntries is the shared filter for what enters the
 * context, and normalizeConversationForCompaction applies the same role and content filter to
 * turns while also removing earlier summary turns. Token use is estimated from the byte length of
 * the marshalled context against a per-model window. At 30 percent, the Client methods ask the
 * service for a summary through /v1/skills/execute and persist the compacted turns.
 * AutoCompactConversationIfNeeded must save the turns before calling CompactConversationState,
 * because the latter reads only persisted state.
 */
#include "cmd/run/history.h"

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/text.h"
#include "cmd/run/budgets.h"
#include "cmd/run/client.h"
#include "cmd/run/intent.h"

namespace cmd {
namespace {

using Json = nlohmann::ordered_json;

// Keeps only user and assistant turns with non-empty content, with the role lower-cased and the
// content trimmed and cut by truncateRunes to 2400.
Json historyEntries(const std::vector<ChatTurn>& turns) {
  Json entries = Json::array();
  for (const auto& t : turns) {
    std::string role = base::toLower(base::trimSpace(t.Role));
    std::string content = base::trimSpace(t.Content);
    if ((role != "user" && role != "assistant") || content.empty())
      continue;
    entries.push_back({{"role", role}, {"content", truncateRunes(content, 2400)}});
  }
  return entries;
}

} // namespace

Json mergeConversationContext(Json context, const std::vector<ChatTurn>& turns,
                              std::string_view input, bool omitHistory) {
  // With no turns the context returns as given, even a null one; once there are turns, a
  // non-object context becomes an empty object even when no turn is usable.
  if (turns.empty())
    return context;
  if (!context.is_object())
    context = Json::object();
  Json entries = historyEntries(turns);
  if (entries.empty())
    return context;
  // omitHistory drops only the two history keys; the translation follow-up below is still added.
  if (!omitHistory) {
    context["conversation_history"] = std::move(entries);
    context["conversation_instruction"] =
        "Keep continuity with previous chat turns unless user explicitly asks to change topic.";
  }
  // Follow-up mode needs the whole input to be a language phrase, such as "english", and an
  // assistant turn with text; that answer comes untruncated from the raw turns.
  std::string language = detectLanguageFollowup(input);
  std::string last = lastAssistantMessage(turns);
  if (!language.empty() && !base::trimSpace(last).empty()) {
    context["followup_mode"] = "translate_last_assistant_answer";
    context["target_language"] = language;
    context["last_assistant_answer"] = last;
    context["followup_instruction"] =
        "Translate the last assistant answer to the target language. Do not summarize context "
        "JSON.";
  }
  return context;
}

Json compactConversationContext(const std::vector<ChatTurn>& turns) {
  Json entries = historyEntries(turns);
  if (entries.empty())
    return nullptr;
  return Json{{"conversation_history", std::move(entries)},
              {"conversation_instruction",
               "Summarize this conversation for future continuity after compaction."}};
}

bool isCompactedConversationTurn(std::string_view role, std::string_view content) {
  std::string c = base::trimSpace(content);
  // The prefix ends in a newline, which trimming the content would remove, so a match needs
  // summary text after the prefix, which compactConversationTurns always writes.
  return base::toLower(base::trimSpace(role)) == "assistant" &&
         c.size() >= kConversationSummaryPrefix.size() &&
         base::hasPrefix(c, kConversationSummaryPrefix);
}

std::vector<ChatTurn> normalizeConversationForCompaction(const std::vector<ChatTurn>& turns) {
  std::vector<ChatTurn> out;
  for (const auto& t : turns) {
    std::string role = base::toLower(base::trimSpace(t.Role));
    std::string content = base::trimSpace(t.Content);
    // Dropping earlier summary turns keeps repeated compactions from nesting old summaries inside
    // the new summary context.
    if ((role != "user" && role != "assistant") || content.empty() ||
        isCompactedConversationTurn(t.Role, t.Content))
      continue;
    out.push_back({role, content});
  }
  return out;
}

std::vector<ChatTurn> compactConversationTurns(std::string_view summary,
                                               const std::vector<ChatTurn>& turns) {
  std::string s = base::trimSpace(summary);
  std::vector<ChatTurn> normalized = normalizeConversationForCompaction(turns);
  // With a blank summary the normalized turns come back whole, with no summary turn.
  if (s.empty())
    return normalized;
  std::vector<ChatTurn> out = {
      {"assistant", std::string(kConversationSummaryPrefix) + truncateRunes(s, 6000)}};
  // Keeps at most the last six turns after the summary: ten turns give first = 4 and keep turns 4
  // to 9, while five turns are kept whole.
  size_t first = normalized.size() > 6 ? normalized.size() - 6 : 0;
  out.insert(out.end(), normalized.begin() + first, normalized.end());
  return out;
}

std::string buildConversationCompactionPrompt(std::string_view instruction) {
  std::string s =
      "Compact the persisted conversation for future continuity.\n"
      "Return a concise markdown summary only.\n"
      "Include these sections when relevant: current goal, confirmed facts, constraints, "
      "important files or symbols, decisions made, pending work, unresolved questions.\n"
      "Do not answer the original task. Do not emit JSON. Do not mention that you are "
      "summarizing unless needed for clarity.\n";
  if (std::string extra = base::trimSpace(instruction); !extra.empty())
    s += "Additional operator instruction: " + extra + "\n";
  return base::trimSpace(s);
}

int64_t estimatedModelContextWindow(std::string_view model) {
  std::string m = base::toLower(base::trimSpace(model));
  // An empty or "auto" model uses the 128000 window; any name matching no prefix falls back to
  // 64000.
  if (m.empty() || m == "auto" || m.starts_with("gpt-4o") || m.starts_with("gpt-5"))
    return 128000;
  if (m.starts_with("claude"))
    return 200000;
  for (std::string_view p : {"llama", "ollama", "qwen", "mistral"}) {
    if (m.starts_with(p))
      return 32000;
  }
  return 64000;
}

int64_t estimateStringTokens(std::string_view text) {
  std::string t = base::trimSpace(text);
  if (t.empty())
    return 0;
  // Rounds up a quarter of the trimmed byte count: 10 bytes give (10 + 3) / 4 = 3 tokens, and
  // multi-byte characters count once per byte.
  return static_cast<int64_t>((t.size() + 3) / 4);
}

int64_t estimateConversationContextTokens(std::string_view input, const Json& context) {
  int64_t tokens = estimateStringTokens(input);
  if (context.is_object() && !context.empty()) {
    // A sorted copy is marshalled, leaving the caller's context untouched; a null, non-object or
    // empty context adds nothing.
    Json sorted = context;
    base::gojson::sortKeys(sorted);
    tokens += estimateStringTokens(base::gojson::marshal(sorted));
  }
  return tokens;
}

bool shouldAutoCompactConversation(std::string_view model, std::string_view input,
                                   const std::vector<ChatTurn>& turns, const Json& context) {
  int64_t window = estimatedModelContextWindow(model);
  // The estimate always includes the history keys, as if omitHistory were false.
  Json conversation =
      mergeConversationContext(compactConversationContext(turns), turns, input, false);
  Json combined = conversation;
  if (context.is_object() && !context.empty()) {
    combined = context;
    // Conversation keys overwrite same-named keys of the caller's context in the combined copy.
    if (conversation.is_object()) {
      for (auto it = conversation.begin(); it != conversation.end(); ++it)
        combined[it.key()] = it.value();
    }
  }
  int64_t estimate = estimateConversationContextTokens(input, combined);
  // The threshold is 30 percent of the window: with a 128000 window, 38400 estimated tokens
  // trigger compaction.
  return estimate > 0 && static_cast<double>(estimate) / static_cast<double>(window) >= 0.3;
}

// ---- compaction through the service ----

base::Result<std::pair<persistedConversation, std::string>>
Client::CompactConversationState(const base::Context& ctx, std::string_view instruction) {
  persistedConversation loaded = loadConversationState();
  std::vector<ChatTurn> normalized = normalizeConversationForCompaction(loaded.Conversation);
  // Only usable, non-summary turns count, and an empty result fails before any request is sent.
  if (normalized.empty())
    return base::fail("no persisted conversation available to compact");
  std::string session = base::trimSpace(loaded.MetricsSessionID);
  if (session.empty())
    session = base::trimSpace(metricsSessionID_);
  SkillExecuteRequest req;
  req.ProjectID = projectRef();
  req.NamespaceID = namespaceRef();
  req.RepositoryUUID = base::trimSpace(config_.RepositoryUUID);
  req.Trigger = "/explain";
  req.Model = base::trimSpace(config_.Model);
  req.AgentProfileSlug = config_.AgentProfileSlug;
  req.SessionID = session;
  // Past the check above, normalized holds at least one usable turn, so compactConversationContext
  // never returns null here.
  req.Context = base::JSONObject::from(compactConversationContext(normalized));
  req.Input = buildConversationCompactionPrompt(instruction);
  // TRY_ASSIGN returns any marshal or request failure before the persisted state is touched.
  TRY_ASSIGN(std::string body, marshalSkillExecuteRequest(req, registry()));
  TRY_ASSIGN(RunResponse resp, doRun(ctx, "/v1/skills/execute", std::move(body)));
  std::string summary = base::trimSpace(resp.GeneratedText);
  if (summary.empty())
    return base::fail("conversation compaction returned an empty summary");
  persistedConversation out;
  // compactConversationTurns cuts the stored summary turn at 6000, while the returned summary is
  // the full trimmed text.
  out.Conversation = base::List<ChatTurn>(compactConversationTurns(summary, normalized));
  out.MetricsSessionID = session;
  // The previous response ID is cleared in memory and saved as empty alongside the compacted
  // turns.
  lastOpenAIResponseID_.clear();
  saveConversationState(out.Conversation, "", session);
  return std::make_pair(std::move(out), summary);
}

base::Result<std::optional<std::vector<ChatTurn>>>
Client::AutoCompactConversationIfNeeded(const base::Context& ctx,
                                        const std::vector<ChatTurn>& turns, std::string_view input,
                                        const Json& context) {
  std::vector<ChatTurn> normalized = normalizeConversationForCompaction(turns);
  // Fewer than eight usable turns never trigger compaction; the empty optional means nothing
  // changed.
  if (normalized.size() < 8 ||
      !shouldAutoCompactConversation(config_.Model, input, normalized, context))
    return std::optional<std::vector<ChatTurn>>();
  // CompactConversationState loads from persisted state, so the current turns must be saved first,
  // or an older stored conversation would be compacted instead.
  saveConversationState(normalized, lastOpenAIResponseID_, metricsSessionID_);
  TRY_ASSIGN(auto compacted,
             CompactConversationState(
                 ctx, "Auto-compact because estimated conversation context usage exceeded the "
                      "configured threshold. Preserve continuity, constraints, and pending work."));
  return std::optional<std::vector<ChatTurn>>(std::vector<ChatTurn>(
      compacted.first.Conversation.begin(), compacted.first.Conversation.end()));
}

} // namespace cmd
