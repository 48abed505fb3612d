/*
 * Returns the executable and source-tree paths compiled in as the QUORVEL_BINARY and
 * QUORVEL_SOURCE_DIR macros.
 */
#include "support/paths.h"

namespace testsupport {
std::string quorvelBinary() {
  return QUORVEL_BINARY;
}
std::string sourceDir() {
  return QUORVEL_SOURCE_DIR;
}
} // namespace testsupport
