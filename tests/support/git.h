#pragma once
// Git run by a test to make its fixture (a repository, an index, ignore rules): a failure fails
// the test with git's own message.
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// Runs `git args...` in `dir` and returns its standard output.
std::string git(const std::filesystem::path& dir, std::vector<std::string> args);

} // namespace testsupport
