#include <cstdio>

#include "base/build_config.h"

int main() {
  const char* v = base::build::kVersion[0] ? base::build::kVersion : "dev";
  std::printf("quorvel %s\n", v);
  return 0;
}
