#pragma once
#include <string>

namespace testsupport {
// Path of the built quorvel executable under test.
std::string quorvelBinary();
// Root of the source tree (fixtures live under tests/fixtures).
std::string sourceDir();
} // namespace testsupport
