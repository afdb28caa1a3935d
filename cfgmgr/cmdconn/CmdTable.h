#pragma once
// The command-code table: for every code a program may send, the handler
// that runs it, the thread name the command thread takes meanwhile, its
// logging and permission group, and the form in which it gets its
// arguments. Names, groups and forms are fixed here; the layers that own
// the handlers register them at start-up. A code without a row, or a row
// whose handler is not registered, ends the command with 22 after the
// usage or the line that the command is not available (CmdUsage.h).

#include <netinet/in.h>

#include <cstdint>

#include "cfgmgr/cmdproto/CmdCodes.h"
#include "classes/basic/Errno.h"
#include "tasking/threads/Thread.h"

class StripeGroup;
struct RpcContext;

// What a handler is given. argv[0] is the program's name without its
// folder. Code 23 gets the vector {name, &program address, &pid, argv[1],
// ...} (argc + 2 entries); 23 and 24 may keep the connection by setting
// *fdP to -1.
struct CmdCall {
  int code = 0;
  int* fdP = nullptr;
  StripeGroup* fs = nullptr;
  int argc = 0;
  char** argv = nullptr;
  uint32_t pid = 0;
  sockaddr_in programAddr{};
  RpcContext* ctx = nullptr;  // a request another node forwarded
};
using CmdHandler = Errno (*)(CmdCall& call);

// Logging groups. (From another cluster only the remote ACL commands, 46
// and 47, and the manager listing, 30, are taken, whatever their group.)
enum class CmdGroup : uint8_t {
  A,  // "Command:" at start, "err" when not 0
  B,  // no logging
  C,  // "Command:" at start, "err" always
  D,  // no logging
  E,  // A when an argument from the third on is not "-q", else B
  F,  // no handler: "Command:" at start, "err" always
};

// How the dispatcher prepares a handler's arguments.
enum class CmdArgForm : uint8_t {
  NoFs,        // the vector
  Fs,          // the file system and the vector
  FsPid,       // and the program's pid
  QuotaCheck,  // 23: the special vector and the connection
  Status,      // 24: connection, program address, pid, file system, vector
  Connection,  // 45: the connection only
  FsRpc,       // 46, 47: the file system and the forwarding node's context
};

struct CmdRow {
  int code;
  ThreadName threadName;
  CmdGroup group;
  CmdArgForm form;
};

// The row of code, or null for 0, 2, 12, 25 and any code above 48.
const CmdRow* cmdRow(int code);
// The registered handler, or null.
CmdHandler cmdHandler(int code);
// False for a code without a row.
bool registerCmdHandler(int code, CmdHandler handler);

// The group that decides logging, with group E resolved by the arguments.
CmdGroup cmdLogGroup(int code, int argc, char** argv);
// The quota codes, which first look up the managers of the file systems
// with quotas enabled.
bool cmdIsQuotaCode(int code);
// The codes that run at a cluster's manager, whatever their name names.
bool cmdAtClusterManager(int code);
