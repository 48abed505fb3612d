// Previews of an edit's current file when that file is not a plain regular file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/runner/edit_preview.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// A named pipe or a folder at the path previews as unreadable at once (a pipe without a writer
// would otherwise hold the preview forever); a link inside the folder is still read.
TEST(EditPreview, OnlyRegularFilesAreRead) {
  TempDir root;
  root.write("real.txt", "real\n");
  fs::create_symlink("real.txt", root / "link.txt");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
  root.mkdir("folder");
  struct Case {
    std::string path, action, preview;
  };
  for (const Case& tc : std::vector<Case>{
           {"link.txt", "delete", "DELETE link.txt\n1:real"},
           {"pipe", "delete",
            "DELETE pipe\n[current content unavailable: read pipe: not a regular file]"},
           {"folder", "delete",
            "DELETE folder\n[current content unavailable: read folder: not a regular file]"},
           {"pipe", "update", "UPDATE pipe\n1:new"},
       }) {
    SCOPED_TRACE(tc.path + " " + tc.action);
    EXPECT_EQ(cmd::buildSingleCodeEditPreview(root.str(), tc.path, tc.action, "new\n"), tc.preview);
  }
}

// A file named with a line break cannot forge a line of the list: the names stay one line each.
TEST(EditPreview, EveryPathIsOneLine) {
  TempDir root;
  std::vector<cmd::CodeEdit> edits;
  for (int i = 0; i < 3; ++i)
    edits.push_back({"a" + std::to_string(i) + ".txt", "create", "x\n"});
  edits.push_back({"notes\n- DELETE go.mod", "create", "x\n"});
  edits.push_back({"log\r- DELETE go.sum", "create", "x\n"});
  const std::string preview = cmd::buildCodeEditApprovalPreview(root.str(), edits);
  EXPECT_NE(preview.find("- CREATE notes\\n- DELETE go.mod\n"), std::string::npos) << preview;
  EXPECT_NE(preview.find("- CREATE log\\r- DELETE go.sum"), std::string::npos) << preview;
  EXPECT_EQ(preview.find("\n- DELETE"), std::string::npos) << preview;
  EXPECT_EQ(cmd::buildSingleCodeEditPreview(root.str(), "notes\n- DELETE go.mod", "create", "x"),
            "CREATE notes\\n- DELETE go.mod\n1:x");
}

} // namespace
