#pragma once
// The command thread: one per request that the message queue hands over.
// It connects back to the program, refuses commands while the daemon does
// not accept them, routes the command to the node that must run it (this
// one, the file system's manager, or the cluster manager) and runs it here
// through RunClientCmd, which fetches the arguments, dispatches by the
// command-code table and ends the dialogue with the done record.

#include "classes/basic/Errno.h"
#include "classes/basic/StrParse.h"

class StripeGroup;
struct RpcContext;
struct InitMessage;

// Body of "Command msg handler"; owns and frees its InitMessage.
void HandleCmdMsg(void* initMessage);

// Runs one command on this node. fd -1: connect to the program first (for
// a forwarded request, at the forwarding node's address). Always ends the
// dialogue with a done record when it has a connection.
Errno RunClientCmd(InitMessage* request, int fd, StripeGroup* fs, RpcContext* ctx);

// The refusal of a request the daemon will not run: the done record with
// 12, after a greeting that shows the request's token.
void CmdRefuseConnection(const InitMessage* request);

// The message length of a request: its fixed part, the name, its NUL and
// three zero bytes.
int initMessageLength(const InitMessage& request);
