// Intent, task shape, the scoping and anchor sentences and the intent keys of a run context.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/run/intent.h"

namespace {

using json = nlohmann::ordered_json;

TEST(Intent, Heuristic) {
  struct Case {
    std::string input;
    cmd::intentTriple want;
  };
  const std::vector<Case> cases = {
      {"Corrija o erro no login", {"fix", "/fix", "heuristic"}},
      {"please review and fix this", {"fix", "/fix", "heuristic"}},
      {"prefix every name", {"fix", "/fix", "heuristic"}},
      {"Revisar o módulo", {"analyze", "/analyze", "heuristic"}},
      {"FAÇA um endpoint", {"implement", "/implement", "heuristic"}},
      {"/deploy staging", {"", "", "heuristic"}},
      {"   ", {"explain", "/explain", "heuristic"}},
      {"how does sync work", {"explain", "/explain", "heuristic"}},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(cmd::inferIntent(tc.input), tc.want) << tc.input;
}

TEST(Intent, ClassifierWords) {
  struct Case {
    std::string raw, want;
  };
  const std::vector<Case> cases = {
      {"Implement.", "implement"},    {"fix it", "fix"}, {"analyze:", "analyze"},
      {"`explain`", "explain"},       {"debugging", ""}, {"summarize", ""},
      {"  \"Context\"\n", "context"}, {"", ""},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(cmd::normalizeClassifiedIntentLocal(tc.raw), tc.want) << tc.raw;
}

TEST(Intent, TaskShapes) {
  struct Case {
    std::string input, intent, shape, budget;
  };
  const std::vector<Case> cases = {
      {"", "explain", "open_discovery", "balanced"},
      {"trace the failing fix", "fix", "architectural_analysis", "wide"},
      {"full discovery", "fix", "open_discovery", "wide"},
      {"where is it", "context", "open_discovery", "wide"},
      {"what is missing in this PR", "explain", "localized_pr_analysis", "small"},
      {"x", "fix", "targeted_bugfix", "small"},
      {"x", "analyze", "targeted_analysis", "balanced"},
      {"x", "implement", "implementation_multifile", "balanced"},
      {"x", "", "repository_explanation", "balanced"},
      {"x", "Fix", "repository_explanation", "balanced"}, // the intent is compared exactly
  };
  for (const auto& tc : cases) {
    auto p = cmd::inferTaskShapeProfile(tc.input, tc.intent);
    EXPECT_EQ(p.TaskShape, tc.shape) << tc.input << "/" << tc.intent;
    EXPECT_EQ(p.BudgetProfile, tc.budget) << tc.input << "/" << tc.intent;
  }
  auto empty = cmd::inferTaskShapeProfile("", "");
  EXPECT_EQ(empty.MaxCrossServiceHops, 2);
  EXPECT_EQ(empty.ExplorationMode, "bounded");
}

TEST(Intent, ScopingSentences) {
  EXPECT_EQ(
      cmd::buildAutomaticScopingInstruction("fix", cmd::inferTaskShapeProfile("x", "fix")),
      "Automatic execution scope: task_shape=targeted_bugfix, exploration_mode=bounded, "
      "budget_profile=small. Prefer answering directly from the current evidence once it is "
      "sufficient. Avoid broad exploration, repo-wide confirmation loops, and unnecessary "
      "pattern hunting unless the current evidence is clearly insufficient. Do not expand into "
      "sub-agent style discovery or broad decomposition unless a concrete evidence gap blocks "
      "the answer. Keep cross-service tracing within 2 hop(s) unless the request explicitly "
      "asks for architecture-wide tracing. Limit analogous-pattern lookup to 2 strong "
      "example(s).");
  EXPECT_EQ(cmd::buildAutomaticScopingInstruction(
                "explain", cmd::inferTaskShapeProfile("the whole architecture", "explain")),
            "Automatic execution scope: task_shape=architectural_analysis, "
            "exploration_mode=broad, budget_profile=wide. Keep cross-service tracing within 6 "
            "hop(s) unless the request explicitly asks for architecture-wide tracing. Limit "
            "analogous-pattern lookup to 6 strong example(s). Summarize the answer once "
            "sufficient evidence is available instead of continuing discovery for completeness "
            "alone.");
  EXPECT_EQ(cmd::buildAutomaticScopingInstruction(
                "explain", cmd::inferTaskShapeProfile("what is missing in this pr", "explain")),
            "Automatic execution scope: task_shape=localized_pr_analysis, "
            "exploration_mode=bounded, budget_profile=small. Prefer answering directly from the "
            "current evidence once it is sufficient. Prefer changed files, diff-local evidence, "
            "and immediate neighbors over broad repository scans. Avoid broad exploration, "
            "repo-wide confirmation loops, and unnecessary pattern hunting unless the current "
            "evidence is clearly insufficient. Do not expand into sub-agent style discovery or "
            "broad decomposition unless a concrete evidence gap blocks the answer. Keep "
            "cross-service tracing within 1 hop(s) unless the request explicitly asks for "
            "architecture-wide tracing. Limit analogous-pattern lookup to 2 strong example(s). "
            "Summarize the answer once sufficient evidence is available instead of continuing "
            "discovery for completeness alone.");
  EXPECT_EQ(cmd::buildAutomaticScopingInstruction("fix", {}), "");
}

TEST(Intent, EnrichFixWithAnchors) {
  json ctx = {{"local_repo_matched_paths", {"b.go", "a.go", "e.go", "a.go", "d.go", "c.go"}}};
  cmd::enrichIntentContext(ctx, "fix the login", "fix");
  EXPECT_EQ(ctx["request_intent"], "fix");
  EXPECT_EQ(ctx["task_shape"], "targeted_bugfix");
  EXPECT_EQ(ctx["max_cross_service_hops"], 2);
  EXPECT_EQ(ctx["prefer_direct_answer_from_available_evidence"], true);
  EXPECT_FALSE(ctx.contains("prefer_diff_or_changed_files"));
  EXPECT_TRUE(ctx["change_response_contract"].get<std::string>().starts_with(
      "If you propose or apply code changes"));
  std::string instruction = ctx["request_intent_instruction"];
  EXPECT_TRUE(instruction.starts_with("Treat this as a code change request. "));
  EXPECT_TRUE(instruction.ends_with(
      " Repository anchors for this request: prefer editing or extending these files or their "
      "immediate neighbors: a.go, b.go, c.go, d.go. Avoid unrelated entrypoints, sample apps, "
      "or generic CRUD scaffolds unless the anchored files clearly indicate that pattern."))
      << instruction;
  const auto& caps = ctx["local_runtime_capabilities"];
  ASSERT_EQ(caps.size(), 111u);
  EXPECT_EQ(caps[0], "filesystem pwd");
  EXPECT_EQ(caps[16], "filesystem go_import_add <path> <import_path>");
  EXPECT_EQ(caps[110], "shell [cwd=<path>] [timeout=<duration>] -- <command>");
}

TEST(Intent, EnrichWithoutIntent) {
  json ctx = nullptr;
  cmd::enrichIntentContext(ctx, "/deploy staging", "");
  EXPECT_FALSE(ctx.contains("request_intent"));
  EXPECT_FALSE(ctx.contains("change_response_contract"));
  EXPECT_EQ(ctx["task_shape"], "repository_explanation");
  EXPECT_EQ(ctx["request_intent_instruction"],
            cmd::buildAutomaticScopingInstruction("", cmd::inferTaskShapeProfile("x", "")));
  json context = nullptr;
  cmd::enrichIntentContext(context, "where", "context");
  EXPECT_EQ(context["task_shape"], "open_discovery");
  EXPECT_EQ(context["scope_width"], "broad");
  EXPECT_FALSE(context.contains("change_response_contract"));
}

TEST(Intent, SharedHelpers) {
  EXPECT_EQ(cmd::detectLanguageFollowup("  In English "), "en");
  EXPECT_EQ(cmd::detectLanguageFollowup("em espanhol"), "es");
  EXPECT_EQ(cmd::detectLanguageFollowup("portugues"), "pt-BR");
  EXPECT_EQ(cmd::detectLanguageFollowup("in english please"), "");
  EXPECT_EQ(cmd::lastAssistantMessage({{"assistant", " first "},
                                       {"user", "q"},
                                       {"Assistant ", " second "},
                                       {"assistant", "  "}}),
            "second");
  EXPECT_EQ(cmd::lastAssistantMessage({{"user", "q"}}), "");
  EXPECT_TRUE(cmd::isExecutionIntent(" IMPLEMENT "));
  EXPECT_TRUE(cmd::isExecutionIntent("execute"));
  EXPECT_FALSE(cmd::isExecutionIntent("analyze"));
  EXPECT_FALSE(cmd::isExecutionIntent(""));
  EXPECT_EQ(cmd::buildAnchorInstruction(json::object()), "");
  EXPECT_EQ(cmd::buildAnchorInstruction({{"local_repo_matched_dirs", {"pkg", " ", 3}}}),
            "Repository anchors for this request: Preferred directories: pkg. Avoid unrelated "
            "entrypoints, sample apps, or generic CRUD scaffolds unless the anchored files "
            "clearly indicate that pattern.");
}

} // namespace
