// Context-quality feedback: suggested, used and negative paths.
#include "mcpserver/context_quality.h"

#include <gtest/gtest.h>

#include "quorvel/records.h"

namespace mcpserver {
namespace {

// Builds a result holding the query and one ContextFile per path, with every other field left at
// its default.
quorvel::ContextResult suggesting(std::string query, const std::vector<std::string>& paths) {
  quorvel::ContextResult r;
  r.Query = std::move(query);
  for (const auto& p : paths) {
    quorvel::ContextFile f;
    f.Path = p;
    r.Files.push_back(f);
  }
  return r;
}

// A fixed clock makes recorded_at in negative-feedback records deterministic.
contextQualityStore::NowFn fixedNow() {
  return [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
}

TEST(ContextQuality, NormalisesPaths) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"./src/a.ts:10-20", "src/a.ts"},
      {"src/a.ts:12:5", "src/a.ts:12:5"},
      {" src/a.ts:7 ", "src/a.ts"},
      {"memory://x", ""},
      {"  ", ""},
      {"a.ts:", "a.ts:"},
      {":12", ":12"},
      {"C:x", "C:x"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(normalizeContextQualityPath(in), want) << in;
}

TEST(ContextQuality, HitsCoverageAndNegativeFeedback) {
  contextQualityStore store(fixedNow());
  auto r = suggesting(" find auth ", {"a.ts", "./b.ts:3"});
  quorvel::ContextFunction fn;
  fn.FilePath = "memory://m";
  r.Functions.push_back(fn);
  store.recordSuggestions(&r);
  store.recordSuggestions(nullptr);

  store.recordUsedFiles({"a.ts"});
  auto s = store.snapshot();
  EXPECT_EQ(s.ContextCalls, 1);
  EXPECT_EQ(s.SuggestedFiles, 2);
  EXPECT_DOUBLE_EQ(s.HitRatePct, 50.0);
  EXPECT_DOUBLE_EQ(s.WorkCoveragePct, 100.0);
  EXPECT_TRUE(s.NegativeFeedback.empty());
  EXPECT_EQ(store.feedbackScore("./a.ts:4"), 2);

  store.recordUsedFiles({"docs/x.md", "memory://y"});
  s = store.snapshot();
  ASSERT_EQ(s.NegativeFeedback.size(), 1u);
  EXPECT_EQ(base::record::encode(s.NegativeFeedback[0]),
            R"({"query":"find auth","suggested_files":["b.ts"],"used_files":["docs/x.md"],)"
            R"("reason":"suggested_files_not_used","recorded_at":"2023-11-14T22:13:20Z"})");
  EXPECT_EQ(store.feedbackScore("b.ts"), -2);
  EXPECT_EQ(store.feedbackScore("docs/x.md"), 2);
  EXPECT_EQ(store.feedbackScore("zzz"), 0);

  store.recordUsedFiles({"c.md"});
  ASSERT_EQ(store.snapshot().NegativeFeedback.size(), 2u);
  EXPECT_EQ(store.snapshot().NegativeFeedback[1].UsedFiles, base::List<std::string>({"c.md"}));

  // Using b.ts later cancels its -2 and raises the hit rate to 2/2.
  store.recordUsedFiles({"b.ts"});
  EXPECT_EQ(store.feedbackScore("b.ts"), 0) << "marked negative, then used";
  EXPECT_DOUBLE_EQ(store.snapshot().HitRatePct, 100.0);
}

// Eleven negative records are made with capacity for ten, so the oldest, u0, is dropped.
TEST(ContextQuality, KeepsTheTenNewestRecords) {
  contextQualityStore store(fixedNow());
  auto r = suggesting("q", {"s.go"});
  store.recordSuggestions(&r);
  for (int i = 0; i < 11; ++i)
    store.recordUsedFiles({"u" + std::to_string(i)});
  auto s = store.snapshot();
  ASSERT_EQ(s.NegativeFeedback.size(), 10u);
  EXPECT_EQ(s.NegativeFeedback.front().UsedFiles, base::List<std::string>({"u1"}));
  EXPECT_EQ(s.NegativeFeedback.back().UsedFiles, base::List<std::string>({"u10"}));
}

// Duplicates that differ only in case keep the first spelling, B.go. The used files come out
// sorted, so z.go follows y.go.
TEST(ContextQuality, SuggestedFilesAreListedOnceIgnoringCase) {
  contextQualityStore store(fixedNow());
  auto r = suggesting("q", {"B.go", "a.go", "b.go"});
  store.recordSuggestions(&r);
  store.recordUsedFiles({"z.go", "y.go"});
  auto s = store.snapshot();
  ASSERT_EQ(s.NegativeFeedback.size(), 1u);
  EXPECT_EQ(s.NegativeFeedback[0].SuggestedFiles, base::List<std::string>({"B.go", "a.go"}));
  EXPECT_EQ(s.NegativeFeedback[0].UsedFiles, base::List<std::string>({"y.go", "z.go"}));
}

} // namespace
} // namespace mcpserver
