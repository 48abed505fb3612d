#pragma once
// The effective rules document as the command line fetches and caches it
// (effective_rules.json in the workspace directory).
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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

// JSON form, keys in field order, empty optional fields left out.
nlohmann::ordered_json toJSON(const EffectiveRuleLayer& layer);
nlohmann::ordered_json toJSON(const EffectiveRuleset& ruleset);

// Decodes the service's answer. Unknown keys are ignored, null leaves a field empty, a value
// of the wrong type is an error.
base::Result<EffectiveRuleset> parseEffectiveRuleset(std::string_view json);

// The layout of effective_rules.json: two-space indent, "<" ">" "&" escaped as \u003c...,
// no final newline.
std::string marshalEffectiveRuleset(const EffectiveRuleset& ruleset);

// Trimmed, lower case, with the short forms org/repo/ns spelled out.
std::string canonicalRulesScope(std::string_view scope);
// user 0, repository 1, namespace 2, project 3, organization 4, anything else 5.
int rulesScopeRank(std::string_view scope);

// Fixes the precedence list and, when there are layers, sorts them by scope rank (stable)
// and rebuilds the merged markdown from them. Does nothing for an absent record.
void normalizeEffectiveRuleset(EffectiveRuleset* ruleset);

} // namespace namespacecfg
