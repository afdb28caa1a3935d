#pragma once
// Remote commands, forwarded client commands, settings that every node
// takes and the remote assertion (service 1).
//
// ccMsgQERemote (12): u32 flags (bit 0: background), command line (text);
//   taken from an up member of this node's own cluster only.
//   reply: foreground {i32 status, output (at most 511 characters, NUL)};
//   background {i32 0}, sent before the program starts.
// ccMsgAssert (19): u32 flags (bit 0: no reply wanted), i32 rc, i32 reason,
//   u32 line, file name (text), expression (text).
// ccMsgSetPyxolonExport (16), ccMsgSetwait4RQLD (17),
// ccMsgSetmaxFeatureLevelAllowed (18): one 32-bit value.
// ccMsgExpelPrintMsg (30): u32 NodeAddr of the requester.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"
#include "cfgmgr/cluster/CCService.h"

class ClusterConfiguration;
struct RpcContext;

constexpr int QEREMOTE_CMD_MAX = 518;  // the longest command line a receiver takes
constexpr int QEREMOTE_OUT_MAX = 511;  // output characters kept
constexpr int QEREMOTE_BG_WORDS = 9;
constexpr int ASSERT_FIXED = 16;  // the four words before the file name of ccMsgAssert

// Words at runs of blanks; with maxWords > 0 the last word keeps the rest.
int splitCommandWords(char* line, char** words, int maxWords);
// Runs the program of words[0] (looked up on the path) with the words as
// its arguments, no shell; its output (at most QEREMOTE_OUT_MAX characters)
// in out. The exit status, -1 when it could not be started; 1 when the
// program could not be executed, its output then saying why.
int runRemoteForeground(char** words, char* out);

// Message 10: runs a command that another node forwarded; set by the
// command layer.
Errno CCHandleCmd(RpcContext* ctx, char* data);

[[noreturn]] void RemoteLogAssert(ClusterConfiguration* cc, NodeAddr* node, const char* expr, const char* file,
                     int line, int rc, int reason, int extra);

// Settings sent to every node of the local cluster, this one included.
int PropagateCCPyxolonExport(ClusterConfiguration* cc, uint32_t value);
int Propagatewait4RQLD(uint32_t value);
int PropagatemaxFeatureLevelAllowed(int value);
