#include "workspacecfg/upload_checkpoint.h"

#include <gtest/gtest.h>

#include "base/record.h"

namespace {

using workspacecfg::JudgedStatus;
using workspacecfg::UploadCheckpoint;

// A checkpoint is written without building its JSON value; the bytes are the value's, for every
// shape of record: no files yet, files alone (as other versions read them), and judged statuses
// with paths and texts that need escaping.
TEST(UploadCheckpoint, TheSavedTextIsTheRecordsBytes) {
  UploadCheckpoint empty;
  UploadCheckpoint none;
  none.ProjectUUID = "p";
  none.Files.markNonNil();
  UploadCheckpoint files = none;
  files.APIURL = "http://127.0.0.1:8080/";
  files.Files["a.md"] = "aa";
  files.Files["dir/<b>&\"q\"\t\xff.go"] = "bb";
  UploadCheckpoint judged = files;
  const JudgedStatus a{"aa", 3, 1700000000123456789, 1700000000123456789, 42, 1700000001000000000};
  judged.Judged["a.md"] = workspacecfg::judgedText(a);
  judged.Judged["dir/<b>&\"q\"\t\xff.go"] =
      workspacecfg::judgedText(JudgedStatus{"bb", 0, -1, 0, 0, 0});
  for (const UploadCheckpoint* cp : {&empty, &none, &files, &judged})
    EXPECT_EQ(workspacecfg::encodeUploadCheckpoint(*cp), base::record::encodeIndent(*cp));
  // Read back (a name that is not UTF-8 comes back with U+FFFD, as it always did).
  auto back = base::record::decode<UploadCheckpoint>(workspacecfg::encodeUploadCheckpoint(judged));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Files.at("a.md"), "aa");
  EXPECT_EQ(workspacecfg::parseJudged(back->Judged.at("a.md")), a);
}

// A judged status is one text of six fields; any other text is none.
TEST(UploadCheckpoint, AJudgedStatusReadsBackOnlyWhole) {
  const JudgedStatus s{"ab12", 7, 1, -2, 3, 4};
  EXPECT_EQ(workspacecfg::judgedText(s), "ab12 7 1 -2 3 4");
  EXPECT_EQ(workspacecfg::parseJudged("ab12 7 1 -2 3 4"), s);
  for (const char* bad : {"", "ab12", "ab12 7 1 -2 3", "ab12 7 1 -2 3 4 5", "ab12 7 1 x 3 4",
                          " 7 1 2 3 4", "ab12 7 1 2 3 4 "})
    EXPECT_FALSE(workspacecfg::parseJudged(bad)) << bad;
}

} // namespace
