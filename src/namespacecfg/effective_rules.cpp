#include "namespacecfg/effective_rules.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/text.h"

namespace namespacecfg {
namespace {

using ojson = nlohmann::ordered_json;

void putString(ojson& out, const char* key, const std::string& value, bool omitEmpty) {
  if (omitEmpty && value.empty())
    return;
  out[key] = value;
}

const char* jsonTypeName(const ojson& v) {
  switch (v.type()) {
  case ojson::value_t::number_integer:
  case ojson::value_t::number_unsigned:
  case ojson::value_t::number_float:
    return "number";
  case ojson::value_t::boolean:
    return "bool";
  case ojson::value_t::array:
    return "array";
  case ojson::value_t::object:
    return "object";
  default:
    return "string";
  }
}

base::Error typeError(const ojson& v, std::string_view record, std::string_view key,
                      std::string_view goType) {
  return base::Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                                 jsonTypeName(v), record, key, goType));
}

// A string field: absent or null leaves it empty.
base::Result<void> readString(const ojson& obj, std::string_view record, const char* key,
                              std::string& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null())
    return {};
  if (!it->is_string())
    return std::unexpected(typeError(*it, record, key, "string"));
  out = it->get<std::string>();
  return {};
}

base::Result<EffectiveRuleLayer> readLayer(const ojson& v) {
  EffectiveRuleLayer l;
  if (v.is_null())
    return l;
  if (!v.is_object())
    return std::unexpected(
        typeError(v, "EffectiveRuleset", "layers", "namespacecfg.EffectiveRuleLayer"));
  constexpr std::string_view rec = "EffectiveRuleset.layers";
  for (auto [key, field] : std::array<std::pair<const char*, std::string*>, 10>{{
           {"scope", &l.Scope},
           {"scope_id", &l.ScopeID},
           {"organization_id", &l.OrganizationID},
           {"user_id", &l.UserID},
           {"team_id", &l.TeamID},
           {"project_uuid", &l.ProjectUUID},
           {"namespace_uuid", &l.NamespaceUUID},
           {"repository_uuid", &l.RepositoryUUID},
           {"rules_markdown", &l.RulesMarkdown},
           {"updated_at", &l.UpdatedAt},
       }}) {
    if (auto r = readString(v, rec, key, *field); !r)
      return std::unexpected(r.error());
  }
  return l;
}

std::string sectionTitle(const std::string& canonicalScope) {
  // A layer without a scope still carries rules; it gets a title of its own.
  if (canonicalScope.empty())
    return "Unscoped";
  std::string title = canonicalScope;
  title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
  return title;
}

} // namespace

ojson toJSON(const EffectiveRuleLayer& l) {
  ojson out = ojson::object();
  putString(out, "scope", l.Scope, false);
  putString(out, "scope_id", l.ScopeID, true);
  putString(out, "organization_id", l.OrganizationID, true);
  putString(out, "user_id", l.UserID, true);
  putString(out, "team_id", l.TeamID, true);
  putString(out, "project_uuid", l.ProjectUUID, true);
  putString(out, "namespace_uuid", l.NamespaceUUID, true);
  putString(out, "repository_uuid", l.RepositoryUUID, true);
  putString(out, "rules_markdown", l.RulesMarkdown, false);
  putString(out, "updated_at", l.UpdatedAt, true);
  return out;
}

ojson toJSON(const EffectiveRuleset& r) {
  ojson out = ojson::object();
  putString(out, "organization_id", r.OrganizationID, false);
  putString(out, "user_id", r.UserID, true);
  putString(out, "team_id", r.TeamID, true);
  putString(out, "project_uuid", r.ProjectUUID, true);
  putString(out, "namespace_uuid", r.NamespaceUUID, true);
  putString(out, "repository_uuid", r.RepositoryUUID, true);
  if (r.Precedence) {
    out["precedence"] = ojson::array();
    for (const auto& p : *r.Precedence)
      out["precedence"].push_back(p);
  } else {
    out["precedence"] = nullptr;
  }
  if (r.Layers) {
    out["layers"] = ojson::array();
    for (const auto& l : *r.Layers)
      out["layers"].push_back(toJSON(l));
  } else {
    out["layers"] = nullptr;
  }
  putString(out, "merged_markdown", r.MergedMarkdown, false);
  return out;
}

base::Result<EffectiveRuleset> parseEffectiveRuleset(std::string_view json) {
  auto parsed = base::gojson::parse(json);
  if (!parsed)
    return std::unexpected(parsed.error());
  const ojson& v = *parsed;
  EffectiveRuleset r;
  if (v.is_null())
    return r;
  if (!v.is_object()) {
    return base::fail(fmt::format("json: cannot unmarshal {} into Go value of type "
                                  "namespacecfg.EffectiveRuleset",
                                  jsonTypeName(v)));
  }
  constexpr std::string_view rec = "EffectiveRuleset";
  for (auto [key, field] : std::array<std::pair<const char*, std::string*>, 7>{{
           {"organization_id", &r.OrganizationID},
           {"user_id", &r.UserID},
           {"team_id", &r.TeamID},
           {"project_uuid", &r.ProjectUUID},
           {"namespace_uuid", &r.NamespaceUUID},
           {"repository_uuid", &r.RepositoryUUID},
           {"merged_markdown", &r.MergedMarkdown},
       }}) {
    if (auto ok = readString(v, rec, key, *field); !ok)
      return std::unexpected(ok.error());
  }
  if (const auto it = v.find("precedence"); it != v.end() && !it->is_null()) {
    if (!it->is_array())
      return base::fail(typeError(*it, rec, "precedence", "[]string"));
    r.Precedence.emplace();
    for (const auto& p : *it) {
      if (p.is_null()) {
        r.Precedence->emplace_back();
      } else if (!p.is_string()) {
        return base::fail(typeError(p, rec, "precedence", "string"));
      } else {
        r.Precedence->push_back(p.get<std::string>());
      }
    }
  }
  if (const auto it = v.find("layers"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) {
      return base::fail(typeError(*it, rec, "layers", "[]namespacecfg.EffectiveRuleLayer"));
    }
    r.Layers.emplace();
    for (const auto& l : *it) {
      auto layer = readLayer(l);
      if (!layer)
        return std::unexpected(layer.error());
      r.Layers->push_back(std::move(*layer));
    }
  }
  return r;
}

std::string marshalEffectiveRuleset(const EffectiveRuleset& ruleset) {
  return base::gojson::marshalIndent(toJSON(ruleset), "  ");
}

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

void normalizeEffectiveRuleset(EffectiveRuleset* r) {
  if (r == nullptr)
    return;
  r->Precedence =
      std::vector<std::string>{"user", "repository", "namespace", "project", "organization"};
  if (!r->Layers || r->Layers->empty())
    return;
  std::stable_sort(r->Layers->begin(), r->Layers->end(),
                   [](const EffectiveRuleLayer& a, const EffectiveRuleLayer& b) {
                     return rulesScopeRank(a.Scope) < rulesScopeRank(b.Scope);
                   });
  std::vector<std::string> sections;
  for (const auto& layer : *r->Layers) {
    const std::string rules = base::trimSpace(layer.RulesMarkdown);
    if (rules.empty())
      continue;
    sections.push_back(
        fmt::format("## {} rules\n\n{}", sectionTitle(canonicalRulesScope(layer.Scope)), rules));
  }
  r->MergedMarkdown = base::join(sections, "\n\n");
}

} // namespace namespacecfg
