#pragma once
// "zvlsmgr" (command 30), "zvchmgr" (31) and "zvdsh" (32).

#include <string>
#include <vector>

#include "cfgmgr/cmdconn/CmdTable.h"
#include "classes/basic/NodeAddr.h"
#include "classes/basic/Errno.h"

Errno runZVListMgr(CmdCall& call);
Errno runZVChangeMgr(CmdCall& call);
Errno runZVRemote(CmdCall& call);

// Parsed arguments of command 32.
struct RemoteCmdArgs {
  std::vector<NodeAddr> nodes;
  int flags = 0;  // bit 0 background, bit 1 local cluster, bit 2 every node
  std::string command;
};
// 22 for bad usage, 7 for a command line over 511 characters; node names
// go through parse (its error ends the parse).
Errno parseRemoteArgs(int argc, char** argv, Errno (*parse)(const char* name, NodeAddr* out, int fd),
                      int fd, RemoteCmdArgs* out);

// Registers rows 30 to 32 and the printing hooks of cluster management.
void mgrCmdsInit();
