// Load, change and save of a record shared between processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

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

// What must follow the write in the same order (a second record) runs after it, still under the
// lock, and only when there was content to save; its failure is the change's, the record stays.
TEST(LockedRecord, SavedRunsAfterTheWriteUnderTheLock) {
  testsupport::TempDir dir;
  const fs::path record = dir / "r";
  const base::LockedRecord at{record, base::lockPathBeside(record)};
  auto answer = [](std::optional<std::string> next) {
    return [next](const std::optional<std::string>&) -> base::Result<std::optional<std::string>> {
      return next;
    };
  };
  int runs = 0;
  auto count = [&]() -> base::Result<void> {
    ++runs;
    return {};
  };
  ASSERT_TRUE(base::changeLockedRecord(at, answer(std::nullopt), count));
  EXPECT_EQ(runs, 0);
  ASSERT_TRUE(base::changeLockedRecord(at, answer("one"), [&]() -> base::Result<void> {
    ++runs;
    EXPECT_EQ(dir.read("r"), "one");
    // Another changer waits for the lock: taken here it would block, so it is tried only.
    const int fd = ::open(at.lockPath.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
    return {};
  }));
  // Content equal to the record's is in place already: nothing is written, and it still runs.
  ASSERT_TRUE(base::changeLockedRecord(at, answer("one"), count));
  EXPECT_EQ(runs, 2);
  auto failed = base::changeLockedRecord(
      at, answer("two"), []() -> base::Result<void> { return base::fail("second record full"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "second record full");
  EXPECT_EQ(dir.read("r"), "two");
}

// A record the user replaced by a link is read through it only where the caller says so.
TEST(LockedRecord, ALinkIsFollowedOnlyWhenAsked) {
  testsupport::TempDir dir;
  const fs::path target = dir.write("real", "kept");
  const fs::path record = dir / "r";
  fs::create_symlink(target, record);
  for (const bool follow : {false, true}) {
    const base::LockedRecord at{record, base::lockPathBeside(record), uintmax_t{1} << 20, 0644,
                                follow};
    std::optional<std::string> seen;
    auto r = base::changeLockedRecord(
        at,
        [&](const std::optional<std::string>& text) -> base::Result<std::optional<std::string>> {
          seen = text;
          return std::optional<std::string>();
        });
    EXPECT_EQ(bool(r), follow) << follow;
    EXPECT_EQ(seen, follow ? std::optional<std::string>("kept") : std::nullopt) << follow;
  }
}

} // namespace
