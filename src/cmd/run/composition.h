/*
 * Declares the steps that build a run's context from the service's remote context, the local
 * repository matches and the repository profile. The decision functions take the context policy,
 * the intent, its source and the remote context, and return whether local matches are used. The
 * augment, structural and merge functions then write into a ContextMap and return counts of the
 * files added and their overlaps. The remaining helpers compare snippets, normalise paths and list
 * matched paths and directories for those steps.
 */
#pragma once
// Composing a run's context: the service's context for the prompt, local repository matches
// and structural facts about the repository, with the decisions of how they are combined.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/run/intent.h"
#include "cmd/run/repo_scan.h"
#include "cmd/run/telemetry.h"

namespace cmd {

using ContextMap = nlohmann::ordered_json; // an object, or null for "no context"

// What a run sends: the prompt text, the context object, and the statistics of how that context
// was composed.
struct executionContext {
  std::string input;        // what is sent as the prompt
  base::JSONObject context; // absent when no context is sent
  contextCompositionStats stats;
};

struct localUsage {
  bool use = false;
  std::string policy;
  std::string decision;
};

// Counts of local files and of path and semantic overlaps, plus whether local matches went into
// the context.
struct augmentResult {
  int64_t localFiles = 0;
  int64_t overlapByPath = 0;
  int64_t overlapSemantic = 0;
  bool used = false;
};

// The same counts as augmentResult, but `changed` reports whether the merged file list differs
// from the existing one.
struct mergeResult {
  int64_t localFiles = 0;
  int64_t overlapByPath = 0;
  int64_t overlapSemantic = 0;
  bool changed = false;
};

localUsage decideLocalRepoContextUsage(std::string_view policy, std::string_view intent,
                                       std::string_view intentSource, const ContextMap& remote,
                                       const std::vector<localContextMatch>& matches,
                                       const repositoryProfile& profile);
localUsage resolveLocalRepoContextUsage(std::string_view policy, std::string_view intent,
                                        std::string_view intentSource, const ContextMap& remote,
                                        const std::vector<localContextMatch>& matches,
                                        const repositoryProfile& profile);
// Receives only the number of matches, not the matches themselves, together with the decision text
// of a localUsage.
bool shouldAutoFallbackToLegacy(std::string_view policy, std::string_view intent,
                                const ContextMap& remote, size_t matchCount, bool useMatches,
                                std::string_view decision);
bool adaptiveContextLooksWeak(const ContextMap& remote, std::string_view intent);
bool remoteContextSufficient(const ContextMap& remote, std::string_view intent,
                             const repositoryProfile& profile);

// Changes `context` in place; with `useMatches` false the matches are passed but the result
// reports them as unused.
augmentResult augmentWithLocalRepoContext(ContextMap& context,
                                          const std::vector<localContextMatch>& matches,
                                          bool useMatches, const repositoryProfile& profile,
                                          std::string_view intent);
// Writes structural facts from the profile into `context` only as `includeStructural` allows.
void addRepositoryStructuralContext(ContextMap& context, bool includeStructural,
                                    const repositoryProfile& profile);
// The merged list goes to `merged`.
mergeResult mergeContextFiles(const ContextMap& existing,
                              const std::vector<localContextMatch>& matches,
                              std::string_view intent, ContextMap& merged);
bool shouldPreferLocalContextFile(std::string_view intent, const ContextMap& existing,
                                  const ContextMap& local);
bool semanticDuplicateContextFile(const ContextMap& remote, const ContextMap& local);
// Returns a double score for two snippet texts; uniqueSnippetTokens gives the token sets such a
// comparison can work on.
double snippetSimilarity(std::string_view a, std::string_view b);
std::set<std::string> uniqueSnippetTokens(std::string_view text);
// Takes a JSON value rather than a string, so a file entry's path field can be passed as it
// stands.
std::string normalizeContextPath(const ContextMap& value);
std::vector<std::string> buildMatchedPathList(const std::vector<localContextMatch>& matches);
std::vector<std::string> buildMatchedDirList(const std::vector<localContextMatch>& matches);
int64_t countStructuralContextKeys(const ContextMap& context);

} // namespace cmd
