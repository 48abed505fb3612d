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

} // namespace
