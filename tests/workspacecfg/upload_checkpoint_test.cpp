#include "workspacecfg/upload_checkpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "base/record.h"
#include "support/temp_home.h"

namespace {

using workspacecfg::JudgedStatus;
using workspacecfg::UploadCheckpoint;

// An empty record of the scope p/n/r at `address`.
UploadCheckpoint scoped(std::string address) {
  UploadCheckpoint cp;
  cp.ProjectUUID = "p";
  cp.NamespaceUUID = "n";
  cp.RepositoryUUID = "r";
  cp.APIURL = std::move(address);
  return cp;
}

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

// The index a walk consults holds each path of `files` with its digest and the status judged
// with it, read in place from the text, and reads every text as parseUploadCheckpoint does (the
// same errors); a path is found whatever the order of the questions.
TEST(UploadCheckpoint, TheIndexReadsAsTheRecord) {
  UploadCheckpoint cp = scoped("http://x/");
  cp.Files["a b/\"c\"\\.md"] = "aa";
  cp.Files["caf\xc3\xa9.md"] = "bb";
  cp.Files["k.md"] = "kk";
  cp.Files["z.md"] = "zz";
  cp.Judged["a b/\"c\"\\.md"] = "aa 1 2 3 4 5";
  cp.Judged["judged-alone.md"] = "jj 1 2 3 4 5";
  cp.Judged["z.md"] = "zz 6 7 8 9 10";
  const std::string texts[] = {
      workspacecfg::encodeUploadCheckpoint(cp),
      workspacecfg::encodeUploadCheckpoint(UploadCheckpoint{}),
      R"({"files":{"b":"2","a":"1","a":"3"},"judged":{"a":"j","b":"k"}})", // out of order
      R"({"judged":{"a":"j"},"files":{"a":"1"},"project_uuid":"p"})",      // statuses first
      R"({"files":{"\u0061":"1"},"judged":{"a":"j"}})",                    // \u escapes
      R"({"project_uuid":"p","files":{"a":"\xff"}})",                      // not UTF-8
      R"({"project_uuid":"p","files":{"a":1}})",
      "",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const auto record = workspacecfg::parseUploadCheckpoint(text);
    const auto index = workspacecfg::CheckpointIndex::parse(text);
    ASSERT_EQ(index.has_value(), record.has_value());
    if (!record) {
      EXPECT_EQ(index.error().message(), record.error().message());
      continue;
    }
    const workspacecfg::CheckpointIndex& got = **index;
    EXPECT_EQ(
        std::make_tuple(got.projectUUID(), got.namespaceUUID(), got.repositoryUUID(), got.apiURL()),
        std::make_tuple(
            std::string_view(record->ProjectUUID), std::string_view(record->NamespaceUUID),
            std::string_view(record->RepositoryUUID), std::string_view(record->APIURL)));
    using Held = std::tuple<std::string, std::string, std::string>;
    std::vector<Held> want;
    for (const auto& [path, digest] : record->Files) {
      const auto judged = record->Judged.find(path);
      want.emplace_back(path, digest, judged == record->Judged.end() ? "" : judged->second);
    }
    std::vector<Held> held;
    for (const auto& e : got.entries())
      held.emplace_back(e.path, e.digest, e.judged);
    EXPECT_EQ(held, want);
    for (auto e = got.entries().rbegin(); e != got.entries().rend(); ++e)
      EXPECT_EQ(got.find(e->path), &*e);
    EXPECT_EQ(got.find("missing.md"), nullptr);
  }
}

// A change is merged into a checkpoint of the encoder's layout in place, without decoding it:
// the bytes written, and whether the file is written at all, are those of the merge into the
// decoded record, the way a text of any other layout still goes.
TEST(UploadCheckpoint, AMergeInPlaceWritesWhatTheMergeOfTheRecordWrites) {
  const workspacecfg::UploadScope scope{"p", "n", "r", "http://x"};
  UploadCheckpoint held = scoped("http://x");
  const std::string quoted = "d \"q\"\t\\caf\xc3\xa9.md";
  const JudgedStatus b{"bb", 1, 2, 3, 4, 5};
  const JudgedStatus c{"cc", 7, 8, 9, 10, 11};
  held.Files["b.md"] = "bb";
  held.Files[quoted] = "dd";
  held.Files["f.md"] = "ff";
  held.Judged["b.md"] = workspacecfg::judgedText(b);
  held.Judged[quoted] = workspacecfg::judgedText(JudgedStatus{"dd", 1, 1, 1, 1, 1});
  held.Judged["judged-alone.md"] = "jj 1 2 3 4 5";
  UploadCheckpoint other = held;
  other.ProjectUUID = "other";
  UploadCheckpoint moved = held;
  moved.APIURL = "http://x/"; // the same service, written otherwise
  using workspacecfg::JudgedChanges;
  using workspacecfg::UploadChanges;
  struct Case {
    const char* name;
    const UploadCheckpoint* held;
    UploadChanges changes;
    JudgedChanges judged;
    bool replaceOther;
  };
  const Case cases[] = {
      {"paths added around and between, a digest changed, one the same",
       &held,
       {{"a.md", "aa"}, {"b.md", "bb"}, {"c.md", "cc"}, {quoted, "d2"}, {"z.md", "zz"}},
       {{"c.md", c}, {"a.md", b}},
       true},
      {"a digest changed alone", &held, {{quoted, "d2"}}, {}, true},
      {"a path without a status taken away", &held, {{"f.md", std::nullopt}}, {}, true},
      {"a status changed alone", &held, {}, {{quoted, c}}, true},
      {"paths taken away with their statuses, one never held",
       &held,
       {{"b.md", std::nullopt}, {"e.md", std::nullopt}},
       {},
       true},
      {"statuses alone: the same, another, one taken away, one of no file",
       &held,
       {},
       {{"b.md", b}, {quoted, c}, {"judged-alone.md", std::nullopt}, {"x.md", std::nullopt}},
       true},
      {"nothing that differs", &held, {{"b.md", "bb"}}, {{"b.md", b}}, true},
      {"a path taken away and judged again", &held, {{"b.md", std::nullopt}}, {{"b.md", b}}, true},
      {"another address", &moved, {{"b.md", "bb"}}, {}, true},
      {"another scope replaced", &other, {{"a.md", "aa"}}, {{"a.md", c}}, true},
      {"another scope replaced by nothing but removals",
       &other,
       {{"a.md", std::nullopt}},
       {},
       true},
      {"another scope left alone", &other, {{"a.md", "aa"}}, {}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testsupport::TempDir dir;
    const std::string plain = workspacecfg::encodeUploadCheckpoint(*k.held);
    // The same record in a text the in-place reader leaves to the general decoder.
    std::string decoded = plain;
    decoded.replace(decoded.find("\"project_uuid\""), 14, R"("project\u005fuuid")");
    ASSERT_EQ(workspacecfg::encodeUploadCheckpoint(*workspacecfg::parseUploadCheckpoint(decoded)),
              plain);
    dir.write("plain.json", plain);
    dir.write("decoded.json", decoded);
    for (const char* file : {"plain.json", "decoded.json"})
      ASSERT_TRUE(workspacecfg::mergeUploadCheckpoint(dir / file, scope, k.changes, k.replaceOther,
                                                      k.judged));
    const std::string fromPlain = dir.read("plain.json");
    const std::string fromDecoded = dir.read("decoded.json");
    EXPECT_EQ(fromPlain == plain, fromDecoded == decoded);
    if (fromDecoded != decoded) {
      EXPECT_EQ(fromPlain, fromDecoded);
    }
  }

  // No file yet: one is made of the scope when a digest comes, with the statuses given.
  testsupport::TempDir dir;
  ASSERT_TRUE(workspacecfg::mergeUploadCheckpoint(dir / "cp.json", scope, {{"a.md", std::nullopt}},
                                                  true, {{"a.md", c}}));
  EXPECT_FALSE(dir.exists("cp.json"));
  ASSERT_TRUE(workspacecfg::mergeUploadCheckpoint(
      dir / "cp.json", scope, {{"b.md", "bb"}, {"a.md", "aa"}, {"c.md", std::nullopt}}, true,
      {{"b.md", b}, {"c.md", std::nullopt}}));
  UploadCheckpoint made = scoped("http://x");
  made.Files["a.md"] = "aa";
  made.Files["b.md"] = "bb";
  made.Judged["b.md"] = workspacecfg::judgedText(b);
  EXPECT_EQ(dir.read("cp.json"), workspacecfg::encodeUploadCheckpoint(made));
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
