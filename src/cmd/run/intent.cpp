/*
 * Classifies a request and fills the run context with guidance for the model. inferIntent picks an
 * intent from English and Portuguese keyword lists, and inferTaskShapeProfile maps the input and
 * intent to one of eight fixed profiles. enrichIntentContext writes the focus text, the local tool
 * catalogue, the profile keys and an instruction built from the intent,
 * buildAutomaticScopingInstruction and buildAnchorInstruction. The anchor text comes from matched
 * paths and directories already in the context, so those keys must be set before
 * enrichIntentContext runs. The remaining helpers serve the history code: the last assistant
 * answer, whole-input language follow-ups and normalised string lists.
 */
#include "cmd/run/intent.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/text.h"

namespace cmd {
namespace {

using Json = nlohmann::ordered_json;
using Terms = std::vector<std::string_view>;

// Words that classify an input as a fix; this list is checked before the analyze and implement
// lists, so it wins when several lists match.
const Terms& fixWords() {
  static const Terms t = {
      "bug",      "erro",     "error",     "falha", "quebrou", "quebra", "corrija",
      "corrigir", "conserte", "consertar", "fix",   "debug",   "arrume", "resolver problema"};
  return t;
}
// Review words, checked only when no fix word matches.
const Terms& analyzeWords() {
  static const Terms t = {"analise", "analisar", "review", "revisar", "inspecione", "inspecionar"};
  return t;
}
// Change words, checked last; both "faça" and the unaccented "faca" are listed so either spelling
// matches.
const Terms& implementWords() {
  static const Terms t = {"implemente", "implementar", "adicione", "adicionar",
                          "crie",       "criar",       "mude",     "mudar",
                          "altere",     "alterar",     "refatore", "refatorar",
                          "faça",       "faca",        "atualize", "atualizar"};
  return t;
}

// Profile for blank input, which never reaches the keyword checks.
const taskShapeProfile kEmptyInputDiscovery{
    "open_discovery", "balanced", "bounded", "conditional", 2, 2, false, false, "medium"};
// Chosen for architecture and tracing phrases, whatever the intent.
const taskShapeProfile kArchitectural{
    "architectural_analysis", "wide", "broad", "enabled", 6, 6, false, false, "broad"};
// Shares the open_discovery task shape with the blank-input profile but with wider values; chosen
// for exhaustive-analysis phrases or the context intent.
const taskShapeProfile kBroadDiscovery{
    "open_discovery", "wide", "broad", "conditional", 5, 5, false, false, "broad"};
// Chosen for pull request and diff phrases before any intent-based choice; it is the only profile
// whose two boolean values are both true.
const taskShapeProfile kPullRequest{
    "localized_pr_analysis", "small", "bounded", "disabled", 1, 2, true, true, "narrow"};
// Used for the fix intent when no phrase rule matched.
const taskShapeProfile kBugfix{"targeted_bugfix", "small", "bounded", "disabled", 2, 2, true, false,
                               "narrow"};
// Used for the analyze intent when no phrase rule matched.
const taskShapeProfile kAnalysis{
    "targeted_analysis", "balanced", "bounded", "conditional", 2, 3, true, false, "medium"};
// Used for the implement intent when no phrase rule matched.
const taskShapeProfile kImplementation{
    "implementation_multifile", "balanced", "bounded", "conditional", 3, 3, false, false, "medium"};
// Fallback for every other intent, including explain and an empty intent.
const taskShapeProfile kExplanation{
    "repository_explanation", "balanced", "bounded", "disabled", 2, 2, true, false, "medium"};

// enrichIntentContext writes this as repository_focus on every call.
constexpr std::string_view kRepositoryFocus =
    "The request is about the current repository codebase. Prefer repository code, symbols, "
    "files, and concrete implementation details over generic advice.";
// Instruction for the analyze and explain intents.
constexpr std::string_view kExplanationInstruction =
    "Treat this as a repository explanation request. Explain using the codebase context, and "
    "avoid generic high-level advice when repository evidence exists.";
// Used for fix and implement; it names local_runtime_capabilities, the key that
// enrichIntentContext fills from localRuntimeCapabilities.
constexpr std::string_view kCodeChangeInstruction =
    "Treat this as a code change request. Produce implementation-oriented output grounded in "
    "the repository. Only edit files whose paths and extensions are coherent with the "
    "repository language and observed files. Anchor changes to the repository areas that are "
    "most relevant to the request; prefer updating those files or creating nearby files in "
    "the same directories instead of inventing distant entrypoints or generic examples. Never "
    "invent frontend files such as src/*.js unless the repository evidence explicitly shows "
    "that stack. Prefer deterministic code_edits for repository changes. If you need more "
    "evidence before producing code edits, propose local tool actions only from "
    "local_runtime_capabilities. Use filesystem write tools only when a local runtime action "
    "is explicitly the right next step. Always explain the cause of the issue or the reason "
    "for the change before summarizing the code changes.";
// Stored as change_response_contract, only for fix and implement.
constexpr std::string_view kChangeResponseContract =
    "If you propose or apply code changes, include a brief cause analysis first, then describe "
    "what was changed in the repository.";

// The existing text, one blank, the addition; trimmed.
void appendInstruction(Json& context, const std::string& addition) {
  // A missing or non-string instruction counts as empty and is replaced rather than joined.
  std::string existing;
  auto it = context.find("request_intent_instruction");
  if (it != context.end() && it->is_string())
    existing = it->get<std::string>();
  // Example: "A." plus "B." gives "A. B."; when nothing exists yet, the trimmed addition is stored
  // on its own.
  context["request_intent_instruction"] =
      existing.empty() ? base::trimSpace(addition) : base::trimSpace(existing + " " + addition);
}

} // namespace

intentTriple inferIntent(std::string_view input) {
  // Blank input means explain; the source tag is always "heuristic".
  std::string text = base::toLowerUnicode(base::trimSpace(input));
  if (text.empty())
    return {"explain", "/explain", "heuristic"};
  // A slash-prefixed input yields an empty intent and trigger.
  if (text.starts_with("/"))
    return {"", "", "heuristic"};
  // Order decides ties: "revisar o erro" holds both a fix word and an analyze word, and it is
  // classified as fix.
  if (base::containsAny(text, fixWords()))
    return {"fix", "/fix", "heuristic"};
  if (base::containsAny(text, analyzeWords()))
    return {"analyze", "/analyze", "heuristic"};
  if (base::containsAny(text, implementWords()))
    return {"implement", "/implement", "heuristic"};
  // An input that matches no list defaults to explain.
  return {"explain", "/explain", "heuristic"};
}

std::string normalizeClassifiedIntentLocal(std::string_view raw) {
  std::string text = base::toLowerUnicode(base::trimSpace(raw));
  // Quotes, backticks, whitespace and sentence punctuation are trimmed from both ends before the
  // first word is taken.
  constexpr std::string_view kStrip = " \n\r\t`\"'.:,;!?";
  size_t start = text.find_first_not_of(kStrip);
  if (start == std::string::npos)
    return "";
  // start is a valid index here, so find_last_not_of also finds a character and the length is at
  // least one.
  text = text.substr(start, text.find_last_not_of(kStrip) - start + 1);
  // Keeps the first word, or the whole string when it has no whitespace: "Implement it." gives
  // "implement", but "fix, then test" gives "fix," and is rejected.
  text = text.substr(0, text.find_first_of(" \t\r\n"));
  for (std::string_view ok : {"fix", "analyze", "context", "explain", "implement"}) {
    if (text == ok)
      return text;
  }
  // Any other word, including a plural such as "fixes", yields an empty string.
  return "";
}

taskShapeProfile inferTaskShapeProfile(std::string_view input, std::string_view intent) {
  // Phrase rules run before intent rules, so "fix the trace output" gets the architectural profile
  // because "trace" appears.
  std::string text = base::toLowerUnicode(base::trimSpace(input));
  if (text.empty())
    return kEmptyInputDiscovery;
  if (base::containsAny(text, {"arquitetura", "architecture", "cross-service", "cross service",
                               "end-to-end", "end to end", "cadeia completa", "chain", "tracing",
                               "trace", "across services", "whole architecture"}))
    return kArchitectural;
  // The context intent reaches broad discovery here even without a phrase match.
  if (base::containsAny(text, {"analise isso tudo", "analyze everything", "panorama completo",
                               "full discovery"}) ||
      intent == "context")
    return kBroadDiscovery;
  // Reached only when no architectural or broad phrase matched; "diff" or "this pr" then outrank
  // the intent.
  if (base::containsAny(text,
                        {"esse pr", "este pr", "this pr", "pull request", "diff", "changed files",
                         "arquivos alterados", "o que falta", "what is missing", "faltando"}))
    return kPullRequest;
  if (intent == "fix")
    return kBugfix;
  if (intent == "analyze")
    return kAnalysis;
  if (intent == "implement")
    return kImplementation;
  return kExplanation;
}

std::string buildAutomaticScopingInstruction(std::string_view intent, const taskShapeProfile& p) {
  // A blank task shape gives no instruction, so enrichIntentContext appends nothing.
  if (base::trimSpace(p.TaskShape).empty())
    return "";
  // Built in a fixed order: the key=value header, then one sentence for each set flag, the bounded
  // mode, the sub-agent policy, each positive limit and the intent.
  std::string s = "Automatic execution scope: task_shape=" + std::string(p.TaskShape);
  if (!p.ExplorationMode.empty())
    s += ", exploration_mode=" + std::string(p.ExplorationMode);
  if (!p.BudgetProfile.empty())
    s += ", budget_profile=" + std::string(p.BudgetProfile);
  s += ".";
  if (p.PreferDirectAnswer)
    s += " Prefer answering directly from the current evidence once it is sufficient.";
  if (p.PreferDiff)
    s += " Prefer changed files, diff-local evidence, and immediate neighbors over broad "
         "repository scans.";
  if (p.ExplorationMode == "bounded")
    s += " Avoid broad exploration, repo-wide confirmation loops, and unnecessary pattern "
         "hunting unless the current evidence is clearly insufficient.";
  // An "enabled" policy, or any other value, adds no sub-agent sentence.
  if (p.SubagentPolicy == "disabled")
    s += " Do not expand into sub-agent style discovery or broad decomposition unless a "
         "concrete evidence gap blocks the answer.";
  else if (p.SubagentPolicy == "conditional")
    s += " Escalate exploration only when a concrete evidence gap remains after checking the "
         "most relevant files and direct dependencies.";
  // A limit of zero or below adds no sentence.
  if (p.MaxCrossServiceHops > 0)
    s += " Keep cross-service tracing within " + std::to_string(p.MaxCrossServiceHops) +
         " hop(s) unless the request explicitly asks for architecture-wide tracing.";
  if (p.MaxPatternAnalogs > 0)
    s += " Limit analogous-pattern lookup to " + std::to_string(p.MaxPatternAnalogs) +
         " strong example(s).";
  // The intent is compared exactly, so "Explain" adds no summary sentence.
  if (intent == "analyze" || intent == "explain")
    s += " Summarize the answer once sufficient evidence is available instead of continuing "
         "discovery for completeness alone.";
  return base::trimSpace(s);
}

// A fixed catalogue of command templates, each starting with "filesystem" except the final "shell"
// entry, in which commands that write content take it as base64 arguments; it is built on the
// first call and returned by reference.
const std::vector<std::string>& localRuntimeCapabilities() {
  static const std::vector<std::string> caps = {
      "filesystem pwd",
      "filesystem read <path>",
      "filesystem read_range <path> <start_line> <end_line>",
      "filesystem list <path>",
      "filesystem tree <path>",
      "filesystem find <path_fragment>",
      "filesystem search <pattern> [path]",
      "filesystem exists <path>",
      "filesystem stat <path>",
      "filesystem mkdir <path>",
      "filesystem write_b64 <path> <base64_content>",
      "filesystem append_b64 <path> <base64_content>",
      "filesystem replace_b64 <path> <old_base64> <new_base64>",
      "filesystem insert_b64 <path> <line> <base64_content>",
      "filesystem replace_range_b64 <path> <start_line> <end_line> <base64_content>",
      "filesystem replace_regex_b64 <path> <pattern_base64> <replacement_base64>",
      "filesystem go_import_add <path> <import_path>",
      "filesystem go_func_upsert_b64 <path> <func_name> <base64_func_decl>",
      "filesystem go_type_upsert_b64 <path> <type_name> <base64_type_decl>",
      "filesystem go_method_upsert_b64 <path> <method_name> <base64_method_decl>",
      "filesystem go_interface_upsert_b64 <path> <interface_name> <base64_interface_decl>",
      "filesystem go_var_upsert_b64 <path> <var_name> <base64_var_decl>",
      "filesystem go_const_upsert_b64 <path> <const_name> <base64_const_decl>",
      "filesystem js_import_add_b64 <path> <base64_import_stmt>",
      "filesystem js_func_upsert_b64 <path> <func_name> <base64_func_decl>",
      "filesystem js_class_upsert_b64 <path> <class_name> <base64_class_decl>",
      "filesystem js_const_upsert_b64 <path> <const_name> <base64_const_decl>",
      "filesystem ts_type_upsert_b64 <path> <type_name> <base64_type_decl>",
      "filesystem ts_interface_upsert_b64 <path> <interface_name> <base64_interface_decl>",
      "filesystem ts_enum_upsert_b64 <path> <enum_name> <base64_enum_decl>",
      "filesystem py_import_add_b64 <path> <base64_import_stmt>",
      "filesystem py_func_upsert_b64 <path> <func_name> <base64_func_decl>",
      "filesystem py_class_upsert_b64 <path> <class_name> <base64_class_decl>",
      "filesystem py_dataclass_upsert_b64 <path> <class_name> <base64_class_decl>",
      "filesystem py_method_upsert_b64 <path> <Class.method> <base64_method_decl>",
      "filesystem py_assign_upsert_b64 <path> <name> <base64_assignment>",
      "filesystem ruby_require_add_b64 <path> <base64_require_stmt>",
      "filesystem ruby_class_upsert_b64 <path> <class_name> <base64_class_decl>",
      "filesystem ruby_module_upsert_b64 <path> <module_name> <base64_module_decl>",
      "filesystem ruby_method_upsert_b64 <path> <method_name> <base64_method_decl>",
      "filesystem perl_use_add_b64 <path> <base64_use_stmt>",
      "filesystem perl_sub_upsert_b64 <path> <sub_name> <base64_sub_decl>",
      "filesystem perl_package_upsert_b64 <path> <package_name> <base64_package_decl>",
      "filesystem lua_require_add_b64 <path> <base64_require_stmt>",
      "filesystem lua_function_upsert_b64 <path> <function_name> <base64_function_decl>",
      "filesystem lua_table_upsert_b64 <path> <table_name> <base64_table_decl>",
      "filesystem csharp_using_add_b64 <path> <base64_using_stmt>",
      "filesystem csharp_class_upsert_b64 <path> <class_name> <base64_class_decl>",
      "filesystem csharp_interface_upsert_b64 <path> <interface_name> <base64_interface_decl>",
      "filesystem csharp_enum_upsert_b64 <path> <enum_name> <base64_enum_decl>",
      "filesystem csharp_method_upsert_b64 <path> <method_name> <base64_method_decl>",
      "filesystem php_use_add_b64 <path> <base64_use_stmt>",
      "filesystem php_func_upsert_b64 <path> <func_name> <base64_func_decl>",
      "filesystem php_class_upsert_b64 <path> <class_name> <base64_class_decl>",
      "filesystem php_trait_upsert_b64 <path> <trait_name> <base64_trait_decl>",
      "filesystem php_method_upsert_b64 <path> <method_name> <base64_method_decl>",
      "filesystem java_import_add_b64 <path> <base64_import_stmt>",
      "filesystem java_class_upsert_b64 <path> <class_name> <base64_class_decl>",
      "filesystem java_interface_upsert_b64 <path> <interface_name> <base64_interface_decl>",
      "filesystem java_enum_upsert_b64 <path> <enum_name> <base64_enum_decl>",
      "filesystem java_method_upsert_b64 <path> <method_name> <base64_method_decl>",
      "filesystem scala_import_add_b64 <path> <base64_import_stmt>",
      "filesystem scala_class_upsert_b64 <path> <class_name> <base64_class_decl>",
      "filesystem scala_object_upsert_b64 <path> <object_name> <base64_object_decl>",
      "filesystem scala_trait_upsert_b64 <path> <trait_name> <base64_trait_decl>",
      "filesystem scala_def_upsert_b64 <path> <def_name> <base64_def_decl>",
      "filesystem kotlin_import_add_b64 <path> <base64_import_stmt>",
      "filesystem kotlin_class_upsert_b64 <path> <class_name> <base64_class_decl>",
      "filesystem kotlin_interface_upsert_b64 <path> <interface_name> <base64_interface_decl>",
      "filesystem kotlin_enum_upsert_b64 <path> <enum_name> <base64_enum_decl>",
      "filesystem kotlin_fun_upsert_b64 <path> <fun_name> <base64_fun_decl>",
      "filesystem swift_import_add_b64 <path> <base64_import_stmt>",
      "filesystem swift_class_upsert_b64 <path> <class_name> <base64_class_decl>",
      "filesystem swift_struct_upsert_b64 <path> <struct_name> <base64_struct_decl>",
      "filesystem swift_enum_upsert_b64 <path> <enum_name> <base64_enum_decl>",
      "filesystem swift_func_upsert_b64 <path> <func_name> <base64_func_decl>",
      "filesystem dart_import_add_b64 <path> <base64_import_stmt>",
      "filesystem dart_class_upsert_b64 <path> <class_name> <base64_class_decl>",
      "filesystem dart_enum_upsert_b64 <path> <enum_name> <base64_enum_decl>",
      "filesystem dart_function_upsert_b64 <path> <function_name> <base64_function_decl>",
      "filesystem rust_use_add_b64 <path> <base64_use_stmt>",
      "filesystem rust_fn_upsert_b64 <path> <fn_name> <base64_fn_decl>",
      "filesystem rust_struct_upsert_b64 <path> <struct_name> <base64_struct_decl>",
      "filesystem rust_trait_upsert_b64 <path> <trait_name> <base64_trait_decl>",
      "filesystem rust_impl_upsert_b64 <path> <target_name> <base64_impl_block>",
      "filesystem rust_enum_upsert_b64 <path> <enum_name> <base64_enum_decl>",
      "filesystem rust_const_upsert_b64 <path> <const_name> <base64_const_decl>",
      "filesystem move <src_path> <dst_path>",
      "filesystem copy <src_path> <dst_path>",
      "filesystem json_set_b64 <path> <json_path> <value_base64>",
      "filesystem json_merge_b64 <path> <object_base64>",
      "filesystem json_append_b64 <path> <json_path> <value_base64>",
      "filesystem json_insert_b64 <path> <json_path> <index> <value_base64>",
      "filesystem json_delete <path> <json_path>",
      "filesystem env_set_b64 <path> <key> <value_base64>",
      "filesystem env_delete <path> <key>",
      "filesystem ini_set_b64 <path> <section.key|key> <value_base64>",
      "filesystem ini_delete <path> <section.key|key>",
      "filesystem properties_set_b64 <path> <key> <value_base64>",
      "filesystem properties_delete <path> <key>",
      "filesystem toml_set_b64 <path> <section.key|key> <value_base64>",
      "filesystem toml_merge_b64 <path> <object_base64>",
      "filesystem toml_delete <path> <section.key|key>",
      "filesystem yaml_set_b64 <path> <yaml_path> <value_base64>",
      "filesystem yaml_merge_b64 <path> <object_base64>",
      "filesystem yaml_delete <path> <yaml_path>",
      "filesystem xml_set_b64 <path> <xml_path> <value_base64>",
      "filesystem xml_merge_b64 <path> <object_base64>",
      "filesystem xml_delete <path> <xml_path>",
      "filesystem delete <path>",
      "shell [cwd=<path>] [timeout=<duration>] -- <command>"};
  return caps;
}

nlohmann::ordered_json& enrichIntentContext(nlohmann::ordered_json& context, std::string_view input,
                                            std::string_view intent) {
  // A null or non-object context is replaced by an empty object; existing members of an object are
  // kept unless they are overwritten below.
  if (!context.is_object())
    context = Json::object();
  // Both keys are overwritten on every call.
  context["repository_focus"] = kRepositoryFocus;
  context["local_runtime_capabilities"] = localRuntimeCapabilities();
  // request_intent is only ever set, never removed, so a blank intent leaves any earlier value in
  // place.
  if (!base::trimSpace(intent).empty())
    context["request_intent"] = intent;
  taskShapeProfile p = inferTaskShapeProfile(input, intent);
  // putTaskShapeKeys receives the profile chosen from the input and intent.
  quorvel::putTaskShapeKeys(context, p);
  // Intents are matched exactly and case-sensitively; for any other intent
  // request_intent_instruction is not reset, so an existing value gets the scoping and anchor text
  // appended.
  if (intent == "analyze" || intent == "explain") {
    context["request_intent_instruction"] = kExplanationInstruction;
  } else if (intent == "fix" || intent == "implement") {
    context["request_intent_instruction"] = kCodeChangeInstruction;
    context["change_response_contract"] = kChangeResponseContract;
  }
  if (std::string scoping = buildAutomaticScopingInstruction(intent, p); !scoping.empty())
    appendInstruction(context, scoping);
  // Anchors read local_repo_matched_paths and local_repo_matched_dirs from this same context, so
  // they take effect only when set before the call.
  if (std::string anchors = buildAnchorInstruction(context); !anchors.empty())
    appendInstruction(context, anchors);
  return context;
}

std::string lastAssistantMessage(const std::vector<ChatTurn>& turns) {
  // Walks from the newest turn backwards, matching the role case-insensitively after trimming and
  // skipping blank assistant turns.
  for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
    if (!base::equalFold(base::trimSpace(it->Role), "assistant"))
      continue;
    std::string content = base::trimSpace(it->Content);
    if (!content.empty())
      return content;
  }
  return "";
}

std::string detectLanguageFollowup(std::string_view input) {
  std::string text = base::toLowerUnicode(base::trimSpace(input));
  // The whole trimmed, lower-cased input must equal a phrase: "  English " gives "en", but
  // "english please" gives nothing.
  for (std::string_view p : {"english", "ingles", "in english", "em ingles"})
    if (text == p)
      return "en";
  for (std::string_view p : {"spanish", "espanhol", "in spanish", "em espanhol"})
    if (text == p)
      return "es";
  for (std::string_view p : {"portuguese", "portugues", "in portuguese", "em portugues"})
    if (text == p)
      return "pt-BR";
  return "";
}

bool isExecutionIntent(std::string_view intent) {
  std::string v = base::toLowerUnicode(base::trimSpace(intent));
  // Case and surrounding whitespace are ignored, and "execute" counts as well as fix and
  // implement.
  return v == "fix" || v == "execute" || v == "implement";
}

// A null pointer or a non-array gives nothing; non-string items are skipped, items are trimmed and
// blanks are dropped.
std::vector<std::string> normalizedContextStringList(const nlohmann::ordered_json* value) {
  if (!value || !value->is_array())
    return {};
  // The set removes duplicates and sorts by byte order, so the result does not keep the original
  // order.
  std::set<std::string> unique;
  for (const auto& item : *value) {
    if (!item.is_string())
      continue;
    std::string text = base::trimSpace(item.get<std::string>());
    if (!text.empty())
      unique.insert(std::move(text));
  }
  return {unique.begin(), unique.end()};
}

std::string buildAnchorInstruction(const nlohmann::ordered_json& context) {
  auto member = [&](const char* key) -> const Json* {
    if (!context.is_object())
      return nullptr;
    auto it = context.find(key);
    return it == context.end() ? nullptr : &*it;
  };
  // Missing keys or a non-object context give empty lists.
  auto paths = normalizedContextStringList(member("local_repo_matched_paths"));
  auto dirs = normalizedContextStringList(member("local_repo_matched_dirs"));
  if (paths.empty() && dirs.empty())
    return "";
  // Takes the first four in sorted order, so six paths "a" to "f" list only a, b, c and d.
  auto firstFour = [](std::vector<std::string> v) {
    if (v.size() > 4)
      v.resize(4);
    return base::join(v, ", ");
  };
  // With paths only, the text reads "Repository anchors for this request: prefer editing ...
  // x.cpp." followed by the closing Avoid sentence; the directories sentence appears only when
  // directories exist.
  std::string s = "Repository anchors for this request:";
  if (!paths.empty())
    s += " prefer editing or extending these files or their immediate neighbors: " +
         firstFour(paths) + ".";
  if (!dirs.empty())
    s += " Preferred directories: " + firstFour(dirs) + ".";
  s += " Avoid unrelated entrypoints, sample apps, or generic CRUD scaffolds unless the anchored "
       "files clearly indicate that pattern.";
  return s;
}

} // namespace cmd
