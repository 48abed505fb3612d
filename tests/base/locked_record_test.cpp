// Load, change and save of a record shared between processes.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/locked_record.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;

// Each change reads the count and writes it plus one: with the lock held around the three, no
// change is lost however the writers interleave (each thread opens the lock file itself, as a
// second process would).
TEST(LockedRecord, ConcurrentChangesLoseNothing) {
  testsupport::TempDir dir;
  const fs::path record = dir / "count";
  const base::LockedRecord at{record, base::lockPathBeside(record)};
  constexpr int kThreads = 6;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto r = base::changeLockedRecord(
            at,
            [](const std::optional<std::string>& text) -> base::Result<std::optional<std::string>> {
              const int n = text ? std::stoi(*text) : 0;
              return std::optional<std::string>(std::to_string(n + 1));
            });
        ASSERT_TRUE(r) << r.error().message();
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(dir.read("count"), std::to_string(kThreads * kEach));
}

TEST(LockedRecord, NothingIsWrittenWhenTheChangeDeclinesOrFails) {
  testsupport::TempDir dir;
  const fs::path record = dir.write("r.json", "{\"a\":1}\n");
  const base::LockedRecord at{record, base::lockPathBeside(record)};
  auto keep = base::changeLockedRecord(
      at, [](const std::optional<std::string>& text) -> base::Result<std::optional<std::string>> {
        EXPECT_EQ(text, std::optional<std::string>("{\"a\":1}\n"));
        return std::optional<std::string>();
      });
  ASSERT_TRUE(keep);
  auto fail = base::changeLockedRecord(
      at, [](const std::optional<std::string>&) -> base::Result<std::optional<std::string>> {
        return base::fail("damaged");
      });
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().message(), "damaged");
  EXPECT_EQ(dir.read("r.json"), "{\"a\":1}\n");
}

} // namespace
