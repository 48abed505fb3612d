#pragma once
// The effective rules document as the command line fetches and caches it
// (effective_rules.json in the workspace directory).
#include <algorithm>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/record.h"

namespace namespacecfg {

struct EffectiveRuleLayer {
  std::string Scope;
  std::string ScopeID;
  std::string OrganizationID;
  std::string UserID;
  std::string TeamID;
  std::string ProjectUUID;
  std::string NamespaceUUID;
  std::string RepositoryUUID;
  std::string RulesMarkdown;
  std::string UpdatedAt; // the service's text, never parsed
};

struct EffectiveRuleset {
  std::string OrganizationID;
  std::string UserID;
  std::string TeamID;
  std::string ProjectUUID;
  std::string NamespaceUUID;
  std::string RepositoryUUID;
  // nullopt is JSON null; an empty list is [].
  std::optional<std::vector<std::string>> Precedence;
  std::optional<std::vector<EffectiveRuleLayer>> Layers;
  std::string MergedMarkdown;
};

base::record::Record describeRecord(const EffectiveRuleLayer*);
base::record::Record describeRecord(const EffectiveRuleset*);

// JSON form, keys in field order, empty optional fields left out.
nlohmann::ordered_json toJSON(const EffectiveRuleLayer& layer);
nlohmann::ordered_json toJSON(const EffectiveRuleset& ruleset);

// Decodes the service's answer as encoding/json would (keys also match ignoring case, unknown
// keys are ignored, a value of the wrong type is an error).
base::Result<EffectiveRuleset> parseEffectiveRuleset(std::string_view json);

// The layout of effective_rules.json: two-space indent, "<" ">" "&" escaped as \u003c...,
// no final newline.
std::string marshalEffectiveRuleset(const EffectiveRuleset& ruleset);

// Trimmed, lower case, with the short forms org/repo/ns spelled out.
std::string canonicalRulesScope(std::string_view scope);
// user 0, repository 1, namespace 2, project 3, organization 4, anything else 5.
int rulesScopeRank(std::string_view scope);

// The precedence every normalised document carries, highest first.
inline constexpr const char* kRulesPrecedence[] = {"user", "repository", "namespace", "project",
                                                   "organization"};

// Sorts rule layers (anything with a Scope) by scope rank, keeping the order within a rank.
template <class Layers> void sortRuleLayers(Layers& layers) {
  std::stable_sort(layers.begin(), layers.end(), [](const auto& a, const auto& b) {
    return rulesScopeRank(a.Scope) < rulesScopeRank(b.Scope);
  });
}

// One layer's part of the merged markdown: its trimmed rules under "## <Scope> rules"
// ("## Unscoped rules" for a blank scope); empty when the rules are blank.
std::string rulesSection(std::string_view scope, std::string_view rulesMarkdown);

// The merged markdown of layers in their current order: the non-empty sections, a blank line
// between them.
template <class Layers> std::string mergeRuleLayers(const Layers& layers) {
  std::string merged;
  for (const auto& layer : layers) {
    std::string section = rulesSection(layer.Scope, layer.RulesMarkdown);
    if (section.empty())
      continue;
    if (!merged.empty())
      merged += "\n\n";
    merged += section;
  }
  return merged;
}

// Fixes the precedence list and, when there are layers, sorts them by scope rank (stable)
// and rebuilds the merged markdown from them. Does nothing for an absent record.
void normalizeEffectiveRuleset(EffectiveRuleset* ruleset);

} // namespace namespacecfg
