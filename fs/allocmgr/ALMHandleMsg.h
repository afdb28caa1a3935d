#pragma once
// Service 8's segment-ownership messages 0 to 2 (AlmMsgs.h): the handler
// that the allocation service's table names for them. 22 for a body that
// is short or whose counts run past it, 231 for an unknown file system or
// a node that is not its manager, 666 once panicked, 248 from a failed
// sender, 125 without the file system's maps or server; else an empty
// reply.

#include "classes/basic/Errno.h"

struct RpcContext;

Errno ALMHandleMsg(RpcContext* ctx, char* body);
