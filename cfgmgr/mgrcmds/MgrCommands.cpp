// The command layer's side of the manager and remote commands: argument
// checks, then the configuration manager's operations.

#include "cfgmgr/mgrcmds/MgrCommands.h"

#include <cstdarg>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/SGMgr.h"
#include "cfgmgr/cmdconn/CmdHandler.h"
#include "cfgmgr/cmdconn/CmdLineErr.h"
#include "cfgmgr/cmdconn/CmdPrint.h"
#include "cfgmgr/cmdconn/EFOptions.h"
#include "cfgmgr/cmdproto/CmdCodes.h"
#include "cfgmgr/cmdproto/CmdRecords.h"
#include "tasking/config/ConfigKeys.h"

namespace {

constexpr int NodeNameMax = 127;
constexpr int RemoteLineMax = 511;

// Has the signature parseRemoteArgs expects of its parse callback. A missing configuration counts
// as E_INVAL and prints the same message as an unknown name.
Errno parseNode(const char* name, NodeAddr* out, int fd) {
  ClusterConfiguration* cc = myClusterCfg;
  const Errno rc = cc != nullptr ? out->parse(cc, name) : Errno(E_INVAL);
  if (rc != E_OK)
    cprintf(fd, 1, 317, "The node address %s is not defined in the node list\n", name);
  return rc;
}

void usageZVChangeMgr(int fd, const char* prog) {
  const char* base = strrchr(prog, '/');
  cprintf(fd, 1, 217, "Usage: %s Device [NodeName]\n", base != nullptr ? base + 1 : prog);
}

}  // namespace

Errno runZVListMgr(CmdCall& call) {
  ClusterConfiguration* cc = myClusterCfg;
  // Returned without a message of its own.
  if (cc == nullptr) return E_NOT_LEADER;
  return cc->listMgrCmd(*call.fdP, call.argv[0], call.argc - 1,
                        call.argc == 1 ? nullptr : call.argv + 1);
}

Errno runZVChangeMgr(CmdCall& call) {
  const int fd = *call.fdP;
  ClusterConfiguration* cc = myClusterCfg;
  // A missing argument and one that is empty after bypassDevPrefix take the same path below.
  const char* fs = call.argc >= 2 ? bypassDevPrefix(call.argv[1]) : "";
  if (*fs == '\0') {
    printCLEM(fd, CLEM_NO_DEVICE);
    usageZVChangeMgr(fd, call.argv[0]);
    return E_INVAL;
  }
  if (Errno rc = mgrFsDefined(fs, fd)) {
    // A first argument that begins with '-' looks like an option rather than a device, so the
    // usage line follows the error.
    if (fs[0] == '-') usageZVChangeMgr(fd, call.argv[0]);
    return rc;
  }
  if (call.argc > 3) {
    printCLEM(fd, CLEM_TOO_MANY_ARGS);
    usageZVChangeMgr(fd, call.argv[0]);
    return E_INVAL;
  }
  // Stays NODE_NONE when the caller names no node; "-r" in the node's place selects MIGRATE_NO_MGR
  // instead.
  NodeAddr target = NODE_NONE;
  if (call.argc == 3) {
    if (strcmp(call.argv[2], "-r") == 0)
      target = MIGRATE_NO_MGR;
    else if (Errno rc = parseNode(call.argv[2], &target, fd))
      return rc;
  }
  // Tested after the arguments, so a mistake in them is reported first.
  if (cc == nullptr) return E_NOT_LEADER;
  // Set before the migration and left at 0 whatever migrateMgrCmd returns.
  cfgValues.autoSgLoadBalance = 0;
  return cc->migrateMgrCmd(fd, fs, target, 0);
}

// Appends to *out and ors into its flags, so the caller passes a fresh RemoteCmdArgs. On an error
// *out may be partly filled.
Errno parseRemoteArgs(int argc, char** argv, Errno (*parse)(const char*, NodeAddr*, int), int fd,
                      RemoteCmdArgs* out) {
  if (argc < 2) return E_INVAL;
  int i = 1;
  if (strcmp(argv[1], "-w") == 0) {
    if (argc < 4) return E_INVAL;
    std::string list = argv[2];
    size_t start = 0;
    // The <= lets a trailing comma end cleanly: for "a," the second round starts at 2, the size,
    // finds an empty name and moves start to 3.
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      std::string name = list.substr(start, comma - start).substr(0, NodeNameMax);
      start = comma + 1;
      if (name.empty()) continue;
      NodeAddr a;
      if (Errno rc = parse(name.c_str(), &a, fd)) return rc;
      bool dup = false;
      // A node given twice, even under two names that parse to the same address, is kept once, at
      // its first place.
      for (NodeAddr n : out->nodes) dup = dup || n == a;
      if (!dup) out->nodes.push_back(a);
    }
    i = 3;
    // The argc test above guarantees argv[3].
    if (strcmp(argv[i], "-A") == 0) {
      out->flags |= 1;
      if (++i >= argc) return E_INVAL;
    }
  } else {
    // "-A" counts only ahead of "-C"; after it, it would be the command's first word. "-A -C all
    // date" gives flags 1 | 4 = 5 and the command "date".
    if (strcmp(argv[i], "-A") == 0) {
      out->flags |= 1;
      if (++i >= argc) return E_INVAL;
    }
    int scope = 2;
    if (strcmp(argv[i], "-C") == 0) {
      if (i + 1 >= argc) return E_INVAL;
      const char* word = argv[i + 1];
      scope = strcmp(word, ".") == 0 ? 2 : strcmp(word, "all") == 0 ? 4 : 0;
      i += 2;
      if (i >= argc) return E_INVAL;
    }
    // A word other than "." and "all" names no scope: the local cluster's nodes.
    out->flags |= scope != 0 ? scope : 2;
  }
  for (; i < argc; i++) {
    if (!out->command.empty()) out->command += ' ';
    out->command += argv[i];
    // The joining blanks count too: 511 characters pass, 512 end with E_2BIG.
    if (out->command.size() > size_t(RemoteLineMax)) return E_2BIG;
  }
  // Blanks alone name no program.
  if (out->command.find_first_not_of(' ') == std::string::npos) return E_INVAL;
  return E_OK;
}

Errno runZVRemote(CmdCall& call) {
  const int fd = *call.fdP;
  RemoteCmdArgs args;
  // For a bad node parseNode has already printed the reason; bad usage only returns its code.
  if (Errno rc = parseRemoteArgs(call.argc, call.argv, parseNode, fd, &args)) return rc;
  ClusterConfiguration* cc = myClusterCfg;
  if (cc == nullptr) return E_INVAL;
  return cc->qeRemote(fd, args.nodes.data(), int(args.nodes.size()), 1, args.flags,
                      args.command.c_str());
}

void mgrCmdsInit() {
  registerCmdHandler(CmdCodeListMgr, runZVListMgr);
  registerCmdHandler(CmdCodeChangeMgr, runZVChangeMgr);
  registerCmdHandler(CmdCodeRemote, runZVRemote);
}
