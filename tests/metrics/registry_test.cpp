/*
 * Checks the metrics registry. Labels normalize to a key of name=value pairs sorted by name in
 * byte order and joined with commas, with no escaping. Counters and gauges are kept apart under a
 * metric name plus that key, and the first help text given for a name is the one that stays. The
 * shared default registry is also checked to lose no update under concurrent calls.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "metrics/registry.h"

namespace {

// Each case pairs a label set with its expected key; the value "1,b=2" is written into the key as
// it stands, so it gives the same key as the two labels a=1 and b=2.
TEST(Metrics, LabelKeys) {
  const std::pair<metrics::Labels, const char*> cases[] = {
      {{}, ""},
      {{{"tool", "a"}, {"status", "ok"}}, "status=ok,tool=a"},
      {{{"a", "1,b=2"}}, "a=1,b=2"},
      {{{"a", "1"}, {"b", "2"}}, "a=1,b=2"},
      {{{"B", "x"}, {"a", "y"}}, "B=x,a=y"}, // byte order: upper case first
  };
  for (const auto& [labels, want] : cases) {
    EXPECT_EQ(metrics::normalizeLabels(labels).first, want);
    // The second element returns the labels unchanged, for every case.
    EXPECT_EQ(metrics::normalizeLabels(labels).second, labels);
  }
}

TEST(Metrics, CountersShareOneValuePerLabelKey) {
  auto reg = metrics::NewRegistry();
  reg.IncCounter("quorvel_mcp_calls_total", "Tool calls.", {{"tool", "a"}, {"status", "ok"}});
  // The same labels in another order reach the same value, and the second help text is ignored.
  reg.IncCounter("quorvel_mcp_calls_total", "Other help.", {{"status", "ok"}, {"tool", "a"}});
  EXPECT_EQ(reg.counterValue("quorvel_mcp_calls_total", "status=ok,tool=a"), 2);
  EXPECT_EQ(reg.counterHelp("quorvel_mcp_calls_total"), "Tool calls.");

  // An increment without labels and one with an empty Labels both count under the empty key.
  reg.IncCounter("quorvel_plain_total", "Plain.");
  reg.IncCounter("quorvel_plain_total", "Plain.", metrics::Labels{});
  EXPECT_EQ(reg.counterValue("quorvel_plain_total", ""), 2);

  // A value that looks like two labels collides with the real two labels, by design.
  reg.IncCounter("quorvel_odd_total", "", {{"a", "1,b=2"}});
  reg.IncCounter("quorvel_odd_total", "", {{"a", "1"}, {"b", "2"}});
  EXPECT_EQ(reg.counterValue("quorvel_odd_total", "a=1,b=2"), 2);
  // The labels reported for the shared key are the two real labels, not the first call's single
  // label.
  EXPECT_EQ(reg.counterLabels("quorvel_odd_total", "a=1,b=2"),
            (metrics::Labels{{"a", "1"}, {"b", "2"}}));
}

TEST(Metrics, GaugesAndCountersAreSeparate) {
  auto reg = metrics::NewRegistry();
  metrics::Labels labels{{"tool", "ctx"}};
  // A second SetGauge replaces the value (10 becomes 2.5) but keeps the first help text.
  reg.SetGauge("quorvel_size", "First help.", labels, 10);
  reg.SetGauge("quorvel_size", "Second help.", labels, 2.5);
  // The registry keeps its own key, so changing the caller's map afterwards does not move the
  // stored gauge.
  labels["tool"] = "changed-after-the-call";
  EXPECT_EQ(reg.gaugeValue("quorvel_size", "tool=ctx"), 2.5);
  EXPECT_EQ(reg.gaugeHelp("quorvel_size"), "First help.");
  // A gauge of a name does not make a counter of that name exist.
  EXPECT_FALSE(reg.counterValue("quorvel_size", "tool=ctx"));

  // The counter gets its own value and its own first help text, and the gauge is left as it was.
  reg.IncCounter("quorvel_size", "Counter help.", {{"tool", "ctx"}});
  EXPECT_EQ(reg.counterValue("quorvel_size", "tool=ctx"), 1);
  EXPECT_EQ(reg.gaugeValue("quorvel_size", "tool=ctx"), 2.5);
  EXPECT_EQ(reg.counterHelp("quorvel_size"), "Counter help.");
}

TEST(Metrics, ManyThreadsLoseNoUpdate) {
  // The default registry is one object shared by every caller, so the metric names used here are
  // unique to this test.
  auto& reg = metrics::DefaultRegistry();
  EXPECT_EQ(&reg, &metrics::DefaultRegistry());
  constexpr int kThreads = 8, kCalls = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Alternating even and odd, each thread adds 1000 to each key, so 8 threads give 8 × 2000 / 2
    // = 8000 per key.
    threads.emplace_back([&reg, t] {
      for (int i = 0; i < kCalls; ++i) {
        reg.IncCounter("quorvel_test_concurrent_total", "Concurrent.",
                       {{"kind", i % 2 == 0 ? "even" : "odd"}});
        // Each thread writes only its own label, so its gauge ends at the last i, which is 1999.
        reg.SetGauge("quorvel_test_concurrent_gauge", "Gauge.", {{"thread", std::to_string(t)}}, i);
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(reg.counterValue("quorvel_test_concurrent_total", "kind=even"), kThreads * kCalls / 2);
  EXPECT_EQ(reg.counterValue("quorvel_test_concurrent_total", "kind=odd"), kThreads * kCalls / 2);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(reg.gaugeValue("quorvel_test_concurrent_gauge", "thread=" + std::to_string(t)),
              kCalls - 1);
  }
}

} // namespace
