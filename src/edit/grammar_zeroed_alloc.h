// Forced into a grammar scanner whose state is allocated with malloc and read before it is set:
// the allocation comes zeroed, the state of a scanner that has seen nothing yet.
#include <stdlib.h>
#define malloc(size) calloc(1, (size))
