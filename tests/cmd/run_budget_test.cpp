// Run bodies under their budgets, and the telemetry of each composition.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/record.h"
#include "cmd/run/budgets.h"
#include "cmd/run/client.h"
#include "cmd/run/telemetry.h"
#include "metrics/registry.h"
#include "support/temp_home.h"

namespace {

using json = nlohmann::ordered_json;
using testsupport::ScopedEnv;
using testsupport::TempHome;

base::JSONObject ctx(json j) {
  return base::JSONObject::from(j);
}

json bodyJSON(const std::string& body) {
  return json::parse(body);
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i)
    out += s;
  return out;
}

std::string marker() {
  return std::string(cmd::kTruncationMarker);
}

// ---- cutting ----

TEST(Budgets, TruncateRunes) {
  struct Case {
    const char* name;
    std::string text;
    long limit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"zero limit", "abc", 0, ""},
      {"negative limit", "abc", -3, ""},
      {"exactly the limit stays", repeat("a", 20), 20, repeat("a", 20)},
      {"one over the limit", repeat("a", 21), 20, "aaaaa" + marker()},
      {"small limit without marker", "abcdef", 4, "abcd"},
      {"limit 15 without marker", repeat("b", 16), 15, repeat("b", 15)},
      {"multibyte at the cut", repeat("é", 17), 16, "é" + marker()},
      {"four-byte runes", repeat("😀", 30), 20, repeat("😀", 5) + marker()},
      {"invalid bytes kept when not cut",
       "a\xff"
       "b",
       3,
       "a\xff"
       "b"},
      {"invalid bytes become U+FFFD when cut", "\xff\xfe" + repeat("c", 20), 17,
       "\xef\xbf\xbd\xef\xbf\xbd" + marker()},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(cmd::truncateRunes(tc.text, tc.limit), tc.want) << tc.name;
}

TEST(Budgets, InputLimit) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"24000 code points pass", "  " + repeat("ü", 24000) + "\n", repeat("ü", 24000)},
      {"24001 are cut", repeat("ü", 24001), repeat("ü", 23985) + marker()},
  };
  for (const auto& tc : cases) {
    cmd::SkillExecuteRequest req;
    req.Input = tc.input;
    auto body = cmd::marshalSkillExecuteRequest(req);
    ASSERT_TRUE(body);
    EXPECT_EQ(bodyJSON(*body)["input"], tc.want) << tc.name;
    EXPECT_FALSE(bodyJSON(*body).contains("context")) << tc.name;
  }
}

// ---- the passes ----

TEST(Budgets, SanitizePass) {
  json history = json::array();
  for (int i = 0; i < 20; ++i)
    history.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", std::to_string(i)}});
  history[12]["content"] = "  ";
  json files = json::array();
  for (int i = 0; i < 10; ++i)
    files.push_back({{"path", "f" + std::to_string(i)}, {"score", 0.5}, {"content", " x "}});
  auto out = cmd::sanitizeContextPayload(
                 ctx({
                     {"files", files},
                     {"conversation_history", history},
                     {"repository_known_directories", json::array({" src ", "", 7, true, "  "})},
                     {"repository_root_markers", "go.mod"},
                     {"local_repo_context", repeat("l", 1300)},
                     {"other", {{"n", 1}, {"list", json::array({" a ", 2})}}},
                     {"flag", false},
                     {"nothing", nullptr},
                     {"count", 42},
                 }))
                 .json();
  ASSERT_EQ(out["files"].size(), 8u);
  EXPECT_EQ(out["files"][7], json({{"path", "f7"}, {"score", 0.5}, {"content", "x"}}));
  // The last 12 turns, then the blank one dropped: 11 although older turns exist.
  ASSERT_EQ(out["conversation_history"].size(), 11u);
  EXPECT_EQ(out["conversation_history"][0]["content"], "8");
  EXPECT_EQ(out["repository_known_directories"], json::array({"src", "7", "true"}));
  EXPECT_TRUE(out["repository_root_markers"].is_null());
  EXPECT_EQ(out["local_repo_context"], repeat("l", 1185) + marker());
  EXPECT_EQ(out["other"], json({{"n", 1}, {"list", json::array({"a", 2})}}));
  EXPECT_EQ(out["flag"], false);
  EXPECT_TRUE(out["nothing"].is_null());
  EXPECT_EQ(out["count"], 42);
}

TEST(Budgets, ListValuesThatAreNoLists) {
  auto out = cmd::sanitizeContextPayload(ctx({{"files", json::array()},
                                              {"conversation_history", "text"},
                                              {"local_repo_matched_paths", json::array()}}))
                 .json();
  EXPECT_TRUE(out["files"].is_null());
  EXPECT_TRUE(out["conversation_history"].is_null());
  EXPECT_TRUE(out["local_repo_matched_paths"].is_null());
}

TEST(Budgets, ShrinkPass) {
  json files = json::array();
  for (int i = 0; i < 10; ++i)
    files.push_back({{"path", "f" + std::to_string(i)}});
  auto out = cmd::shrinkContextPayload(ctx({{"files", files},
                                            {"local_repo_context", "x"},
                                            {"conversation_instruction", "y"},
                                            {"request_intent_instruction", repeat("r", 500)},
                                            {"unknown_key", repeat("u", 1300)}}))
                 .json();
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(out["files"].size(), 3u);
  EXPECT_EQ(out["request_intent_instruction"], repeat("r", 385) + marker());
  EXPECT_EQ(out["unknown_key"], repeat("u", 1185) + marker());
}

TEST(Budgets, MinimalPass) {
  auto out =
      cmd::minimalContextPayload(
          ctx({{"request_intent", "fix"},
               {"target_language", "go"},
               {"repository_allowed_extensions", json::array({".go", ".mod", ".sum", ".s", ".c"})},
               {"files", json::array({1})},
               {"conversation_history", json::array()},
               {"task_shape", 3}}))
          .json();
  EXPECT_EQ(out,
            json({{"request_intent", "fix"},
                  {"task_shape", 3},
                  {"repository_allowed_extensions", json::array({".go", ".mod", ".sum", ".s"})},
                  {"target_language", "go"}}));
  EXPECT_TRUE(cmd::minimalContextPayload(ctx({{"files", 1}})).isEmpty());
}

TEST(Budgets, AbsentAndEmptyContextsAreLeftAlone) {
  EXPECT_TRUE(cmd::sanitizeContextPayload(base::JSONObject()).isNil());
  EXPECT_FALSE(cmd::shrinkContextPayload(base::JSONObject::empty()).isNil());
  metrics::Registry reg;
  cmd::SkillExecuteRequest req;
  req.Context = base::JSONObject::empty();
  auto body = cmd::marshalSkillExecuteRequest(req, reg);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"input":""})");
  EXPECT_FALSE(
      reg.counterValue("quorvel_cli_structural_context_truncated_total", "stage=sanitize"));
}

// A context whose sanitized body is `size` bytes: many values that the sanitize pass keeps
// whole and the shrink pass cuts, one of them padded to the exact size.
cmd::SkillExecuteRequest sizedRequest(size_t size) {
  json context = json::object();
  for (int i = 0; i < 161; ++i)
    context["k" + std::to_string(1000 + i)] = repeat("v", 5700);
  context["pad"] = "";
  cmd::SkillExecuteRequest req;
  req.Input = "x";
  req.Context = base::JSONObject::from(context);
  size_t base = base::record::encode(req).size();
  req.Context.mutableJSON()["pad"] = repeat("p", size - base);
  return req;
}

TEST(Budgets, BodyLimitBoundary) {
  {
    metrics::Registry reg;
    auto req = sizedRequest(cmd::kMaxRunBodyBytes);
    auto body = cmd::marshalSkillExecuteRequest(req, reg);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), cmd::kMaxRunBodyBytes);
    EXPECT_FALSE(
        reg.counterValue("quorvel_cli_structural_context_truncated_total", "stage=shrink"));
    // Values within their budget and already trimmed: the sanitize pass changed nothing.
    EXPECT_FALSE(
        reg.counterValue("quorvel_cli_structural_context_truncated_total", "stage=sanitize"));
  }
  {
    metrics::Registry reg;
    auto req = sizedRequest(cmd::kMaxRunBodyBytes + 1);
    auto body = cmd::marshalSkillExecuteRequest(req, reg);
    ASSERT_TRUE(body);
    auto j = bodyJSON(*body);
    EXPECT_EQ(j["context"]["k1000"], repeat("v", 1185) + marker());
    EXPECT_EQ(reg.counterValue("quorvel_cli_structural_context_truncated_total", "stage=shrink"),
              1);
    EXPECT_FALSE(
        reg.counterValue("quorvel_cli_structural_context_truncated_total", "stage=minimal"));
    // The caller's request is untouched.
    EXPECT_EQ(req.Context.json()["k1000"], repeat("v", 5700));
  }
}

TEST(Budgets, MinimalStageWhenStillTooLarge) {
  metrics::Registry reg;
  json context = json::object();
  for (int i = 0; i < 1000; ++i)
    context["k" + std::to_string(i)] = repeat("w", 1300);
  context["request_intent"] = "fix";
  cmd::SkillExecuteRequest req;
  req.Context = base::JSONObject::from(context);
  auto body = cmd::marshalSkillExecuteRequest(req, reg);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"context":{"request_intent":"fix"},"input":""})");
  // Only the stages that changed the context count: sanitize kept every value as it was.
  EXPECT_FALSE(
      reg.counterValue("quorvel_cli_structural_context_truncated_total", "stage=sanitize"));
  for (const char* stage : {"stage=shrink", "stage=minimal"})
    EXPECT_EQ(reg.counterValue("quorvel_cli_structural_context_truncated_total", stage), 1)
        << stage;
}

// ---- telemetry ----

TEST(Telemetry, LabelsAndSummary) {
  EXPECT_EQ(cmd::policyMetricLabel(" Fix It ", "unknown"), "fix_it");
  EXPECT_EQ(cmd::policyMetricLabel("  ", "unknown"), "unknown");

  cmd::contextCompositionStats s;
  s.Policy = "adaptive";
  s.Intent = "fix";
  s.IntentSource = "heuristic";
  s.LocalDecision = "remote_sufficient";
  s.LocalFiles = 3;
  s.OverlapByPath = 1;
  s.OverlapSemantic = 1;
  s.PayloadBytes = 120;
  s.StructuralBytes = 40;
  EXPECT_EQ(cmd::contextTelemetrySummaryLine(s),
            "Context: policy=adaptive • intent=fix/heuristic • shape=unknown • mode=auto • "
            "remote_sufficient=false • local=skipped (remote_sufficient) • payload=120B • "
            "structural=40B • overlap=2/3");

  metrics::Registry reg;
  cmd::recordContextCompositionMetrics(reg, s);
  EXPECT_EQ(
      reg.counterValue("quorvel_cli_context_compositions_total", "intent=fix,policy=adaptive"), 1);
  EXPECT_EQ(reg.counterValue("quorvel_cli_local_context_skipped_total",
                             "intent=fix,policy=adaptive,reason=remote_sufficient"),
            1);
  EXPECT_DOUBLE_EQ(
      *reg.gaugeValue("quorvel_cli_local_context_overlap_ratio", "intent=fix,policy=adaptive"),
      2.0 / 3.0);

  cmd::contextCompositionStats empty;
  empty.UsedLocalMatches = true;
  EXPECT_EQ(cmd::contextTelemetrySummaryLine(empty),
            "Context: policy=adaptive • intent=unknown/unknown • shape=unknown • mode=auto • "
            "remote_sufficient=false • local=used • payload=0B • structural=0B • overlap=0/1");
  metrics::Registry reg2;
  cmd::contextCompositionStats blank;
  cmd::recordContextCompositionMetrics(reg2, blank);
  EXPECT_EQ(reg2.counterValue("quorvel_cli_local_context_skipped_total",
                              "intent=unknown,policy=adaptive,reason=none"),
            1);
  EXPECT_FALSE(
      reg2.gaugeValue("quorvel_cli_local_context_overlap_ratio", "intent=unknown,policy=adaptive"));
  EXPECT_FALSE(
      reg2.gaugeValue("quorvel_cli_context_payload_bytes", "intent=unknown,policy=adaptive"));
}

TEST(Telemetry, FinalizeCountsStructuralKeys) {
  json context = {{"repository_constraints", "c"},
                  {"local_repo_matched_dirs", json::array({"a"})},
                  {"repository_language", "go"},
                  {"request_intent", "fix"}};
  auto s = cmd::finalizeContextCompositionStats(base::JSONObject::from(context), {});
  EXPECT_EQ(s.StructuralKeysUsed, 2);
  EXPECT_EQ(
      s.StructuralBytes,
      int64_t(
          std::string(R"({"local_repo_matched_dirs":["a"],"repository_constraints":"c"})").size()));
  EXPECT_EQ(s.PayloadBytes,
            int64_t(std::string(R"({"local_repo_matched_dirs":["a"],)"
                                R"("repository_constraints":"c",)"
                                R"("repository_language":"go","request_intent":"fix"})")
                        .size()));
  auto none = cmd::finalizeContextCompositionStats(base::JSONObject(), {});
  EXPECT_EQ(none.PayloadBytes, 0);
  EXPECT_EQ(none.StructuralBytes, 0);
}

struct TelemetryFile : ::testing::Test {
  TempHome home;
  ScopedEnv env{"HOME", home.str()};
  metrics::Registry reg;

  std::shared_ptr<cmd::Client> client(bool on, std::string path) {
    cmd::Config cfg;
    cfg.APIURL = "http://127.0.0.1:1";
    cfg.ContextTelemetry = on;
    cfg.ContextTelemetryPath = std::move(path);
    auto c = cmd::NewClient(cfg);
    // 2025-01-01T00:00:00Z
    c->setClock(std::make_shared<base::FakeClock>(
        std::chrono::system_clock::time_point(std::chrono::seconds(1735689600))));
    c->setRegistry(&reg);
    return c;
  }
};

TEST_F(TelemetryFile, LinesAppendedWhenOn) {
  auto c = client(true, (home.path() / "deep/dir/t.jsonl").string());
  EXPECT_EQ(c->ContextTelemetrySummary(), "");
  cmd::contextCompositionStats s;
  s.Policy = "legacy";
  s.Intent = "fix";
  s.LocalFiles = 2;
  s.RemoteRequested = true;
  c->recordContextCompositionStats(s);
  c->recordContextCompositionStats(s);
  std::string line =
      R"({"budget_profile":"","exploration_mode":"","intent":"fix","intent_source":"",)"
      R"("local_decision":"","local_files":2,"overlap_by_path":0,"overlap_semantic":0,)"
      R"("payload_bytes":0,"policy":"legacy","remote_files":0,"remote_requested":true,)"
      R"("remote_sufficient":false,"repo_small":false,"structural_bytes":0,)"
      R"("structural_keys_used":0,"task_shape":"","timestamp":"2025-01-01T00:00:00Z",)"
      R"("used_local_matches":false})"
      "\n";
  EXPECT_EQ(home.read("deep/dir/t.jsonl"), line + line);
  EXPECT_EQ(c->ContextTelemetrySummary(),
            "Context: policy=legacy • intent=fix/unknown • shape=unknown • mode=auto • "
            "remote_sufficient=false • local=skipped • payload=0B • structural=0B • overlap=0/2");
}

TEST_F(TelemetryFile, DefaultPathAndOff) {
  auto on = client(true, "");
  EXPECT_EQ(on->contextTelemetryPath(), home.quorvel("context_telemetry.jsonl").string());
  cmd::contextCompositionStats s;
  s.Intent = "explain";
  auto off = client(false, "");
  off->recordContextCompositionStats(s);
  EXPECT_FALSE(home.exists(".quorvel/context_telemetry.jsonl"));
  EXPECT_EQ(off->ContextTelemetrySummary(), "");
  EXPECT_EQ(
      reg.counterValue("quorvel_cli_context_compositions_total", "intent=explain,policy=adaptive"),
      1);
}

} // namespace
