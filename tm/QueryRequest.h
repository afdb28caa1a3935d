#pragma once
// The token server's side of holder queries and cleanup requests
// (QueryRequest.cpp).

#include "classes/basic/Errno.h"

struct RangeRequest;
struct Request;
struct RpcContext;

// The domain of the request's file system answers the query: 2 without a
// domain, 85 when it is disabled, 301 when another node serves it; else the
// holders. The reply goes to *reply, a malloc'ed buffer of its own (the
// caller frees it) when it does not fit TellReplyBytes; its length.
int HandleQueryRequestInterface(const RangeRequest& rr, char** reply);
// The requester's node cleaned out of the domain as a failed node: 2
// without a domain or when this node does not serve it, 85 when it is
// disabled, else 0. The reply (RoWireBytes) into reply; its length.
int HandleCleanupRequestInterface(const Request& q, char* reply);

// Service 13 types 2 and 3.
Errno tmHandleQuery(RpcContext* ctx, char* data);
Errno tmHandleCleanup(RpcContext* ctx, char* data);
