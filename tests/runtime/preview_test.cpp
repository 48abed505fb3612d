// Previews, changed-line windows, write summaries and the tree listing.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cmd/runtime/preview.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Builds the expected preview text, where each line is "number:text" and there is no trailing
// newline. For example, numbered(4, 5) gives "4:l4\n5:l5".
std::string numbered(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i)
    out += (out.empty() ? "" : "\n") + std::to_string(i) + ":l" + std::to_string(i);
  return out;
}

// Builds file content "l1\n" through "ln\n", whose preview is numbered(1, n).
std::string lines(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i)
    out += "l" + std::to_string(i) + "\n";
  return out;
}

TEST(Preview, ContentPreview) {
  EXPECT_EQ(cmd::buildRuntimePreview("a\nb\n", 8), "1:a\n2:b");
  EXPECT_EQ(cmd::buildRuntimePreview("a\nb", 8), "1:a\n2:b");
  EXPECT_EQ(cmd::buildRuntimePreview("\n", 8), "1:");
  EXPECT_EQ(cmd::buildRuntimePreview("", 8), "");
  // With a limit of 0, the first eight lines are still shown, and the marker follows because a
  // ninth line remains.
  EXPECT_EQ(cmd::buildRuntimePreview(lines(9), 0), numbered(1, 8) + "\n...[truncated]");
  EXPECT_EQ(cmd::buildRuntimePreview(lines(8), 8), numbered(1, 8));
  std::string nul(300, 'a');
  nul[10] = '\0';
  // One NUL byte anywhere marks the text as binary, and the message reports the full size of 300
  // bytes.
  EXPECT_EQ(cmd::buildRuntimePreview(nul, 8), "[binary content omitted: 300 bytes]");
  std::string bad(300, 'a');
  // A single 0xff byte is never valid UTF-8, so this text is also treated as binary.
  bad[0] = '\xff';
  EXPECT_EQ(cmd::buildRuntimePreview(bad, 8), "[binary content omitted: 300 bytes]");
}

TEST(Preview, ChangeWindows) {
  std::string twenty = lines(20);
  std::string replaced = twenty;
  replaced.replace(replaced.find("l5\n"), 3, "five\n");
  std::string inserted = twenty;
  inserted.insert(inserted.find("l6\n"), "new\n");
  struct Case {
    std::string name;
    std::optional<std::string> before;
    std::string after;
    std::string preview, range;
  };
  // The range is "first-last" of changed lines in `after`, and the window starts one line before
  // the change. Deleting only trailing lines gives an empty range such as "3-2" or "1-0".
  const std::vector<Case> cases = {
      {"new file", std::nullopt, twenty, numbered(1, 8) + "\n...[truncated]", ""},
      {"identical", twenty, twenty, numbered(1, 8) + "\n...[truncated]", ""},
      {"replace line 5", twenty, replaced, "4:l4\n5:five\n6:l6", "5-5"},
      {"insert after 5", twenty, inserted,
       "5:l5\n6:new\n7:l6\n8:l7\n9:l8\n10:l9\n11:l10\n12:l11\n...[truncated]", "6-21"},
      {"last line removed", "a\nb\nc\n", "a\nb\n", "2:b", "3-2"},
      {"emptied", "a\nb\n", "", "", "1-0"},
  };
  for (const Case& c : cases) {
    cmd::previewWithRange got = cmd::buildRuntimePreviewWithDiff(c.before, c.after, 8);
    EXPECT_EQ(got.preview, c.preview) << c.name;
    EXPECT_EQ(got.range, c.range) << c.name;
  }
}

TEST(Preview, WriteSummaries) {
  TempDir dir;
  auto emptied =
      cmd::summarizeRuntimeWrite(dir / "x", std::string("a\n"), std::string(""), "wrote x");
  ASSERT_TRUE(emptied.has_value());
  EXPECT_EQ(*emptied, "wrote x");
  dir.write("f.txt", "a\nb\n");
  auto read = cmd::summarizeRuntimeWrite(dir / "f.txt", std::string("a\n"), std::nullopt, "m");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, "m\nchanged_lines: 2-2\npreview:\n1:a\n2:b");
  // With no content on either side and no file on disk, there is nothing to summarize.
  auto missing = cmd::summarizeRuntimeWrite(dir / "nope", std::nullopt, std::nullopt, "m");
  ASSERT_FALSE(missing.has_value());

  std::string doc = R"({"server":{"port":8080,"host":"<h&>"},"name":"x"})";
  auto nested =
      cmd::summarizeRuntimeJSONWrite(dir / "c.json", std::nullopt, doc, "set", "server.port");
  ASSERT_TRUE(nested.has_value());
  EXPECT_NE(nested->find("\njson_preview:\n{\n  \"host\": \"<h&>\",\n  \"port\": 8080\n}"),
            std::string::npos)
      << *nested;
  EXPECT_EQ(cmd::buildRuntimeJSONPreview(doc, "name"), std::optional<std::string>("\"x\""));
  EXPECT_EQ(cmd::buildRuntimeJSONPreview(doc, "missing.key"), std::nullopt);
  EXPECT_EQ(cmd::buildRuntimeJSONPreview("{\"n\":1e21}", "n"), std::optional<std::string>("1e+21"));
  // Surrounding spaces are trimmed and the last dotted segment is dropped.
  EXPECT_EQ(cmd::parentRuntimeJSONPath(" a.b.c "), "a.b");
}

TEST(Preview, TreeListing) {
  TempDir dir;
  dir.write("README.md", "r");
  dir.write("src/app/index.ts", "i");
  dir.write("src/app/util/x.ts", "x");
  dir.write("src/node_modules/m.js", "m");
  dir.write("vendor/v.go", "v");
  // The link to "/" is listed as a plain entry, not followed.
  fs::create_directory_symlink("/", dir / "src/root");
  // With a depth of 3, src/app/util/ is listed but not its contents, and node_modules and vendor
  // are left out.
  EXPECT_EQ(cmd::renderRuntimeTree(dir.path(), ".", 3),
            "./\nREADME.md\nsrc/\nsrc/app/\nsrc/app/index.ts\nsrc/app/util/\nsrc/root");
  // A file given as the root is listed under its label with a trailing slash.
  EXPECT_EQ(cmd::renderRuntimeTree(dir / "README.md", "README.md", 3), "README.md/");
  EXPECT_EQ(cmd::renderRuntimeTree(dir / "missing", "missing", 3), "");
  TempDir many;
  for (int i = 0; i < 500; ++i)
    many.write("f" + std::to_string(i), "");
  std::string listing = cmd::renderRuntimeTree(many.path(), ".", 3);
  // 199 newlines mean the listing stops at 200 lines, even though there are 500 files.
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 199);
}

} // namespace
