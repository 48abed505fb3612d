// The bytes a sync walk judged, kept for the sender within a bound: a kept file is sent as
// judged without being read again, one beyond the bound is read again as before.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/hash.h"
#include "cliapp/sync/sync_files.h"
#include "support/temp_home.h"
#include "workspacecfg/upload_checkpoint.h"

namespace {

struct KeptScan {
  std::vector<cliapp::syncFile> files;
  project::UploadRule rule;
};

KeptScan keptScan(const testsupport::TempDir& repo, size_t keepBytes,
                  workspacecfg::CheckpointIndex* checkpoint = nullptr) {
  project::UploadRule rule = cliapp::syncUploadRule(repo.path(), {}, {});
  cliapp::SyncScan s = cliapp::scanSyncFiles(rule, true, nullptr, checkpoint, keepBytes);
  return {std::move(s.files), std::move(rule)};
}

TEST(SyncKeptBytes, TheWalkKeepsWhatFitsInWalkOrderAndTheSenderTakesIt) {
  testsupport::TempDir repo;
  const std::string a(100, 'a'), b(300, 'b'), c(50, 'c');
  repo.write("a.md", a);
  repo.write("b.md", b);
  repo.write("c.md", c);
  auto s = keptScan(repo, 160);
  ASSERT_EQ(s.files.size(), 3u);
  // a fits (60 left), b does not, c does.
  EXPECT_TRUE(s.files[0].Kept);
  EXPECT_EQ(s.files[0].Content, a);
  EXPECT_FALSE(s.files[1].Kept);
  EXPECT_EQ(s.files[1].Content, "");
  EXPECT_TRUE(s.files[2].Kept);

  // Changed after the walk: a kept file is sent as it was judged, with the digest judged; the
  // one read again is judged and hashed again, as it is now.
  repo.write("a.md", "changed a\n");
  repo.write("b.md", "changed b\n");
  auto sentA = cliapp::readCollectedSyncFile(repo.path(), s.files[0]);
  ASSERT_TRUE(sentA);
  EXPECT_EQ(sentA->content, a);
  EXPECT_EQ(sentA->digest, base::sha256Hex(a));
  EXPECT_FALSE(s.files[0].Kept) << "handed over once, not held any longer";
  EXPECT_EQ(s.files[0].Content, "");
  auto sentB = cliapp::readCollectedSyncFile(repo.path(), s.files[1]);
  ASSERT_TRUE(sentB);
  EXPECT_EQ(sentB->content, "changed b\n");
  EXPECT_EQ(sentB->digest, base::sha256Hex("changed b\n"));
  EXPECT_FALSE(sentB->judged);

  // Without a bound nothing is kept, and the digests are the same.
  auto none = keptScan(repo, 0);
  for (const auto& f : none.files) {
    EXPECT_FALSE(f.Kept) << f.SourcePath;
    EXPECT_EQ(f.Content, "") << f.SourcePath;
  }
  EXPECT_EQ(none.files[2].Hash, s.files[2].Hash);
}

// A file the checkpoint holds with the digest found is not sent, so its bytes are not kept and
// the bound goes to the files that are.
TEST(SyncKeptBytes, AFileAlreadySyncedKeepsNothing) {
  testsupport::TempDir repo;
  repo.write("a.md", "ay\n");
  repo.write("b.md", "bee\n");
  const nlohmann::json checkpoint = {
      {"project_uuid", "p"},
      {"namespace_uuid", "n"},
      {"repository_uuid", "r"},
      {"files", {{"a.md", base::sha256Hex("ay\n")}, {"b.md", base::sha256Hex("an older bee\n")}}}};
  auto index = workspacecfg::CheckpointIndex::parse(checkpoint.dump());
  ASSERT_TRUE(index);
  auto s = keptScan(repo, 4, index->get());
  ASSERT_EQ(s.files.size(), 2u);
  EXPECT_FALSE(s.files[0].Kept);
  EXPECT_TRUE(s.files[1].Kept);
  EXPECT_EQ(s.files[1].Content, "bee\n");
}

} // namespace
