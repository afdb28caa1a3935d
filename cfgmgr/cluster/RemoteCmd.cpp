// Remote commands (a program run on this node for another node), commands
// forwarded by another node, settings that every node takes, the remote
// assertion and the expel notice.
//
// A remote command is taken only from an up member of this node's own
// cluster (its connection authenticated it) and never passes through a
// shell: its line is split at blanks into an argument vector and the
// program its first word names is executed directly, so whatever its words
// hold reaches the program as arguments.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "cfgmgr/cluster/CCHandlers.h"
#include "cfgmgr/cluster/CCMsgs.h"
#include "cfgmgr/cluster/RemoteCmd.h"
#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/basic/SysPaths.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "classes/basic/LogAssert.h"
#include "logger/ErrorLog.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/ipc/MsgQueue.h"
#include "tasking/ipc/SigChildNotify.h"

namespace {

// This node, or a node of this cluster's own list that is up and joined.
bool isUpMember(ClusterConfiguration& cc, NodeAddr node) {
  if (&cc != myClusterCfg) return false;
  if (node == cc.myAddr) return true;
  ThMutexHolder h(&cc.ccMutex);
  const NodeInfo* ni = cc.addr2NodeInfo(node);
  return ni != nullptr && ni->local && ni->gpnStatus == NodeInfo::gpsJoined &&
         ni->status == NodeUp;
}

}  // namespace

int splitCommandWords(char* line, char** words, int maxWords) {
  int n = 0;
  char* p = line;
  for (;;) {
    while (*p == ' ') p++;
    if (*p == '\0') break;
    if (maxWords > 0 && n == maxWords - 1) {
      words[n++] = p;
      break;
    }
    words[n++] = p;
    while (*p != '\0' && *p != ' ') p++;
    if (*p == '\0') break;
    *p++ = '\0';
  }
  words[n] = nullptr;
  return n;
}

int runRemoteForeground(char** words, char* out) {
  out[0] = '\0';
  // The output, and a word of the child's own: why the program could not
  // be started (nothing comes when it was). The child of a threaded
  // process calls nothing but the system between its fork and its exec.
  int fds[2], startErr[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  if (pipe2(startErr, O_CLOEXEC) != 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  const pid_t pid = SCN.fork(words[0]);
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    execvp(words[0], words);
    const int e = errno;
    const ssize_t w = ::write(startErr[1], &e, sizeof e);
    (void)w;
    _exit(1);
  }
  close(fds[1]);
  close(startErr[1]);
  if (pid < 0) {
    close(fds[0]);
    close(startErr[0]);
    return -1;
  }
  FILE* f = fdopen(fds[0], "r");
  if (f == nullptr) {
    close(fds[0]);
    close(startErr[0]);
    int rc = -1, status = -1;
    SCN.waitClient(pid, &rc, &status);
    return -1;
  }
  size_t kept = fread(out, 1, QEREMOTE_OUT_MAX, f);
  out[kept] = '\0';
  char discard[512];
  while (fread(discard, 1, sizeof discard, f) > 0) {
  }
  int e = 0;
  if (read(startErr[0], &e, sizeof e) == ssize_t(sizeof e))
    snprintf(out + kept, size_t(QEREMOTE_OUT_MAX + 1) - kept, "%s: %s\n", words[0], strerror(e));
  close(startErr[0]);
  return SCN.pipeClose(f, pid);
}

namespace {

// Background: started and left to run; an intermediate child that ends at
// once keeps the daemon from waiting for the program.
void runRemoteBackground(const char* line) {
  std::vector<char> copy(line, line + strlen(line) + 1);
  char* words[QEREMOTE_BG_WORDS + 1];
  if (splitCommandWords(copy.data(), words, QEREMOTE_BG_WORDS) == 0) return;
  // A bare name is looked up on the path by the start itself.
  if (strchr(words[0], '/') != nullptr && access(words[0], X_OK) != 0) return;
  const pid_t mid = SCN.fork(words[0]);
  if (mid == 0) {
    if (::fork() == 0) {
      setpriority(PRIO_PGRP, 0, 0);
      close(1);
      close(2);
      execvp(words[0], words);
      kill(getpid(), SIGKILL);
    }
    _exit(0);
  }
  if (mid > 0) {
    int rc = -1, status = -1;
    SCN.waitClient(mid, &rc, &status);
  }
}

int broadcastValue(ClusterConfiguration* cc, uint8_t type, uint32_t value) {
  std::vector<NodeAddr> dests(MAX_NODES);
  int n = 0;
  cc->getBcastDests(dests.data(), &n, true);
  if (n == 0) return 0;
  std::vector<ZvcReply> replies(static_cast<size_t>(n));
  const int rc = zvcSendVa(cc, zvcServiceVersion(CC_SERVICE, 1), type, n, dests.data(),
                           replies.data(), nullptr, 4, &value, -1);
  zvcFreeReplyData(n, replies.data());
  return rc;
}

// A process-wide setting reaches every node from the local cluster's
// configuration manager: another node hands it to the manager, which sends
// it to all.
int propagateFromManager(uint8_t type, uint32_t value) {
  ClusterConfiguration* cc = myClusterCfg;
  NodeAddr mgr;
  {
    ThMutexHolder h(&cc->ccMutex);
    mgr = cc->cfgMgr;
  }
  if (mgr == NODE_NONE || mgr == cc->myAddr) return broadcastValue(cc, type, value);
  ZvcReply r;
  const int rc = zvcSendVa(cc, zvcServiceVersion(CC_SERVICE, 1), type, 1, &mgr, &r, nullptr, 4,
                           &value, -1);
  zvcFreeReplyData(1, &r);
  return rc;
}

// Who may set a process-wide value here: the local cluster's configuration
// manager (or this node itself) for every node; the manager also takes it
// from a member of its group that is up, and sends it on to all.
// *relay: this node is that manager, asked by a member.
// Remote commands take at most half of the daemon's child table at once:
// the rest stays for the daemon's own programs, which the group protocol
// and the managers wait for.
constexpr int RemoteCommandsAtOnce = SCN_MAX_CLIENTS / 2;
std::atomic<int> remoteCommandsRunning{0};

struct RemoteCommandTurn {
  bool taken = remoteCommandsRunning.fetch_add(1) < RemoteCommandsAtOnce;
  RemoteCommandTurn() = default;
  RemoteCommandTurn(const RemoteCommandTurn&) = delete;
  RemoteCommandTurn& operator=(const RemoteCommandTurn&) = delete;
  ~RemoteCommandTurn() { remoteCommandsRunning.fetch_sub(1); }
};

Errno settingSenderCheck(ClusterConfiguration& cc, RpcContext* ctx, bool* relay) {
  *relay = false;
  if (&cc != myClusterCfg) return zvcRefuse(ctx, "setting from another cluster", E_NOT_LEADER);
  const NodeAddr sender = ctx->hdr.sender_addr;
  if (sender == cc.myAddr) return E_OK;
  bool manager, fromManager;
  {
    ThMutexHolder h(&cc.ccMutex);
    fromManager = sender == cc.cfgMgr.get();
    manager = cc.isCfgMgr();
  }
  if (fromManager) return E_OK;
  if (manager && isUpMember(cc, sender)) {
    *relay = true;
    return E_OK;
  }
  return zvcRefuse(ctx, "setting from a node other than the configuration manager", E_NOT_LEADER);
}

}  // namespace

Errno ccQERemote(ClusterConfiguration& cc, RpcContext* ctx, char* data) {
  const int len = int(ctx->hdr.msg_len);
  if (data == nullptr || len < 5) return zvcRefuse(ctx, "short remote command");
  const char* text = data + 4;
  const void* z = memchr(text, 0, size_t(len - 4));
  if (z == nullptr) return zvcRefuse(ctx, "unterminated remote command line");
  if (static_cast<const char*>(z) - text > QEREMOTE_CMD_MAX)
    return zvcRefuse(ctx, "remote command line too long", E_2BIG);
  if (text[strspn(text, " ")] == '\0') return zvcRefuse(ctx, "remote command without a program");
  if (!isUpMember(cc, ctx->hdr.sender_addr))
    return zvcRefuse(ctx, "remote command from a node that is not an up member of this cluster",
                     E_PERM);
  const RemoteCommandTurn turn;
  if (!turn.taken)
    return zvcRefuse(ctx, "remote command while as many as may run at once are running", E_AGAIN);
  const uint32_t flags = sw32(rd32(data), ctx->nodeChar.swap != 0);
  if (flags & 1) {
    int32_t zero = 0;
    zvcSendReplyVa(ctx, nullptr, 4, &zero, -1);
    runRemoteBackground(text);
    return E_OK;
  }
  std::vector<char> copy(text, text + strlen(text) + 1);
  std::vector<char*> words(copy.size() / 2 + 2);
  splitCommandWords(copy.data(), words.data(), 0);
  char out[QEREMOTE_OUT_MAX + 1];
  int32_t status = runRemoteForeground(words.data(), out);
  zvcSendReplyVa(ctx, nullptr, 4, &status, int(strlen(out)) + 1, out, -1);
  return E_OK;
}

namespace {

// The one 32-bit value of a setting message; false when it is missing.
bool settingValue(RpcContext* ctx, const char* data, uint32_t* v) {
  if (data == nullptr || ctx->hdr.msg_len < 4) return false;
  *v = sw32(rd32(data), ctx->nodeChar.swap != 0);
  return true;
}

}  // namespace

Errno ccSetPyxolonExport(ClusterConfiguration& cc, RpcContext* ctx, char* data) {
  uint32_t v;
  if (!settingValue(ctx, data, &v)) return zvcRefuse(ctx, "no value");
  bool relay;
  if (Errno e = settingSenderCheck(cc, ctx, &relay)) return e;
  if (relay)
    broadcastValue(&cc, ccMsgSetPyxolonExport, v);
  else
    // Handlers of several senders may set it at once, and dumps read it.
    std::atomic_ref<uint32_t>(cc.ccPyxolonExport).store(v != 0 ? 1 : 0);
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}

namespace {

// A process-wide setting of message `type`: taken into *value from the
// manager, or sent on to all when this node is the manager a member asked.
Errno takeSetting(ClusterConfiguration& cc, RpcContext* ctx, char* data, uint8_t type,
                  Live<int32_t>* value) {
  uint32_t v;
  if (!settingValue(ctx, data, &v)) return zvcRefuse(ctx, "no value");
  bool relay;
  if (Errno e = settingSenderCheck(cc, ctx, &relay)) return e;
  if (relay)
    broadcastValue(&cc, type, v);
  else
    *value = int32_t(v);
  return E_OK;
}

}  // namespace

Errno ccSetwait4RQLD(ClusterConfiguration& cc, RpcContext* ctx, char* data) {
  if (Errno e = takeSetting(cc, ctx, data, ccMsgSetwait4RQLD, &cfgValues.wait4RQLD)) return e;
  int32_t zero = 0;
  zvcSendReplyVa(ctx, nullptr, 4, &zero, -1);
  return E_OK;
}

Errno ccSetmaxFeatureLevelAllowed(ClusterConfiguration& cc, RpcContext* ctx, char* data) {
  if (Errno e = takeSetting(cc, ctx, data, ccMsgSetmaxFeatureLevelAllowed,
                            &cfgValues.maxFeatureLevelAllowed))
    return e;
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}

Errno ccExpelPrintMsg(ClusterConfiguration& cc, RpcContext* ctx, char* data) {
  if (data == nullptr || ctx->hdr.msg_len < 4) return zvcRefuse(ctx, "no requester");
  const NodeAddr requester =
      setciAddr(sw32(rd32(data), ctx->nodeChar.swap != 0), ctx->nodeChar.clusterIndex);
  // The notice comes from the group's leader, which expels, or the
  // configuration manager; another node may speak only for itself.
  const NodeAddr sender = ctx->hdr.sender_addr;
  bool taken = sender == requester || sender == cc.myAddr;
  if (!taken && &cc == myClusterCfg) {
    ThMutexHolder h(&cc.ccMutex);
    taken = sender == cc.cfgMgr.get() || sender == cc.groupLeader.load();
  }
  if (!taken)
    return zvcRefuse(ctx, "expel notice naming another node, from a node that does not expel",
                     E_NOT_LEADER);
  char t[64];
  consprintf(
      stdout,
      CatGets(1, 337, "This node will be expelled from the cluster due to expel msg from %s\n"),
      cc.getNodeString(requester, t));
  int32_t zero = 0;
  zvcSendReplyVa(ctx, nullptr, 4, &zero, -1);
  return E_OK;
}

Errno CCHandleCmd(RpcContext* ctx, char* data) {
  if (ctx->ccP == nullptr) return E_CANCELED;
  const int len = int(ctx->hdr.msg_len);
  // The request must at least hold its fixed part; the command layer checks the rest.
  if (data == nullptr || len < InitMessageFixed) return zvcRefuse(ctx, "short command request");
  if (daemonClusterHooks.runForwardedCmd == nullptr) return E_INVAL;
  std::vector<char> copy(data, data + len);
  return daemonClusterHooks.runForwardedCmd(copy.data(), len, ctx);
}

Errno ClusterConfiguration::CCHandleAssert(RpcContext* ctx, char* data) {
  const int len = int(ctx->hdr.msg_len);
  if (ctx->ccP == nullptr) return E_CANCELED;
  // A peer's assertion stops this node only when its record is whole.
  if (data == nullptr || len < ASSERT_FIXED + 2) return zvcRefuse(ctx, "short assertion");
  const char* file = data + ASSERT_FIXED;
  const void* z1 = memchr(file, 0, size_t(len - ASSERT_FIXED));
  if (z1 == nullptr) return zvcRefuse(ctx, "assertion file name");
  const char* expr = static_cast<const char*>(z1) + 1;
  const int left = len - int(expr - data);
  if (left <= 0 || memchr(expr, 0, size_t(left)) == nullptr)
    return zvcRefuse(ctx, "assertion expression");
  // Only a member of this node's own group may stop it.
  ClusterConfiguration* cc = static_cast<ClusterConfiguration*>(ctx->ccP);
  bool member = false;
  if (cc == myClusterCfg) {
    ThMutexHolder h(&cc->ccMutex);
    const NodeInfo* ni = cc->addr2NodeInfo(ctx->hdr.sender_addr);
    member = ni != nullptr && ni->local && ni->gpnStatus == NodeInfo::gpsJoined;
  }
  if (!member) return zvcRefuse(ctx, "assertion from a node outside the group", E_NOT_LEADER);
  const bool swap = ctx->nodeChar.swap != 0;
  const uint32_t flags = sw32(rd32(data), swap);
  const int32_t rc = int32_t(sw32(rd32(data + 4), swap));
  const int32_t reason = int32_t(sw32(rd32(data + 8), swap));
  const uint32_t line = sw32(rd32(data + 12), swap);
  if ((flags & 1) == 0) zvcSendReplyVa(ctx, nullptr, -1);
  char t[64];
  NodeAddr(ctx->hdr.sender_addr).tostring(t);
  std::string text = std::string("Remote ASSERT from node ") + t + ": " + expr;
  if (text.size() > 1023) text.resize(1023);
  logAssertFailed(1, file, line, rc, reason, 0, nullptr, text.c_str());
}

[[noreturn]] void RemoteLogAssert(ClusterConfiguration* cc, NodeAddr* node, const char* expr, const char* file,
                     int line, int rc, int reason, int extra) {
  uint32_t words[ASSERT_FIXED / 4] = {0, uint32_t(rc), uint32_t(reason), uint32_t(line)};
  ZvcReply r;
  zvcSendVa(cc, zvcServiceVersion(CC_SERVICE, 1), ccMsgAssert, 1, node, &r, nullptr, ASSERT_FIXED,
            words, int(strlen(file)) + 1, file, int(strlen(expr)) + 1, expr, -1);
  zvcFreeReplyData(1, &r);
  logAssertFailed(1, file, uint32_t(line), rc, reason, extra, nullptr, expr);
}

int PropagateCCPyxolonExport(ClusterConfiguration*, uint32_t value) {
  if (myClusterCfg == nullptr) return 0;
  const int rc = propagateFromManager(ccMsgSetPyxolonExport, value);
  if ((rc >> 16) != 0)
    consprintf(stderr, "Error in propagating ccPyxolonExport variable rc %d\n", rc);
  return rc;
}

int Propagatewait4RQLD(uint32_t value) {
  if (myClusterCfg == nullptr) return 0;
  const int rc = propagateFromManager(ccMsgSetwait4RQLD, value);
  if ((rc >> 16) != 0) consprintf(stderr, "Error in propagating wait4RQLD variable rc %d\n", rc);
  return rc;
}

int PropagatemaxFeatureLevelAllowed(int value) {
  if (myClusterCfg == nullptr) return 0;
  const int rc = propagateFromManager(ccMsgSetmaxFeatureLevelAllowed, uint32_t(value));
  if ((rc >> 16) != 0)
    consprintf(stderr,
               "Error propagating maxFeatureLevelAllowed variable, zvcSend() rc = 0x%x \n", rc);
  return rc;
}
