/*
 * Runs git through platform::runProcess in the given directory; a failure to start or a non-zero
 * exit is a non-fatal test failure, and git's output is still returned.
 */
#include "support/git.h"

#include <gtest/gtest.h>

#include "platform/process.h"

namespace testsupport {

std::string git(const std::filesystem::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  platform::ProcessOptions options;
  options.dir = dir;
  auto r = platform::runProcess(args, options);
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return {};
  }
  EXPECT_TRUE(r->success()) << "git " << args[1] << " failed: " << r->err;
  return r->out;
}

} // namespace testsupport
