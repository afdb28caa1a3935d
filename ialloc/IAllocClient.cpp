/*
 * Holds only the global client call table, initialized with empty braces.
 */
#include "ialloc/InodeAllocSegment.h"
#include "ialloc/SGInodeMap.h"
IAllocClientCalls iallocClientCalls{};
