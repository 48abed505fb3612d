// Preloaded into the program by the leak shard's own check: one allocation whose only pointer
// is dropped, so the leak check at the program's exit must report it. Its size (4242 bytes)
// names it in the report, with or without a symbolizer.
#include <stdlib.h>
#include <string.h>

void* volatile quorvel_test_kept;

__attribute__((constructor)) static void quorvel_test_deliberate_leak(void) {
  // Through a volatile pointer so the allocation is neither optimised away nor kept reachable.
  quorvel_test_kept = malloc(4242);
  memset(quorvel_test_kept, 1, 4242);
  quorvel_test_kept = NULL;
}
