/*
 * Composes the context that goes with a run: it decides whether to ask the service for context,
 * whether to merge local repository matches into it, and records each decision in composition
 * statistics. buildExecutionContext drives the path. Explain and analyze intents rewrite the input
 * from local matches and stop. Other intents fetch the remote payload, judge it with
 * remoteContextSufficient, settle local usage through resolveLocalRepoContextUsage, then let
 * augmentWithLocalRepoContext add the repository profile and merge files through
 * mergeContextFiles. classifyIntent yields triples whose source is "classifier", and the decisions
 * treat that source differently from others.
 */
#include "cmd/run/composition.h"

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/jsondecode.h"
#include "base/text.h"
#include "cmd/run/client.h"
#include "cmd/run/config.h"

namespace cmd {
namespace {

using Json = nlohmann::ordered_json;
// Prefix of every local match's content and summary. shouldPreferLocalContextFile strips it before
// comparing lengths, and its words count among the local entry's tokens in snippetSimilarity.
constexpr std::string_view kLocalMarker = "LOCAL REPOSITORY MATCH\n";

bool isChange(std::string_view intent) {
  return intent == "fix" || intent == "implement";
}

// Size of the array under key; 0 when the map is not an object, the key is absent or the value is
// not an array.
size_t listLen(const ContextMap& m, const char* key) {
  if (!m.is_object())
    return 0;
  auto it = m.find(key);
  return it != m.end() && it->is_array() ? it->size() : 0;
}

std::string summaryOf(const ContextMap& m) {
  if (!m.is_object())
    return "";
  auto it = m.find("summary");
  return it != m.end() && it->is_string() ? base::trimSpace(it->get<std::string>()) : "";
}

std::string contentOf(const ContextMap& entry) {
  auto it = entry.find("content");
  return it != entry.end() && it->is_string() ? it->get<std::string>() : "";
}

bool emptyPayload(const ContextMap& m) {
  return !m.is_object() || m.empty();
}

// Content and summary both hold the marker plus the match text, so both fields of a merged local
// entry are marked.
Json localMatchToContextFile(const localContextMatch& m) {
  std::string text = std::string(kLocalMarker) + m.Content;
  return {{"path", m.Path}, {"content", text}, {"summary", text}};
}

std::string localRepoContextDescriptor(std::string_view intent) {
  if (isChange(intent))
    return "Includes local repository matches selected to support concrete repository changes.";
  if (intent == "analyze" || intent == "explain")
    return "Includes local repository matches selected to support repository explanation.";
  return "Includes direct matches from the current repository.";
}

} // namespace

// Non-strings give "", backslashes become slashes and "." counts as no path, so src\a.go and
// src/a.go index the same entry.
std::string normalizeContextPath(const ContextMap& value) {
  if (!value.is_string())
    return "";
  std::string p = base::replaceAll(base::trimSpace(value.get<std::string>()), "\\", "/");
  return p == "." ? "" : p;
}

// Lowercases, splits on whitespace, trims punctuation from each word's ends only, and keeps words
// of three or more bytes; "Hello, World! ok" gives {hello, world}.
std::set<std::string> uniqueSnippetTokens(std::string_view text) {
  constexpr std::string_view kStrip = ".,:;!?()[]{}\"'";
  std::set<std::string> out;
  for (const std::string& raw : base::fields(base::toLowerUnicode(text))) {
    size_t start = raw.find_first_not_of(kStrip);
    if (start == std::string::npos)
      continue;
    std::string word = raw.substr(start, raw.find_last_not_of(kStrip) - start + 1);
    if (word.size() >= 3)
      out.insert(std::move(word));
  }
  return out;
}

// Jaccard ratio of the token sets: "load user file" against "load user data" shares 2 of 4 tokens,
// giving 0.5. Two texts without tokens score 1; if only one has no tokens, the score is 0.
double snippetSimilarity(std::string_view a, std::string_view b) {
  auto ta = uniqueSnippetTokens(a);
  auto tb = uniqueSnippetTokens(b);
  if (ta.empty() && tb.empty())
    return 1;
  size_t shared = 0;
  for (const auto& t : ta)
    shared += tb.contains(t) ? 1 : 0;
  return static_cast<double>(shared) / static_cast<double>(ta.size() + tb.size() - shared);
}

// A duplicate needs two non-blank paths with the same last segment and contents scoring at least
// 0.9. A path without a slash is its own segment.
bool semanticDuplicateContextFile(const ContextMap& remote, const ContextMap& local) {
  auto pathOf = [](const ContextMap& e) {
    auto it = e.find("path");
    return it == e.end() ? std::string() : normalizeContextPath(*it);
  };
  std::string rp = pathOf(remote), lp = pathOf(local);
  if (rp.empty() || lp.empty())
    return false;
  auto base = [](const std::string& p) { return p.substr(p.rfind('/') + 1); };
  if (base(rp) != base(lp))
    return false;
  return snippetSimilarity(contentOf(remote), contentOf(local)) >= 0.9;
}

// Applies only to fix and implement. True when the existing entry's content, marker removed, is at
// least as long as the local one: 400 existing bytes against 250 local replaces it, 200 against
// 250 keeps the existing entry.
bool shouldPreferLocalContextFile(std::string_view intent, const ContextMap& existing,
                                  const ContextMap& local) {
  if (!isChange(intent))
    return false;
  auto len = [](const ContextMap& e) {
    std::string c = contentOf(e);
    if (base::hasPrefix(c, kLocalMarker))
      c.erase(0, kLocalMarker.size());
    return c.size();
  };
  return len(existing) >= len(local);
}

// Builds `files` fresh from the object entries of `existing`, dropping others. Each match is then
// placed by exact normalized path, else onto the first semantic duplicate among remote entries,
// else appended at the end.
mergeResult mergeContextFiles(const ContextMap& existing,
                              const std::vector<localContextMatch>& matches,
                              std::string_view intent, ContextMap& files) {
  mergeResult r;
  files = Json::array();
  // Maps each normalized path to its position; a repeated remote path points at its last copy.
  std::map<std::string, size_t> index;
  std::vector<std::pair<std::string, size_t>> remotes; // indexed remote entries: path, position
  if (existing.is_array()) {
    for (const auto& e : existing) {
      if (!e.is_object())
        continue;
      files.push_back(e);
      auto it = e.find("path");
      std::string p = it == e.end() ? "" : normalizeContextPath(*it);
      if (!p.empty()) {
        index[p] = files.size() - 1;
        remotes.emplace_back(p, files.size() - 1);
      }
    }
  }
  for (const auto& m : matches) {
    Json local = localMatchToContextFile(m);
    std::string lp = normalizeContextPath(local["path"]);
    // A path hit counts as overlap whether or not the local entry replaces it. The hit may be a
    // slot an earlier local match already took.
    if (auto it = index.find(lp); it != index.end()) {
      ++r.overlapByPath;
      if (shouldPreferLocalContextFile(intent, files[it->second], local)) {
        files[it->second] = std::move(local);
        r.changed = true;
      }
      continue;
    }
    bool duplicate = false;
    // Only the first semantic duplicate is considered; the loop breaks after it whether or not it
    // replaced anything.
    for (const auto& [rp, pos] : remotes) {
      if (!semanticDuplicateContextFile(files[pos], local))
        continue;
      duplicate = true;
      ++r.overlapSemantic;
      // A remote slot is replaced only while its path still points at it. Once an earlier match
      // took the slot, that path was erased from the index, so a second match cannot overwrite it.
      // An earlier copy of a repeated remote path is also left alone.
      auto still = index.find(rp);
      if (still != index.end() && still->second == pos &&
          shouldPreferLocalContextFile(intent, files[pos], local)) {
        files[pos] = std::move(local);
        // Reindexing under the local path lets a later match with that path hit this slot by path.
        index.erase(still);
        index[lp] = pos;
        r.changed = true;
      }
      break;
    }
    if (duplicate)
      continue;
    files.push_back(std::move(local));
    index[lp] = files.size() - 1;
    r.changed = true;
  }
  // Counts every match, including those dropped as overlaps.
  r.localFiles = static_cast<int64_t>(matches.size());
  return r;
}

// Keeps paths as given, untrimmed and in match order, skipping blank ones.
std::vector<std::string> buildMatchedPathList(const std::vector<localContextMatch>& matches) {
  std::vector<std::string> out;
  for (const auto& m : matches) {
    if (!base::trimSpace(m.Path).empty())
      out.push_back(m.Path);
  }
  return out;
}

// Sorted unique parent directories. Paths with no slash, or whose only slash is the first
// character, add nothing: "src/a.go", "src/b.go" and "main.go" give ["src"].
std::vector<std::string> buildMatchedDirList(const std::vector<localContextMatch>& matches) {
  std::set<std::string> dirs;
  for (const auto& m : matches) {
    auto slash = m.Path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : m.Path.substr(0, slash);
    if (!dir.empty() && dir != ".")
      dirs.insert(dir);
  }
  return {dirs.begin(), dirs.end()};
}

// Counts which of the seven keys are present. repository_language, which
// addRepositoryStructuralContext writes, is not among them.
int64_t countStructuralContextKeys(const ContextMap& context) {
  if (!context.is_object())
    return 0;
  int64_t n = 0;
  for (const char* key :
       {"repository_constraints", "repository_known_directories", "repository_allowed_extensions",
        "repository_root_markers", "local_repo_context", "local_repo_matched_paths",
        "local_repo_matched_dirs"})
    n += context.contains(key) ? 1 : 0;
  return n;
}

// The language is written even when the structural keys are withheld. Each key is set only for a
// non-empty profile value and overwrites what the service sent.
void addRepositoryStructuralContext(ContextMap& context, bool includeStructural,
                                    const repositoryProfile& profile) {
  if (!profile.Language.empty())
    context["repository_language"] = profile.Language;
  if (!includeStructural)
    return;
  if (!profile.AllowedExtensions.empty())
    context["repository_allowed_extensions"] = profile.AllowedExtensions;
  if (!profile.KnownDirectories.empty())
    context["repository_known_directories"] = profile.KnownDirectories;
  if (!profile.RootMarkers.empty())
    context["repository_root_markers"] = profile.RootMarkers;
  if (std::string c = buildRepositoryConstraints(profile); !c.empty())
    context["repository_constraints"] = c;
}

augmentResult augmentWithLocalRepoContext(ContextMap& context,
                                          const std::vector<localContextMatch>& matches,
                                          bool useMatches, const repositoryProfile& profile,
                                          std::string_view intent) {
  // A null or non-object context becomes an empty object, so the caller's payload is an object
  // afterwards.
  if (!context.is_object())
    context = Json::object();
  // A small repository whose remote context already lists files gets the language alone, without
  // extensions, directories, root markers or constraints.
  bool include = !(profile.SmallRepo && listLen(context, "files") > 0);
  addRepositoryStructuralContext(context, include, profile);
  augmentResult r;
  // Reports the match count even when the matches go unused.
  r.localFiles = static_cast<int64_t>(matches.size());
  // Without matches, or without leave to use them, the profile keys are still added but used stays
  // false.
  if (!useMatches || matches.empty())
    return r;
  auto filesIt = context.find("files");
  Json files;
  mergeResult merged =
      mergeContextFiles(filesIt == context.end() ? Json() : *filesIt, matches, intent, files);
  if (!files.empty()) {
    context["files"] = std::move(files);
    context["local_repo_matched_paths"] = buildMatchedPathList(matches);
    if (auto dirs = buildMatchedDirList(matches); !dirs.empty())
      context["local_repo_matched_dirs"] = dirs;
    context["local_repo_context"] = localRepoContextDescriptor(intent);
  }
  r.overlapByPath = merged.overlapByPath;
  r.overlapSemantic = merged.overlapSemantic;
  // Stays false when every match only overlapped an existing entry without replacing it.
  r.used = merged.changed;
  return r;
}

// A small repository needs one file or a summary. Analyze and explain need two files, or one with
// a summary. Fix and implement need three files, or two with a summary or any function, type or
// interface. Other intents need one file or a summary. A fix with two bare files is insufficient.
bool remoteContextSufficient(const ContextMap& remote, std::string_view intent,
                             const repositoryProfile& profile) {
  if (emptyPayload(remote))
    return false;
  size_t files = listLen(remote, "files");
  bool summary = !summaryOf(remote).empty();
  size_t code =
      listLen(remote, "functions") + listLen(remote, "types") + listLen(remote, "interfaces");
  if (profile.SmallRepo && (files >= 1 || summary))
    return true;
  if (intent == "analyze" || intent == "explain")
    return files >= 2 || (files >= 1 && summary);
  if (isChange(intent)) {
    if (files >= 3)
      return true;
    if (files == 2)
      return code >= 1 || summary;
    return false;
  }
  return files >= 1 || summary;
}

// For fix and implement, fewer than two files are always weak and three or more never. Two files
// are weak unless an evidence list is non-empty or a summary comes with key points. Other intents
// are weak only with no files, summary, evidence or entities.
bool adaptiveContextLooksWeak(const ContextMap& remote, std::string_view intent) {
  if (emptyPayload(remote))
    return true;
  size_t files = listLen(remote, "files");
  bool summary = !summaryOf(remote).empty();
  if (isChange(intent)) {
    if (files >= 3)
      return false;
    if (files < 2)
      return true;
    size_t evidence = listLen(remote, "functions") + listLen(remote, "types") +
                      listLen(remote, "interfaces") + listLen(remote, "evidence") +
                      listLen(remote, "entities") + listLen(remote, "relationships");
    if (evidence > 0)
      return false;
    return !(summary && listLen(remote, "key_points") > 0);
  }
  return files == 0 && !summary && listLen(remote, "evidence") == 0 &&
         listLen(remote, "entities") == 0;
}

// The first check that holds decides. No local matches wins even under legacy. The two including
// returns differ only in their label, which records a change intent from a source other than the
// classifier.
localUsage decideLocalRepoContextUsage(std::string_view policy, std::string_view intent,
                                       std::string_view intentSource, const ContextMap& remote,
                                       const std::vector<localContextMatch>& matches,
                                       const repositoryProfile& profile) {
  std::string p = normalizeContextPolicy(policy);
  if (matches.empty())
    return {false, p, "no_local_matches"};
  if (p == "legacy")
    return {true, p, "legacy_include"};
  if (profile.SmallRepo && listLen(remote, "files") >= 1)
    return {false, p, "small_repo_remote_present"};
  if (remoteContextSufficient(remote, intent, profile))
    return {false, p, "remote_sufficient"};
  if (intentSource != "classifier" && isChange(intent))
    return {true, p, "heuristic_intent_conservative"};
  return {true, p, "remote_insufficient"};
}

// Overrides a skip only under adaptive, for fix and implement, when the skip came from a
// sufficient or small-repository remote that still looks weak. A fix in a small repository whose
// remote has one file is first skipped as small_repo_remote_present; with under two files it looks
// weak, so the matches are used.
bool shouldAutoFallbackToLegacy(std::string_view policy, std::string_view intent,
                                const ContextMap& remote, size_t matchCount, bool useMatches,
                                std::string_view decision) {
  return normalizeContextPolicy(policy) == "adaptive" && !useMatches && matchCount > 0 &&
         isChange(intent) &&
         (decision == "remote_sufficient" || decision == "small_repo_remote_present") &&
         adaptiveContextLooksWeak(remote, intent);
}

localUsage resolveLocalRepoContextUsage(std::string_view policy, std::string_view intent,
                                        std::string_view intentSource, const ContextMap& remote,
                                        const std::vector<localContextMatch>& matches,
                                        const repositoryProfile& profile) {
  localUsage d =
      decideLocalRepoContextUsage(policy, intent, intentSource, remote, matches, profile);
  // The fallback carries its own policy label, which buildExecutionContext stores in the
  // statistics in place of the normalized configured policy.
  if (shouldAutoFallbackToLegacy(policy, intent, remote, matches.size(), d.use, d.decision))
    return {true, "adaptive_auto_legacy", "adaptive_weak_auto_legacy"};
  return d;
}

// ---- the two small requests ----

base::Result<intentTriple> Client::classifyIntent(const base::Context& ctx,
                                                  std::string_view prompt) {
  // Project and namespace are sent only when non-blank; keys are sorted before encoding.
  Json body = {{"input", std::string(prompt)}};
  if (std::string p = projectRef(); !base::trimSpace(p).empty())
    body["project_id"] = p;
  if (std::string n = namespaceRef(); !base::trimSpace(n).empty())
    body["namespace_id"] = n;
  base::gojson::sortKeys(body);
  auto req = newRequest("POST", "/v1/skills/classify-intent", base::gojson::marshal(body), true);
  TRY_ASSIGN(auto resp, send(ctx, req));
  // Any status but 200 fails with the status alone; the answer body is not read.
  if (resp.status != 200)
    return base::fail(fmt::format("intent API error ({})", resp.status));
  TRY_ASSIGN(Json answer, base::gojson::parse(resp.body));
  std::string raw;
  // A missing or null intent, or an answer that is not an object, leaves the raw intent empty. An
  // intent of another type fails with a field error.
  if (answer.is_object()) {
    auto it = answer.find("intent");
    if (it != answer.end() && it->is_string())
      raw = it->get<std::string>();
    else if (it != answer.end() && !it->is_null())
      return base::fail(
          base::jsondecode::fieldError(base::jsondecode::kindOf(*it), "", "intent", "string"));
  }
  std::string intent = normalizeClassifiedIntentLocal(raw);
  if (intent.empty())
    return base::fail("empty intent");
  // The command form prefixes a slash: "fix" yields {"fix", "/fix", "classifier"}.
  return intentTriple{intent, "/" + intent, "classifier"};
}

base::Result<std::optional<ContextMap>>
Client::fetchContextPayload(const base::Context& ctx, std::string_view projectID,
                            std::string_view namespaceID, std::string_view query,
                            std::string_view targetLanguage) {
  // The project identifier is checked trimmed but sent as given, while the query is sent trimmed;
  // top_k asks for ten results.
  if (base::trimSpace(query).empty() || base::trimSpace(projectID).empty())
    return std::optional<ContextMap>();
  Json body = {
      {"project_id", std::string(projectID)}, {"query", base::trimSpace(query)}, {"top_k", 10}};
  if (!base::trimSpace(namespaceID).empty())
    body["namespace_id"] = std::string(namespaceID);
  if (std::string lang = base::trimSpace(targetLanguage); !lang.empty())
    body["target_language"] = lang;
  base::gojson::sortKeys(body);
  auto req = newRequest("POST", "/v1/context", base::gojson::marshal(body), true);
  TRY_ASSIGN(auto resp, send(ctx, req));
  if (resp.status != 200)
    return base::fail(fmt::format("context API error ({})", resp.status));
  TRY_ASSIGN(Json payload, base::gojson::parse(resp.body));
  // A JSON null answer means no context; any other answer that is not an object fails with a type
  // error.
  if (payload.is_null())
    return std::optional<ContextMap>();
  if (!payload.is_object())
    return base::fail(
        base::jsondecode::valueError(base::jsondecode::kindOf(payload), "map[string]interface {}"));
  return std::optional<ContextMap>(std::move(payload));
}

executionContext Client::buildExecutionContext(const base::Context& ctx, std::string_view project,
                                               std::string_view ns, std::string_view input,
                                               const std::vector<ChatTurn>& turns,
                                               const intentTriple& triple) {
  executionContext out;
  // The task-shape profile reads the untrimmed input, while requests use the trimmed one.
  out.input = base::trimSpace(input);
  contextCompositionStats& s = out.stats;
  s.Policy = normalizeContextPolicy(config_.ContextPolicy);
  s.Intent = triple.intent;
  s.IntentSource = triple.source;
  taskShapeProfile shape = inferTaskShapeProfile(input, triple.intent);
  s.TaskShape = shape.TaskShape;
  s.BudgetProfile = shape.BudgetProfile;
  s.ExplorationMode = shape.ExplorationMode;
  repositoryProfile profile = detectLocalRepositoryProfile();
  s.RepoSmall = profile.SmallRepo;

  // A language follow-up to an earlier assistant reply returns with no context and no repository
  // scan.
  if (!detectLanguageFollowup(input).empty() && !lastAssistantMessage(turns).empty()) {
    s.LocalDecision = "language_followup";
    return out;
  }
  std::vector<localContextMatch> matches = collectLocalRepoMatches(input);
  // Explain and analyze never ask the service. The input is rewritten around the local matches
  // unless that yields blank text, and no context is attached.
  if (triple.intent == "explain" || triple.intent == "analyze") {
    s.LocalFiles = static_cast<int64_t>(matches.size());
    s.LocalDecision = "repository_scoped_input";
    if (std::string scoped = buildRepositoryScopedInputFromMatches(out.input, matches);
        !base::trimSpace(scoped).empty())
      out.input = scoped;
    return out;
  }
  // A failed context request counts as an empty remote context.
  ContextMap payload = nullptr;
  if (auto fetched = fetchContextPayload(ctx, project, ns, out.input, profile.Language);
      fetched && *fetched)
    payload = std::move(**fetched);
  // Set even when the fetch returned nothing without sending a request, as for a blank project.
  s.RemoteRequested = true;
  // Remote figures come from the payload before the local merge changes it.
  s.RemoteFiles = static_cast<int64_t>(listLen(payload, "files"));
  s.LocalFiles = static_cast<int64_t>(matches.size());
  s.RemoteSufficient = remoteContextSufficient(payload, triple.intent, profile);
  localUsage usage = resolveLocalRepoContextUsage(config_.ContextPolicy, triple.intent,
                                                  triple.source, payload, matches, profile);
  s.Policy = usage.policy;
  augmentResult aug =
      augmentWithLocalRepoContext(payload, matches, usage.use, profile, triple.intent);
  s.LocalFiles = aug.localFiles;
  s.OverlapByPath = aug.overlapByPath;
  s.OverlapSemantic = aug.overlapSemantic;
  s.UsedLocalMatches = aug.used;
  s.LocalDecision = usage.decision;
  // Counted after the merge, so it includes the local_repo_* keys added there.
  s.StructuralKeysUsed = countStructuralContextKeys(payload);
  // payload is an object here, since augmentWithLocalRepoContext makes it one.
  out.context = base::JSONObject::from(payload);
  return out;
}

} // namespace cmd
