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

// A checkpoint is read in one pass when it has the plain layout, else by the general decoder:
// either way as the general decoder reads it.
TEST(UploadCheckpoint, ItIsReadAsTheGeneralDecoderReadsIt) {
  UploadCheckpoint cp;
  cp.ProjectUUID = "p";
  cp.APIURL = "http://x/";
  cp.Files["a b/\"c\"\\.md"] = "aa";
  cp.Files["caf\xc3\xa9.md"] = "bb";
  cp.Judged["a b/\"c\"\\.md"] = "aa 1 2 3 4 5";
  const std::string texts[] = {
      workspacecfg::encodeUploadCheckpoint(cp),
      workspacecfg::encodeUploadCheckpoint(UploadCheckpoint{}),
      R"({"files":{"a":"1","a":"2"},"project_uuid":"p"})",     // the last of a key stands
      R"({"files":{"\u0061<":"\u00e9"},"api_url":"\/x\n\t"})", // \u escapes
      R"({"Project_UUID":"p","files":{}})",                    // a name in other case
      R"({"project_uuid":"p","files":null,"extra":[1,{"x":true}]})",
      R"({"project_uuid":"p","files":{"a":"\xff"}})", // not UTF-8
      R"({"project_uuid":"p"} x)",
      R"({"project_uuid":"p",})",
      R"({"project_uuid":"p","files":{"a":1}})",
      "",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const auto fast = workspacecfg::parseUploadCheckpoint(text);
    const auto general = base::record::decode<UploadCheckpoint>(text);
    ASSERT_EQ(fast.has_value(), general.has_value());
    if (!fast) {
      EXPECT_EQ(fast.error().message(), general.error().message());
      continue;
    }
    EXPECT_EQ(workspacecfg::encodeUploadCheckpoint(*fast),
              workspacecfg::encodeUploadCheckpoint(*general));
  }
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
