// The compact rendering of context answers. The set of shown references lives as long as the
// process, so every test uses paths of its own.
#include "mcpserver/context_render.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace mcpserver {
namespace {

// A decode failure is reported without stopping the test, and an empty result is rendered instead.
quorvel::ContextResult decode(const std::string& json) {
  auto r = quorvel::decodeJSON<quorvel::ContextResult>(json);
  if (!r)
    ADD_FAILURE() << r.error().message();
  return r.value_or(quorvel::ContextResult{});
}

std::string filesJSON(const std::string& prefix, int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    if (i > 1)
      out += ",";
    out += fmt::format(R"({{"path":"{}/f{}.go","score":{},"line_start":{},"line_end":{},
                           "relevance":"why {}"}})",
                       prefix, i, 1.0 / i, i, i + 1, i);
  }
  return out;
}

// A null result gives a fixed sentence. Otherwise the query is trimmed, and the counts line lists
// all nine kinds even when they are zero.
TEST(ContextRender, QueryOnly) {
  EXPECT_EQ(renderContextResultForMCP(nullptr), "No context returned.");
  auto r = decode(R"({"query":"  where is auth  "})");
  EXPECT_EQ(renderContextResultForMCP(&r),
            "Query: where is auth\n\nCounts: files=0 modules=0 endpoints=0 functions=0 types=0 "
            "interfaces=0 calls=0 implementations=0 memories=0");
}

// Eight files are decoded but only five refs are shown, with filtered=3. The summary's newline and
// blanks collapse into one line. A trimmed full_name is used when present, and ":line" appears
// only where line_start is set. Only m1 and m2 of the three memories are listed, and m2 has no
// content, so it shows its title alone.
TEST(ContextRender, FullAnswerAndRepeatedReferences) {
  auto r = decode(R"({"query":"q","task":"t","summary":"  the\n summary ","graph_summary":"g",
    "files":[)" + filesJSON("render-full", 8) +
                  R"(],
    "functions":[{"name":"F","full_name":" pkg.F ","file_path":"a.go","line_start":3},
                 {"name":"G","file_path":"b.go"}],
    "types":[{"name":"T","file_path":"t.go","line_start":1}],
    "memories":[{"title":"m1","content":"c1"},{"title":"m2"},{"title":"m3"}]})");
  const std::string first = renderContextResultForMCP(&r);
  EXPECT_EQ(first, R"(Query: q
Task: t

Summary:
the summary

Graph:
g

Counts: files=8 modules=0 endpoints=0 functions=2 types=1 interfaces=0 calls=0 implementations=0 memories=3
Compact view: showing 5 file refs, filtered=3, repeated=0. Expand by reading the referenced path/lines locally or rerun with a narrower query.

Top file refs:
- ctx_file_1: render-full/f1.go:1-2 :: why 1
- ctx_file_2: render-full/f2.go:2-3 :: why 2
- ctx_file_3: render-full/f3.go:3-4 :: why 3
- ctx_file_4: render-full/f4.go:4-5 :: why 4
- ctx_file_5: render-full/f5.go:5-6 :: why 5

Top functions:
- pkg.F @ a.go:3
- G @ b.go

Top types:
- T @ t.go:1

Relevant memories:
- m1 :: c1
- m2)");

  // Rendering the same result again counts all five refs as repeated=5, and the file list shrinks
  // to the first two.
  const std::string second = renderContextResultForMCP(&r);
  EXPECT_NE(second.find("Compact view: showing 5 file refs, filtered=3, repeated=5."),
            std::string::npos)
      << second;
  EXPECT_NE(second.find("Top file refs:\n- ctx_file_1: render-full/f1.go:1-2 :: why 1\n"
                        "- ctx_file_2: render-full/f2.go:2-3 :: why 2\n\nTop functions:"),
            std::string::npos)
      << second;
}

// Three of the five entries, including the blank path and the one with the long relevance text,
// are counted noisy. Kept entries start with "other".
TEST(ContextRender, NoiseAndReferences) {
  auto r =
      decode(R"({"files":[{"path":"API"},{"path":"  "},
      {"path":"word","relevance":")" +
             std::string(50, 'x') + " " + std::string(50, 'y') + " " + std::string(48, 'z') + R"("},
      {"path":"other","relevance":"two words"},
      {"path":"render-noise/a.go","content":"body"}]})");
  auto [kept, noisy] = compactContextFiles(r.Files);
  EXPECT_EQ(noisy, 3);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].Path, "other");
  EXPECT_NE(renderContextResultForMCP(&r).find("Compact view: showing 2 file refs, filtered=3, "
                                               "repeated=0."),
            std::string::npos);

  // The path is trimmed. ":start-end" appears only when the end line is past the start; an equal
  // or earlier end line gives ":start" alone.
  quorvel::ContextFile f;
  f.Path = " p ";
  EXPECT_EQ(contextFileRef(f), "p");
  f.LineStart = 10;
  f.LineEnd = 10;
  EXPECT_EQ(contextFileRef(f), "p:10");
  f.LineEnd = 12;
  EXPECT_EQ(contextFileRef(f), "p:10-12");
  f.LineEnd = 3;
  EXPECT_EQ(contextFileRef(f), "p:10");

  // The cases bracket the heuristic: a 119-letter run is not flagged, while two 60-letter words or
  // a 130-letter run after short words are. Runs of 80 and 40 letters are not.
  EXPECT_FALSE(looksLikeConcatenatedBlob(std::string(119, 'a')));
  EXPECT_TRUE(looksLikeConcatenatedBlob(std::string(60, 'a') + " " + std::string(60, 'b')));
  EXPECT_TRUE(looksLikeConcatenatedBlob("a b c " + std::string(130, 'd')));
  EXPECT_FALSE(
      looksLikeConcatenatedBlob("a b c " + std::string(80, 'd') + " " + std::string(40, 'e')));
}

// These cases fix the scores. A case-insensitive match of the working-directory name in the path
// gives 1, a blank path gives 0, and the -1 and 0 cases pin the score for paths that do not match.
TEST(ContextRender, WorkingDirectoryScoreRanksFiles) {
  EXPECT_EQ(activeWorkspacePathScoreIn("apps/web-runtime/x.ts", "web-app"), 0);
  EXPECT_EQ(activeWorkspacePathScoreIn("apps/web-runtime/x.ts", "service"), -1);
  EXPECT_EQ(activeWorkspacePathScoreIn("lib/marketing-site/a", "service"), -1);
  EXPECT_EQ(activeWorkspacePathScoreIn("marketing-site/a", "marketing"), 1);
  EXPECT_EQ(activeWorkspacePathScoreIn("src/Service/a.go", "service"), 1);
  EXPECT_EQ(activeWorkspacePathScoreIn("  ", "service"), 0);
}

// Blanks and newlines collapse to single spaces. 500 letters with a limit of 320 keep 317 letters
// plus "..." for 320 in all. Each "é" is 2 bytes, so the limit 120 keeps 116 bytes rather than
// splitting a character at 117. A limit of 0 leaves text uncut.
TEST(ContextRender, OneLineSummaries) {
  EXPECT_EQ(summarizeContextLine(" a \n\t b ", 10), "a b");
  std::string line = summarizeContextLine(std::string(500, 's'), 320);
  EXPECT_EQ(line, std::string(317, 's') + "...");
  std::string accents;
  for (int i = 0; i < 200; ++i)
    accents += "é";
  std::string cut = summarizeContextLine(accents, 120);
  EXPECT_EQ(cut, accents.substr(0, 116) + "...") << "117 bytes would split a character";
  EXPECT_EQ(summarizeContextLine("abc", 0), "abc");
}

} // namespace
} // namespace mcpserver
