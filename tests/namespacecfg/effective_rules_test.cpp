/*
 * Checks how the service's effective ruleset is read, normalized and written back. Scope names are
 * canonicalized and ranked, and layers are sorted stably by that rank. Precedence becomes a fixed
 * list of five scopes, and the merged markdown is rebuilt from the non-blank layers. The cache
 * file has a fixed key order and escapes HTML characters. Decoding errors name the field and both
 * types.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "namespacecfg/effective_rules.h"

using namespace namespacecfg;

namespace {
// Parses and fails the test if parsing fails, returning an empty ruleset so the caller's checks
// still run, then normalizes in place.
EffectiveRuleset normalized(const std::string& json) {
  auto r = parseEffectiveRuleset(json);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  if (!r)
    return {};
  normalizeEffectiveRuleset(&*r);
  return *r;
}
} // namespace

TEST(EffectiveRules, CanonicalScopeAndRank) {
  struct S {
    std::string in, canonical;
    int rank;
  };
  // Scopes are trimmed and lowercased, and aliases map to full names (" Repo " to repository, "NS"
  // to namespace). The five known scopes rank 0 to 4; any other text, "team" or empty, keeps its
  // text and ranks 5.
  const std::vector<S> cases = {
      {"user", "user", 0},
      {" Repo ", "repository", 1},
      {"NS", "namespace", 2},
      {"project", "project", 3},
      {"ORG ", "organization", 4},
      {"team", "team", 5},
      {"", "", 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalRulesScope(c.in), c.canonical) << c.in;
    EXPECT_EQ(rulesScopeRank(c.in), c.rank) << c.in;
  }
}

TEST(EffectiveRules, NormalisationSortsLayersAndRebuildsMergedMarkdown) {
  // The layers arrive out of order, with an alias, padding, a blank repository layer, an unknown
  // key and two project layers.
  const auto r = normalized(R"({
    "organization_id": "org-1", "merged_markdown": "service text",
    "precedence": ["organization"],
    "layers": [
      {"scope": "ORG ", "rules_markdown": "  org rule \n"},
      {"scope": "team", "rules_markdown": "team rule"},
      {"scope": "project", "rules_markdown": "project rule", "unknown": 1},
      {"scope": "repo", "rules_markdown": " \n "},
      {"scope": "user", "rules_markdown": "user rule"},
      {"scope": "project", "rules_markdown": "second project rule"}
    ]})");
  ASSERT_TRUE(r.Layers);
  std::vector<std::string> scopes;
  // The sort uses ranks from the canonical names, but each layer keeps its scope text.
  for (const auto& l : *r.Layers)
    scopes.push_back(l.Scope);
  // Stable: the two project layers keep the service's order; the scope texts stay as sent.
  EXPECT_EQ(scopes,
            (std::vector<std::string>{"user", "repo", "project", "project", "ORG ", "team"}));
  // The service's one-item precedence is replaced by the five canonical scopes in rank order.
  EXPECT_EQ(*r.Precedence, (std::vector<std::string>{"user", "repository", "namespace", "project",
                                                     "organization"}));
  // Each non-blank layer, in sorted order, becomes "## <Title> rules", a blank line and its
  // trimmed text, with a blank line between layers and no final newline. The blank repository
  // layer is left out, and the service's "service text" is dropped.
  EXPECT_EQ(r.MergedMarkdown, "## User rules\n\nuser rule\n\n"
                              "## Project rules\n\nproject rule\n\n"
                              "## Project rules\n\nsecond project rule\n\n"
                              "## Organization rules\n\norg rule\n\n"
                              "## Team rules\n\nteam rule");
}

TEST(EffectiveRules, MergedMarkdownEdgeCases) {
  // Every layer blank: empty merged markdown.
  EXPECT_EQ(
      normalized(R"({"merged_markdown":"x","layers":[{"scope":"user","rules_markdown":" "}]})")
          .MergedMarkdown,
      "");
  // No layers, or an empty list: the service's merged markdown stays.
  for (const char* json :
       {R"({"merged_markdown":"kept"})", R"({"merged_markdown":"kept","layers":[]})"}) {
    const auto r = normalized(json);
    EXPECT_EQ(r.MergedMarkdown, "kept") << json;
    // Precedence is filled in even when there are no layers to rebuild from.
    ASSERT_TRUE(r.Precedence);
    EXPECT_EQ(r.Precedence->size(), 5u);
  }
  // A layer without a scope keeps its rules under a title of its own and sorts last.
  EXPECT_EQ(
      normalized(R"({"layers":[{"rules_markdown":"loose"},{"scope":"team","rules_markdown":"t"}]})")
          .MergedMarkdown,
      "## Unscoped rules\n\nloose\n\n## Team rules\n\nt");
  // A null ruleset is accepted and left alone.
  normalizeEffectiveRuleset(nullptr); // nothing happens
}

TEST(EffectiveRules, CacheFileLayout) {
  auto withLayers = normalized(R"({
    "organization_id": "org-1", "project_uuid": "p-1", "extra": {"dropped": true},
    "layers": [{"scope": "user", "user_id": "u-1", "rules_markdown": "Use <b> & >", "updated_at": "2024-05-01T10:00:00Z"},
               {"scope": "organization", "rules_markdown": ""}]})");
  EXPECT_EQ(marshalEffectiveRuleset(withLayers),
            "{\n"
            "  \"organization_id\": \"org-1\",\n"
            "  \"project_uuid\": \"p-1\",\n"
            "  \"precedence\": [\n"
            "    \"user\",\n"
            "    \"repository\",\n"
            "    \"namespace\",\n"
            "    \"project\",\n"
            "    \"organization\"\n"
            "  ],\n"
            "  \"layers\": [\n"
            "    {\n"
            "      \"scope\": \"user\",\n"
            "      \"user_id\": \"u-1\",\n"
            "      \"rules_markdown\": \"Use \\u003cb\\u003e \\u0026 \\u003e\",\n"
            "      \"updated_at\": \"2024-05-01T10:00:00Z\"\n"
            "    },\n"
            "    {\n"
            "      \"scope\": \"organization\",\n"
            "      \"rules_markdown\": \"\"\n"
            "    }\n"
            "  ],\n"
            "  \"merged_markdown\": \"## User rules\\n\\nUse \\u003cb\\u003e \\u0026 \\u003e\"\n"
            "}");

  // Absent or null layers stay null, an empty list stays []; empty keys that are never left
  // out are still written.
  const std::string tail =
      "  \"precedence\": [\n    \"user\",\n    \"repository\",\n    \"namespace\",\n"
      "    \"project\",\n    \"organization\"\n  ],\n";
  // With no project UUID the key is left out, while organization_id is written even when empty.
  EXPECT_EQ(marshalEffectiveRuleset(normalized(R"({"layers":null})")),
            "{\n  \"organization_id\": \"\",\n" + tail +
                "  \"layers\": null,\n  \"merged_markdown\": \"\"\n}");
  EXPECT_EQ(marshalEffectiveRuleset(normalized(R"({"layers":[]})")),
            "{\n  \"organization_id\": \"\",\n" + tail +
                "  \"layers\": [],\n  \"merged_markdown\": \"\"\n}");
}

TEST(EffectiveRules, KeysMatchIgnoringCaseAsTheServiceAnswerIsRead) {
  // Top-level and layer keys are matched without regard to case.
  auto r = parseEffectiveRuleset(
      R"({"Organization_ID": "o", "LAYERS": [{"Scope": "user", "rules_MARKDOWN": "u"}]})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->OrganizationID, "o");
  ASSERT_TRUE(r->Layers);
  ASSERT_EQ(r->Layers->size(), 1u);
  EXPECT_EQ((*r->Layers)[0].Scope, "user");
  EXPECT_EQ((*r->Layers)[0].RulesMarkdown, "u");
}

TEST(EffectiveRules, DecodingFailures) {
  EXPECT_FALSE(parseEffectiveRuleset("not json").has_value());
  auto wrongType = parseEffectiveRuleset(R"({"organization_id": 7})");
  ASSERT_FALSE(wrongType.has_value());
  // The message quotes the field name and states the expected and the actual JSON type.
  EXPECT_EQ(wrongType.error().message(),
            "field \"organization_id\" should be a string, not a number");
  // layers must be a list; a single object is refused.
  EXPECT_FALSE(parseEffectiveRuleset(R"({"layers": {"scope": "user"}})").has_value());
  auto layerType = parseEffectiveRuleset(R"({"layers": [{"scope": 1}]})");
  ASSERT_FALSE(layerType.has_value());
  // A layer field is named by its path, layers.scope.
  EXPECT_EQ(layerType.error().message(), "field \"layers.scope\" should be a string, not a number");
  // A null string field reads as empty, and a null precedence stays absent because parsing alone
  // does not fill it.
  auto nulls = parseEffectiveRuleset(R"({"organization_id": null, "precedence": null})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(nulls->OrganizationID, "");
  EXPECT_FALSE(nulls->Precedence.has_value());
}
