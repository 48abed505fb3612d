// Files read for the sync and write-back tools, confined to the namespace root.
#include "mcpserver/sync_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "workspace_fixture.h"
#include "workspacecfg/watch_file.h"

namespace mcpserver {
namespace {

using mcpservertest::Workspace;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

// errorOf reduces a result to one comparable string: long contents become a byte count, short
// contents are shown in full, and failures show their message.
std::string errorOf(const base::Result<std::string>& r) {
  if (r && r->size() > 64)
    return "ok: " + std::to_string(r->size()) + " bytes";
  return r ? "ok: " + *r : r.error().message();
}

TEST(SyncFiles, PathsStayInsideTheRoot) {
  Workspace ws;
  // "..notes" is a file name that begins with two dots, not a parent step, so it stays inside.
  ws.repo.write("..notes", "inside");
  ws.repo.write("src/a.txt", "a");
  testsupport::TempDir outside;
  outside.write("secret", "key");
  // Two links lead outside the repository: docs is a directory link and src/link is a file link.
  fs::create_directory_symlink(outside.path(), ws.repo / "docs");
  fs::create_symlink(outside / "secret", ws.repo / "src/link");

  // A path is trimmed before it is checked, so blanks count as missing.
  EXPECT_EQ(errorOf(resolveNamespacePath("  ")), "source_path is required");
  EXPECT_EQ(errorOf(resolveNamespacePath("../x")),
            "source_path \"../x\" is outside the namespace root");
  // After normalising, src/../../x climbs one level above the root and is refused; the error
  // quotes the trimmed path.
  EXPECT_EQ(errorOf(resolveNamespacePath(" src/../../x ")),
            "source_path \"src/../../x\" is outside the namespace root");
  EXPECT_EQ(errorOf(resolveNamespacePath("..notes")), "ok: " + ws.root + "/..notes");
  // An absolute path already under the root resolves to itself.
  EXPECT_EQ(errorOf(resolveNamespacePath(ws.root + "/src/a.txt")), "ok: " + ws.root + "/src/a.txt");
  // Links that lead out of the repository are refused like ../ paths.
  EXPECT_EQ(errorOf(readSyncContent("docs/secret", {}, {})),
            "source_path \"docs/secret\" is outside the namespace root");
  EXPECT_EQ(errorOf(readSyncContent("src/link", {}, {})),
            "source_path \"src/link\" is outside the namespace root");

  // An absolute path written through a link to the root is inside; what it leads to decides.
  const std::string linked = (outside / "link-to-repo").string();
  // This link lives outside the repository but points at its root.
  fs::create_directory_symlink(ws.root, linked);
  struct linkedCase {
    std::string sourcePath, want;
  };
  // A path written through the link is judged by what it reaches. A file that does not exist yet
  // still resolves, but docs/secret, or stepping above the link, ends outside.
  const std::vector<linkedCase> cases = {
      {linked + "/src/a.txt", "ok: " + ws.root + "/src/a.txt"},
      {linked + "/new/file.txt", "ok: " + ws.root + "/new/file.txt"},
      {linked, "ok: " + ws.root},
      {linked + "/docs/secret",
       "source_path \"" + linked + "/docs/secret\" is outside the namespace root"},
      {linked + "/../secret",
       "source_path \"" + linked + "/../secret\" is outside the namespace root"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf(resolveNamespacePath(c.sourcePath)), c.want) << c.sourcePath;
  // Reading through the link returns the repository file's contents.
  EXPECT_EQ(errorOf(readSyncContent(linked + "/src/a.txt", {}, {})), "ok: a");
}

// The size limit is 524288 bytes: a file of exactly that size is read and one byte more is
// refused. Named pipes, directories and missing files are refused too, and each error names the
// path twice.
TEST(SyncFiles, OnlyRegularFilesWithinTheSizeLimitAreRead) {
  Workspace ws;
  ws.repo.write("exact.txt", std::string(524288, 'a'));
  ws.repo.write("over.txt", std::string(524289, 'a'));
  ws.repo.mkdir("src");
  ASSERT_EQ(::mkfifo((ws.repo / "pipe").c_str(), 0644), 0);

  EXPECT_EQ(errorOf(readSyncContent("exact.txt", {}, {})), "ok: 524288 bytes");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"over.txt", "failed to read \"over.txt\": read " + ws.root +
                       "/over.txt: file too large (524289 bytes; the limit is 524288)"},
      {"pipe", "failed to read \"pipe\": read " + ws.root + "/pipe: not a regular file"},
      {"src", "failed to read \"src\": read " + ws.root + "/src: is a directory"},
      {"nope.txt",
       "failed to read \"nope.txt\": open " + ws.root + "/nope.txt: no such file or directory"},
  };
  for (const auto& [path, want] : refused)
    EXPECT_EQ(errorOf(readSyncContent(path, 1, 1)), want) << path;
}

// A range is checked as ever but never cuts the text: the service keeps one text per path.
TEST(SyncFiles, LineRangesAreCheckedAndWidenedToTheWholeFile) {
  Workspace ws;
  // The text ends with a newline, so it has four lines: one, two, three and an empty last line.
  // The \r\n counts as a single break.
  const std::string text = "one\ntwo\r\nthree\n";
  ws.repo.write("three.txt", text);
  struct rangeCase {
    std::optional<int64_t> first, last;
    std::string want; // the range as checked, or the error
  };
  const std::vector<rangeCase> cases = {
      {2, 2, "2-2"},
      {2, {}, "2-4"},
      {{}, 1, "1-1"},
      {4, 4, "4-4"},
      {3, 99, "3-4"},
      {5, 5, "source_line_start 5 is beyond file length 4"},
      {0, 2, "source_line_start must be >= 1"},
      {3, 2, "source_line_end must be >= source_line_start"},
  };
  for (const auto& c : cases) {
    lineRange checked;
    // On success, checked receives the range as validated.
    auto got = readSyncContent("three.txt", c.first, c.last, &checked);
    const std::string shown =
        got ? std::to_string(checked.first) + "-" + std::to_string(checked.last)
            : got.error().message();
    EXPECT_EQ(shown, c.want) << c.first.value_or(-1) << ".." << c.last.value_or(-1);
    if (got) {
      // Whatever range is given, the content returned is always the whole text.
      EXPECT_EQ(*got, text);
    }
  }
  EXPECT_EQ(errorOf(readSyncContent("three.txt", {}, {})), "ok: " + text);
}

TEST(SyncFiles, BuildFromTheFilesArgument) {
  Workspace ws;
  ws.repo.write("a.go", "l1\nl2\nl3\n");

  std::vector<std::string> notes;
  auto built = buildSyncFiles(ordered_json::parse(R"({"files": [
      7, {"content": "x"}, {"source_path": "  "},
      {"source_path": " inline.md ", "content": "", "source_line_start": 1},
      {"source_path": "a.go", "source_line_start": 2.9, "source_line_end": "3"},
      {"source_path": "a.go", "content": 5, "source_line_end": 1},
      {"source_path": "a.go"}]})"),
                              &notes);
  ASSERT_TRUE(built) << built.error().message();
  ASSERT_EQ(built->size(), 4u);
  EXPECT_EQ((*built)[0].SourcePath, "inline.md");
  EXPECT_EQ((*built)[0].Content, "");
  // Items 1 to 3 have no string content, so their text is read from disk.
  for (size_t i = 1; i < 4; ++i)
    EXPECT_EQ((*built)[i].Content, "l1\nl2\nl3\n") << i;
  EXPECT_EQ(notes, (std::vector<std::string>{"a.go: lines 2-4 widened to the whole file",
                                             "a.go: lines 1-1 widened to the whole file"}))
      << "2.9 is line 2; a text end counts as absent; inline content has no range";
  EXPECT_EQ(fileSourcePaths(*built),
            (std::vector<std::string>{"inline.md", "a.go", "a.go", "a.go"}));

  // A missing key, null, an empty array and an object all give the same error.
  for (const char* bad : {"{}", R"({"files": null})", R"({"files": []})", R"({"files": {}})"}) {
    auto r = buildSyncFiles(ordered_json::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "files is required and must be a non-empty array") << bad;
  }
  // If every item is skipped, the build fails with a separate error rather than returning an empty
  // list.
  auto none = buildSyncFiles(ordered_json::parse(R"({"files": [{"content": "x"}, "a.go"]})"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "files must contain at least one valid item");

  // A single unreadable path fails the whole build, even though the item before it is valid.
  auto unreadable =
      buildSyncFiles(ordered_json::parse(R"({"files": [{"source_path": "a.go", "content": "ok"},
                                                        {"source_path": "../etc/passwd"}]})"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(),
            "source_path \"../etc/passwd\" is outside the namespace root");
}

// The tools send what may leave the machine and what the workspace's excludes keep; its include
// patterns do not narrow what an agent sends on purpose.
TEST(SyncFiles, TheUploadRuleAndTheWorkspaceExcludesDecide) {
  Workspace ws;
  workspacecfg::WatchFileContent watch;
  watch.Patterns = {"**/*.go"};
  watch.Exclude = {"internal/**", "AGENTS.md"};
  // The watch settings are written where this home and root expect them, so buildSyncFiles picks
  // them up.
  ASSERT_TRUE(base::writeFile(workspacecfg::WatchPath(ws.home.path(), ws.root),
                              workspacecfg::renderWatchYAML(watch), 0644));
  for (const char* name :
       {"src/a.go", "README.md", "internal/plan.md", "docs/AGENTS.md", ".venv/lib/site.py",
        "node_modules/pkg/index.js", ".gittrees/feature/src/a.go"})
    ws.repo.write(name, "x\n");
  // pyvenv.cfg is the marker file of a Python virtualenv, here giving one to .venv.
  ws.repo.write(".venv/pyvenv.cfg", "home = /usr/bin\n");
  // The explicit length 16 keeps the bytes after the embedded NULs, so the file holds binary
  // content.
  ws.repo.write("assets/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  // A link is judged where it leads too.
  fs::create_directories(ws.repo / "docs");
  // This is a relative link from docs to the excluded internal/plan.md.
  fs::create_symlink("../internal/plan.md", ws.repo / "docs/plan.md");

  const std::string excluded = "is excluded by the workspace's watch settings; not uploaded";
  const std::string fixed =
      "lies inside a folder that is never uploaded; such files are never uploaded";
  // README.md is accepted even though the include pattern names only .go files. Excludes apply
  // even to inline content that has no file on disk.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"source_path": "src/a.go"})", "ok"},
      {R"({"source_path": "README.md"})", "ok"},
      {R"({"source_path": "internal/plan.md"})", "source_path \"internal/plan.md\" " + excluded},
      {R"({"source_path": "internal/new.md", "content": "x"})",
       "source_path \"internal/new.md\" " + excluded},
      {R"({"source_path": "docs/AGENTS.md"})", "source_path \"docs/AGENTS.md\" " + excluded},
      {R"({"source_path": ".venv/lib/site.py"})",
       "source_path \".venv/lib/site.py\" lies inside a virtualenv; such files are never "
       "uploaded"},
      {R"({"source_path": "node_modules/pkg/index.js"})",
       "source_path \"node_modules/pkg/index.js\" " + fixed},
      {R"({"source_path": ".gittrees/feature/src/a.go"})",
       "source_path \".gittrees/feature/src/a.go\" " + fixed},
      {R"({"source_path": "assets/logo.png"})",
       "source_path \"assets/logo.png\" is binary; not uploaded"},
      {R"({"source_path": "docs/plan.md"})", "source_path \"docs/plan.md\" " + excluded},
  };
  for (const auto& [item, want] : cases) {
    // Each case wraps its single item in a one-element files array.
    auto built = buildSyncFiles(ordered_json::parse(R"({"files": [)" + item + "]}"));
    EXPECT_EQ(built ? "ok" : built.error().message(), want) << item;
  }
}

} // namespace
} // namespace mcpserver
