/*
 * Passes the process arguments to cmd::Main and exits with its status.
 */
#include "cmd/entry.h"

int main(int argc, char** argv) {
  return cmd::Main(argc, argv);
}
