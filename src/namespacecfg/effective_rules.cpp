#include "namespacecfg/effective_rules.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/jsondecode.h"
#include "base/text.h"

namespace namespacecfg {
namespace {

using ojson = nlohmann::ordered_json;
namespace jd = base::jsondecode;

// A text field of a record: its key, and whether an empty value is left out when written.
template <class R> struct TextField {
  const char* key;
  std::string R::*member;
  bool omitEmpty;
};

constexpr TextField<EffectiveRuleLayer> kLayerFields[] = {
    {"scope", &EffectiveRuleLayer::Scope, false},
    {"scope_id", &EffectiveRuleLayer::ScopeID, true},
    {"organization_id", &EffectiveRuleLayer::OrganizationID, true},
    {"user_id", &EffectiveRuleLayer::UserID, true},
    {"team_id", &EffectiveRuleLayer::TeamID, true},
    {"project_uuid", &EffectiveRuleLayer::ProjectUUID, true},
    {"namespace_uuid", &EffectiveRuleLayer::NamespaceUUID, true},
    {"repository_uuid", &EffectiveRuleLayer::RepositoryUUID, true},
    {"rules_markdown", &EffectiveRuleLayer::RulesMarkdown, false},
    {"updated_at", &EffectiveRuleLayer::UpdatedAt, true},
};

// The text fields written before the two lists; merged_markdown comes after them.
constexpr TextField<EffectiveRuleset> kRulesetFields[] = {
    {"organization_id", &EffectiveRuleset::OrganizationID, false},
    {"user_id", &EffectiveRuleset::UserID, true},
    {"team_id", &EffectiveRuleset::TeamID, true},
    {"project_uuid", &EffectiveRuleset::ProjectUUID, true},
    {"namespace_uuid", &EffectiveRuleset::NamespaceUUID, true},
    {"repository_uuid", &EffectiveRuleset::RepositoryUUID, true},
};

template <class R, size_t N>
void putStrings(ojson& out, const R& record, const TextField<R> (&fields)[N]) {
  for (const auto& f : fields) {
    const std::string& value = record.*f.member;
    if (!f.omitEmpty || !value.empty())
      out[f.key] = value;
  }
}

template <class R, size_t N>
base::Result<void> readStrings(const ojson& v, std::string_view rec, R& record,
                               const TextField<R> (&fields)[N]) {
  for (const auto& f : fields) {
    if (auto r = jd::readString(v, rec, f.key, record.*f.member); !r)
      return r;
  }
  return {};
}

base::Result<EffectiveRuleLayer> readLayer(const ojson& v) {
  EffectiveRuleLayer l;
  if (v.is_null())
    return l;
  if (!v.is_object())
    return base::fail(jd::fieldError(jd::kindOf(v), "EffectiveRuleset", "layers",
                                     "namespacecfg.EffectiveRuleLayer"));
  if (auto r = readStrings(v, "EffectiveRuleset.layers", l, kLayerFields); !r)
    return base::fail(r.error());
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
  putStrings(out, l, kLayerFields);
  return out;
}

ojson toJSON(const EffectiveRuleset& r) {
  ojson out = ojson::object();
  putStrings(out, r, kRulesetFields);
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
  out["merged_markdown"] = r.MergedMarkdown;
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
    return base::fail(jd::valueError(jd::kindOf(v), "namespacecfg.EffectiveRuleset"));
  }
  constexpr std::string_view rec = "EffectiveRuleset";
  if (auto ok = readStrings(v, rec, r, kRulesetFields); !ok)
    return base::fail(ok.error());
  if (auto ok = jd::readString(v, rec, "merged_markdown", r.MergedMarkdown); !ok)
    return base::fail(ok.error());
  if (auto ok = jd::readStringList(v, rec, "precedence", r.Precedence); !ok)
    return base::fail(ok.error());
  auto layers = jd::readArray(v, rec, "layers", "[]namespacecfg.EffectiveRuleLayer");
  if (!layers)
    return base::fail(layers.error());
  if (*layers) {
    r.Layers.emplace();
    for (const auto& l : **layers) {
      auto layer = readLayer(l);
      if (!layer)
        return base::fail(layer.error());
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
