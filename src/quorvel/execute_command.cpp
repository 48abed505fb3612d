/*
 * Classifies a command's text locally into an intent and a task-shape profile, and sends both with
 * the command to the skills execute endpoint. ExecuteCommand first checks for "/usage", which is
 * answered locally from Usage without calling the endpoint. For every other command,
 * buildAutomaticExecutionContext runs three steps in order: it infers the intent, then the task
 * shape from that intent, then builds a scoping instruction from the profile's fields. The result
 * is a key-sorted JSON object. Classification works on the trimmed, lower-cased text against
 * constant word tables, and in each table the first match wins.
 */
#include "quorvel/execute_command.h"

#include <array>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/text.h"
#include "quorvel/client.h"

namespace quorvel {

using ojson = nlohmann::ordered_json;

namespace {

using Words = std::span<const std::string_view>;

// ---- intent ----

constexpr std::string_view kImplementWords[] = {"implemente", "implementar", "adicione",
                                                "adicionar",  "altere",      "alterar",
                                                "refatore",   "refatorar"};
constexpr std::string_view kFixWords[] = {"bug",      "erro", "error", "corrija",
                                          "corrigir", "fix",  "debug", "conserte"};
constexpr std::string_view kAnalyzeWords[] = {"analise", "analisar",   "review",
                                              "revisar", "inspecione", "inspecionar"};

// A rule matches when the normalized text starts with slashCommand or contains one of its words.
// The rules are tried in the order of kIntentRules, so a text with both a fix word and an analyze
// word gets "fix".
struct IntentRule {
  std::string_view intent;
  std::string_view slashCommand; // the text beginning with it decides too
  Words words;                   // any of them anywhere in the text
};

// The first rule that matches decides; otherwise "explain".
constexpr IntentRule kIntentRules[] = {
    {"implement", "/implement", kImplementWords},
    {"fix", "/fix", kFixWords},
    {"analyze", "/analyze", kAnalyzeWords},
    {"context", "/context", {}},
};
// With no words of its own, the "context" rule is reached only through a leading "/context". Any
// text that no rule matches gets this intent.
constexpr std::string_view kDefaultIntent = "explain";

// ---- task shape ----

constexpr taskShapeProfile kProfiles[] = {
    {"implementation_discovery", "wide", "broad", "conditional", 6, 6, false, false},
    {"architectural_analysis", "wide", "broad", "enabled", 6, 6, false, false},
    {"localized_pr_analysis", "small", "bounded", "disabled", 1, 2, true, true},
    {"targeted_bugfix", "small", "bounded", "disabled", 2, 2, true, false},
    {"implementation_multifile", "balanced", "bounded", "conditional", 3, 3, false, false},
    {"targeted_analysis", "balanced", "bounded", "conditional", 2, 3, true, false},
    {"open_discovery", "wide", "broad", "conditional", 5, 5, false, false},
    {"repository_explanation", "balanced", "bounded", "disabled", 2, 2, true, false},
};

// looksLikeImplementationDiscovery counts these phrases with plain substring search, so
// overlapping entries each add a hit. "existing patterns" also contains "existing pattern", which
// is two hits and enough on its own. "how is wired" matches "how is", "how is wired" and "wired",
// which is three hits.
constexpr std::string_view kDiscoveryPhrases[] = {"existing pattern",
                                                  "existing patterns",
                                                  "pattern used",
                                                  "fan-out",
                                                  "fanout",
                                                  "how is",
                                                  "how are",
                                                  "how other",
                                                  "how existing",
                                                  "how is wired",
                                                  "wired",
                                                  "which files",
                                                  "files to edit",
                                                  "where is",
                                                  "where are",
                                                  "provision",
                                                  "pulumi",
                                                  "infra",
                                                  "queue",
                                                  "cloud tasks",
                                                  "cloudtask",
                                                  "handler",
                                                  "timeout",
                                                  "scheduler",
                                                  "cross-service",
                                                  "cross service"};
// Any one of these settles implementation discovery regardless of the hit count.
constexpr std::string_view kStrongDiscoveryPhrases[] = {
    "existing fan-out pattern", "existing fanout pattern", "which infra files", "pulumi queue",
    "cloud tasks fan-out"};

// "cross-service" and "cross service" are also discovery phrases. Together with one more discovery
// phrase, they send the text to implementation_discovery before this rule is tried.
constexpr std::string_view kArchitectureWords[] = {
    "arquitetura", "architecture", "cross-service", "cross service",
    "end-to-end",  "trace",        "tracing",       "cadeia completa"};
constexpr std::string_view kPullRequestWords[] = {"esse pr",
                                                  "este pr",
                                                  "this pr",
                                                  "pull request",
                                                  "diff",
                                                  "changed files",
                                                  "arquivos alterados",
                                                  "o que falta",
                                                  "what is missing",
                                                  "faltando"};

// Pairs a word list with the shape chosen when the text contains any of its words.
struct ShapeRule {
  Words words;
  std::string_view taskShape;
};
// Checked after the implementation-discovery test, in this order.
constexpr ShapeRule kShapeRules[] = {
    {kArchitectureWords, "architectural_analysis"},
    {kPullRequestWords, "localized_pr_analysis"},
};

// The last resort: the shape that follows from the intent.
constexpr std::pair<std::string_view, std::string_view> kShapeByIntent[] = {
    {"fix", "targeted_bugfix"},
    {"analyze", "targeted_analysis"},
    {"context", "open_discovery"},
    {"implement", "implementation_multifile"},
};
// The shape used when the intent has no entry in kShapeByIntent, which is the case for "explain".
constexpr std::string_view kDefaultShape = "repository_explanation";

// ---- scoping instruction ----

constexpr std::pair<std::string_view, std::string_view> kExplorationSentences[] = {
    {"bounded",
     "Avoid broad exploration, repo-wide confirmation loops, and unnecessary pattern hunting "
     "unless the current evidence is clearly insufficient. "},
    {"broad", "Run concrete code discovery and pattern lookup before answering. "},
};
// There is no entry for "enabled", so architectural_analysis gets no subagent sentence. lookup
// returns an empty view for it, and appending that adds nothing.
constexpr std::pair<std::string_view, std::string_view> kSubagentSentences[] = {
    {"disabled",
     "Do not expand into broad decomposition or discovery unless a concrete evidence gap "
     "blocks the answer. "},
    {"conditional",
     "Escalate exploration only when a concrete evidence gap remains after checking the most "
     "relevant files and direct dependencies. "},
};

// The leading space separates this text from the pattern-analog sentence, which ends without a
// trailing space.
constexpr std::string_view kMinimumContextContract =
    " Minimum context contract: return concrete file paths, symbols, or snippets for repository "
    "implementation tasks; if no code refs are found, explicitly report "
    "discovery_status=no_code_refs instead of returning rules/persona only.";

// Linear scan that returns the value of the first matching key. It returns an empty view when the
// key is absent, and callers treat that as "nothing to append" or "no shape".
template <size_t N>
std::string_view lookup(const std::pair<std::string_view, std::string_view> (&table)[N],
                        std::string_view key) {
  for (const auto& [k, v] : table) {
    if (k == key)
      return v;
  }
  return {};
}

// Any name not in kProfiles gets the last entry, repository_explanation.
const taskShapeProfile& profileFor(std::string_view taskShape) {
  for (const auto& p : kProfiles) {
    if (p.TaskShape == taskShape)
      return p;
  }
  return kProfiles[std::size(kProfiles) - 1];
}

// Decides both the opening sentence of the instruction and whether the minimum context contract is
// appended.
bool isChangeIntent(std::string_view intent) {
  return intent == "implement" || intent == "fix";
}

// Both inference functions normalize the input themselves, so callers may pass raw user text. The
// word tables are all lower case.
std::string normalizedInput(std::string_view input) {
  return base::toLower(base::trimSpace(input));
}

} // namespace

// The input is split into words first, so "/usage now" counts as a usage command and "/usages"
// does not.
bool isUsageCommand(std::string_view input) {
  auto words = base::fields(base::trimSpace(input));
  return !words.empty() && base::equalFold(words.front(), "/usage");
}

std::string renderUsageSummary(const UsageResult* usage) {
  if (usage == nullptr)
    return "No usage data returned.";
  return fmt::format("--- Current Plan Usage ---\nOrganization: {}\nPlan: {}\nStored Chunks: {}\n"
                     "Stored Memories: {}\nSearch Requests (24h): {}\nIngestion Requests: {}\n"
                     "Approx Tokens Stored: {}\n--------------------------",
                     usage->OrganizationID, usage->Plan, usage->StoredChunks, usage->StoredMemories,
                     usage->SearchRequests24h, usage->IngestionRequests, usage->ApproxTokensStored);
}

// Example: "Please fix the analyze step" matches no implement word, then matches "fix", so it
// returns "fix" and the analyze rule is never tried. A leading "/FIX" also matches, because the
// text is lower-cased before the prefix test.
std::string inferCommandIntent(std::string_view input) {
  std::string text = normalizedInput(input);
  for (const auto& rule : kIntentRules) {
    if (base::hasPrefix(text, rule.slashCommand) || base::containsAny(text, rule.words)) {
      return std::string(rule.intent);
    }
  }
  return std::string(kDefaultIntent);
}

// This function does not normalize. std::string_view::find is case-sensitive, so callers must pass
// lower-cased text, as inferCommandTaskShapeProfile does.
bool looksLikeImplementationDiscovery(std::string_view text) {
  if (base::trimSpace(text).empty())
    return false;
  // Each phrase adds at most one hit, however often it occurs in the text.
  int hits = 0;
  for (std::string_view phrase : kDiscoveryPhrases) {
    if (text.find(phrase) != std::string_view::npos)
      ++hits;
  }
  return hits >= 2 || base::containsAny(text, kStrongDiscoveryPhrases);
}

// Precedence runs as follows: the discovery test, then architecture words, then pull-request
// words, then the intent's shape, then the default. Example: "review this pr" with intent
// "analyze" matches no discovery or architecture phrase but contains "this pr". It gets
// localized_pr_analysis: budget small, bounded exploration, 1 hop, 2 analogs, direct answer and
// diff preferred.
taskShapeProfile inferCommandTaskShapeProfile(std::string_view input, std::string_view intent) {
  std::string text = normalizedInput(input);
  if (looksLikeImplementationDiscovery(text))
    return profileFor("implementation_discovery");
  for (const auto& rule : kShapeRules) {
    if (base::containsAny(text, rule.words))
      return profileFor(rule.taskShape);
  }
  // With "explain", or any intent missing from the table, the view is empty and the default shape
  // is used.
  std::string_view shape = lookup(kShapeByIntent, intent);
  return profileFor(shape.empty() ? kDefaultShape : shape);
}

// The sentences come in a fixed order: request kind, scope summary, direct-answer and diff
// preferences, exploration sentence, subagent sentence, hop limit, analog limit, contract. Example
// for a "fix" with targeted_bugfix: the code-change opening, then scope with
// exploration_mode=bounded and budget_profile=small, then the direct-answer, bounded and disabled
// sentences, then 2 hops, 2 analogs and the contract.
std::string buildAutomaticCommandScopingInstruction(
    std::string_view intent, std::string_view taskShape, std::string_view budgetProfile,
    std::string_view explorationMode, std::string_view subagentPolicy, int64_t maxCrossServiceHops,
    int64_t maxPatternAnalogs, bool preferDirectAnswer, bool preferDiff) {
  std::string out = isChangeIntent(intent)
                        ? "Treat this as a repository-grounded code change request. "
                        : "Treat this as a repository-grounded analysis request. ";
  out += fmt::format(
      "Automatic execution scope: task_shape={}, exploration_mode={}, budget_profile={}. ",
      taskShape, explorationMode, budgetProfile);
  if (preferDirectAnswer) {
    out += "Prefer answering directly from the current evidence once it is sufficient. ";
  }
  if (preferDiff) {
    out += "Prefer diff-local evidence, changed files, and immediate neighbors over broad "
           "repository scans. ";
  }
  // Modes without a sentence add nothing.
  out += lookup(kExplorationSentences, explorationMode);
  out += lookup(kSubagentSentences, subagentPolicy);
  // A zero or negative limit drops the whole sentence.
  if (maxCrossServiceHops > 0) {
    out += fmt::format(
        "Keep cross-service tracing within {} hop(s) unless the request explicitly asks for "
        "architecture-wide tracing. ",
        maxCrossServiceHops);
  }
  if (maxPatternAnalogs > 0) {
    out +=
        fmt::format("Limit analogous-pattern lookup to {} strong example(s).", maxPatternAnalogs);
  }
  // The contract also goes with an analyze or explain request whose text looked like
  // implementation discovery.
  if (isChangeIntent(intent) || taskShape == "implementation_discovery") {
    out += kMinimumContextContract;
  }
  // Removes the trailing space that each appended sentence leaves behind.
  return base::trimSpace(out);
}

void putTaskShapeKeys(ojson& context, const taskShapeProfile& p) {
  auto putText = [&](const char* key, std::string_view value) {
    if (!value.empty())
      context[key] = std::string(value);
  };
  putText("task_shape", p.TaskShape);
  // No entry in kProfiles sets ScopeWidth, so the profiles of this file never write "scope_width".
  putText("scope_width", p.ScopeWidth);
  putText("budget_profile", p.BudgetProfile);
  putText("exploration_mode", p.ExplorationMode);
  putText("subagent_policy", p.SubagentPolicy);
  if (p.MaxCrossServiceHops > 0)
    context["max_cross_service_hops"] = p.MaxCrossServiceHops;
  if (p.MaxPatternAnalogs > 0)
    context["max_pattern_analogs"] = p.MaxPatternAnalogs;
  if (p.PreferDirectAnswer)
    context["prefer_direct_answer_from_available_evidence"] = true;
  if (p.PreferDiff)
    context["prefer_diff_or_changed_files"] = true;
}

// The intent is always one of five non-empty names. The instruction always begins with an opening
// sentence, so both keys are always written.
JSONObject buildAutomaticExecutionContext(std::string_view input) {
  std::string intent = inferCommandIntent(input);
  taskShapeProfile p = inferCommandTaskShapeProfile(input, intent);
  std::string instruction = buildAutomaticCommandScopingInstruction(
      intent, p.TaskShape, p.BudgetProfile, p.ExplorationMode, p.SubagentPolicy,
      p.MaxCrossServiceHops, p.MaxPatternAnalogs, p.PreferDirectAnswer, p.PreferDiff);

  ojson ctx = ojson::object();
  if (!intent.empty())
    ctx["request_intent"] = intent;
  putTaskShapeKeys(ctx, p);
  auto putText = [&](const char* key, std::string_view value) {
    if (!value.empty())
      ctx[key] = std::string(value);
  };
  putText("request_intent_instruction", instruction);
  // ordered_json keeps insertion order, so the keys are re-sorted here to give the ascending order
  // callers get.
  base::gojson::sortKeys(ctx);
  return JSONObject::from(ctx);
}

base::Result<SkillExecuteResult>
Client::ExecuteCommand(const base::Context& ctx, std::string_view input, std::string_view projectID,
                       std::string_view namespaceID, const CommandExecuteOptions& opts) {
  // "/usage" skips the skills endpoint. The result is built locally, marked explicit, with the
  // summary as prompt and an empty context.
  if (isUsageCommand(input)) {
    TRY_ASSIGN(auto usage, Usage(ctx));
    SkillExecuteResult out;
    out.Intent = "usage";
    out.Explicit = true;
    out.RenderedPrompt = renderUsageSummary(&usage);
    out.Context = JSONObject::empty();
    return out;
  }

  // Empty identifiers and options are left out of the body instead of being sent as empty strings.
  ojson body = {{"input", std::string(input)}};
  if (JSONObject context = buildAutomaticExecutionContext(input); context.size() > 0) {
    body["context"] = context.json();
  }
  auto putText = [&](const char* key, std::string_view value) {
    if (!value.empty())
      body[key] = std::string(value);
  };
  putText("project_id", projectID);
  putText("namespace_id", namespaceID);
  putText("repository_uuid", opts.RepositoryUUID);
  putText("model", opts.Model);
  putText("agent", opts.Agent);
  putText("agent_profile_slug", opts.AgentProfileSlug);
  putText("session_id", opts.SessionID);
  putText("organization_id", opts.OrganizationID);
  // Sorted like the context, so the body's keys go out in ascending order.
  base::gojson::sortKeys(body);

  // Request failures come back unchanged. Only a failure to decode the answer gets the parse
  // message as a prefix.
  TRY_ASSIGN(const auto answer, doRequest(ctx, "POST", "/v1/skills/execute", body));
  TRY_ASSIGN_WRAP(auto out, "failed to parse command execute response",
                  decodeJSON<SkillExecuteResult>(answer));
  return out;
}

} // namespace quorvel
