/*
 * Describes the two rule records to the record layer, which does their JSON encoding and decoding,
 * and implements the scope handling. Scopes are first made canonical and then ranked, and a
 * layer's rules become a markdown section. normalizeEffectiveRuleset ties these together. It
 * resets the precedence list, stably sorts the layers by rank and rebuilds the merged markdown
 * from them.
 */
#include "namespacecfg/effective_rules.h"

#include <cctype>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace namespacecfg {

using base::record::field;
using base::record::omitempty;

// Field order here is the key order of toJSON. Fields marked omitempty are dropped when empty,
// while scope and rules_markdown are always written.
base::record::Record describeRecord(const EffectiveRuleLayer*) {
  using L = EffectiveRuleLayer;
  return {"namespacecfg.EffectiveRuleLayer",
          {
              field("scope", &L::Scope),
              field("scope_id", &L::ScopeID, omitempty),
              field("organization_id", &L::OrganizationID, omitempty),
              field("user_id", &L::UserID, omitempty),
              field("team_id", &L::TeamID, omitempty),
              field("project_uuid", &L::ProjectUUID, omitempty),
              field("namespace_uuid", &L::NamespaceUUID, omitempty),
              field("repository_uuid", &L::RepositoryUUID, omitempty),
              field("rules_markdown", &L::RulesMarkdown),
              field("updated_at", &L::UpdatedAt, omitempty),
          }};
}

// organization_id, precedence, layers and merged_markdown are always written; a nullopt precedence
// or layers encodes as null.
base::record::Record describeRecord(const EffectiveRuleset*) {
  using R = EffectiveRuleset;
  return {"namespacecfg.EffectiveRuleset",
          {
              field("organization_id", &R::OrganizationID),
              field("user_id", &R::UserID, omitempty),
              field("team_id", &R::TeamID, omitempty),
              field("project_uuid", &R::ProjectUUID, omitempty),
              field("namespace_uuid", &R::NamespaceUUID, omitempty),
              field("repository_uuid", &R::RepositoryUUID, omitempty),
              field("precedence", &R::Precedence),
              field("layers", &R::Layers),
              field("merged_markdown", &R::MergedMarkdown),
          }};
}

nlohmann::ordered_json toJSON(const EffectiveRuleLayer& l) {
  return base::record::toJSON(l);
}

nlohmann::ordered_json toJSON(const EffectiveRuleset& r) {
  return base::record::toJSON(r);
}

base::Result<EffectiveRuleset> parseEffectiveRuleset(std::string_view json) {
  return base::record::decode<EffectiveRuleset>(json);
}

std::string marshalEffectiveRuleset(const EffectiveRuleset& ruleset) {
  return base::record::encodeIndent(ruleset);
}

// For example " Repo " gives "repository", while an unknown scope such as "team" passes through
// only trimmed and lower-cased.
std::string canonicalRulesScope(std::string_view scope) {
  std::string s = base::toLower(base::trimSpace(scope));
  if (s == "org")
    return "organization";
  if (s == "repo")
    return "repository";
  if (s == "ns")
    return "namespace";
  return s;
}

// The ranks follow the order of kRulesPrecedence. Blank and unknown scopes share rank 5, so a
// stable sort puts them last in their original order.
int rulesScopeRank(std::string_view scope) {
  const std::string s = canonicalRulesScope(scope);
  if (s == "user")
    return 0;
  if (s == "repository")
    return 1;
  if (s == "namespace")
    return 2;
  if (s == "project")
    return 3;
  if (s == "organization")
    return 4;
  return 5;
}

// For example scope "ns" with rules "  Use tabs\n" gives "## Namespace rules\n\nUse tabs".
std::string rulesSection(std::string_view scope, std::string_view rulesMarkdown) {
  const std::string rules = base::trimSpace(rulesMarkdown);
  if (rules.empty())
    return {};
  std::string title = canonicalRulesScope(scope);
  if (title.empty()) {
    // A layer without a scope still carries rules; it gets a title of its own.
    title = "Unscoped";
  } else {
    // The cast to unsigned char keeps std::toupper defined for bytes above 127.
    title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
  }
  return fmt::format("## {} rules\n\n{}", title, rules);
}

void normalizeEffectiveRuleset(EffectiveRuleset* r) {
  if (r == nullptr)
    return;
  // Set even when there are no layers, replacing whatever precedence the service sent.
  r->Precedence =
      std::vector<std::string>(std::begin(kRulesPrecedence), std::end(kRulesPrecedence));
  // With absent or empty layers the received MergedMarkdown is kept unchanged.
  if (!r->Layers || r->Layers->empty())
    return;
  // Sorting comes first so the merge emits sections highest precedence first; layers
  // [organization, user] give the user section, then the organization one.
  sortRuleLayers(*r->Layers);
  r->MergedMarkdown = mergeRuleLayers(*r->Layers);
}

} // namespace namespacecfg
