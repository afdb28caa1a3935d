#include "cfgmgr/cmdconn/CmdHandler.h"

#include <arpa/inet.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cfgmgr/cmdconn/CmdConn.h"
#include "cfgmgr/cmdconn/CmdLineErr.h"
#include "cfgmgr/cmdconn/CmdLinks.h"
#include "cfgmgr/cmdconn/CmdPrint.h"
#include "cfgmgr/cmdconn/CmdTable.h"
#include "cfgmgr/cmdconn/CmdUsage.h"
#include "cfgmgr/cmdconn/EFOptions.h"
#include "cfgmgr/cmdproto/CmdCodes.h"
#include "cfgmgr/cmdproto/CmdRecords.h"
#include "classes/basic/AllocFaults.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Console.h"
#include "classes/basic/Trace.h"
#include "tasking/ipc/MsgQueue.h"
#include "tasking/segment/SharedSegment.h"
#include "tasking/threads/Thread.h"

namespace {

constexpr int ManagerAttempts = 10;

bool acceptingCommands() {
  const Shared* s = SharedSegmentBase;
  return s != nullptr && __atomic_load_n(&s->acceptingRequests, __ATOMIC_RELAXED) == 1;
}

// The program of a local request listens on the loopback address; only the
// port comes from the request.
sockaddr_in localProgramAddr(const InitMessage& req) {
  sockaddr_in a = req.listenAddr;
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = toBE32(INADDR_LOOPBACK);
  return a;
}

// A forwarded request is answered at the node that sent it, never at an
// address the request names.
sockaddr_in programAddrFor(const InitMessage& req, RpcContext* ctx) {
  sockaddr_in a = localProgramAddr(req);
  if (ctx != nullptr) a.sin_addr.s_addr = cmdClusterLink().senderAddress(ctx).addr;
  return a;
}

Errno connectTo(const InitMessage& req, RpcContext* ctx, int* fd) {
  const Errno rc = socketConnect(programAddrFor(req, ctx), static_cast<int>(req.clientPid),
                                 cmdRequestToken(req.listenAddr), fd);
  if (rc != E_OK) TRACE(TRC_CMD, 1, TRC_CMD_CONNECT_FAILED, req.clientPid, static_cast<uint32_t>(rc));
  return rc;
}

// The acknowledgement on the request's reply queue.
void acknowledge(const InitMessage& req) {
  if (req.replyQueue == -1) return;
  struct {
    int64_t mtype;
    CmdReplyText text;
  } ack;
  const uint16_t daemonPid = static_cast<uint16_t>(getpid() & 0xFFFF);
  uint8_t type[4] = {MsgKindCommand, req.hdr.cmdCode};
  memcpy(type + 2, &daemonPid, sizeof daemonPid);
  ack.mtype = static_cast<int64_t>(msgTypeWord(type));
  ack.text = CmdReplyText{-1, 0, req.clientPid};
  // Never wait on a queue a request named.
  while (msgsnd(req.replyQueue, &ack, sizeof ack.text, IPC_NOWAIT) != 0 && errno == EINTR) {
  }
}

// The argc strings of a block, each inside it.
Errno splitArgs(char* block, int length, int argc, std::vector<char*>* argv) {
  int pos = 0;
  for (int i = 0; i < argc; i++) {
    const void* nul = memchr(block + pos, '\0', static_cast<size_t>(length - pos));
    if (nul == nullptr) return E_BADMSG;
    argv->push_back(block + pos);
    pos = static_cast<int>(static_cast<const char*>(nul) - block) + 1;
    if (pos > length) return E_BADMSG;
  }
  argv->push_back(nullptr);
  if (const char* slash = strrchr((*argv)[0], '/')) (*argv)[0] = const_cast<char*>(slash + 1);
  return E_OK;
}

// The arguments as one console line: a control character (a newline most
// of all) would let a caller forge lines of the console, so each is shown
// as \xHH, and so is a backslash, so that no argument spells an escape.
std::string joinedArgs(const std::vector<char*>& argv) {
  std::string text;
  for (char* a : argv) {
    if (a == nullptr) continue;
    for (const char* c = a; *c != '\0'; c++) {
      const unsigned char u = static_cast<unsigned char>(*c);
      if (u < 0x20 || u == 0x7F || u == '\\') {
        char esc[8];
        snprintf(esc, sizeof esc, "\\x%02X", u);
        text += esc;
      } else {
        text += *c;
      }
    }
    text += ' ';
  }
  return text;
}

bool logsStart(CmdGroup g) { return g == CmdGroup::A || g == CmdGroup::C || g == CmdGroup::F; }
bool logsEnd(CmdGroup g, Errno rc) {
  return g == CmdGroup::C || g == CmdGroup::F || (g == CmdGroup::A && rc != E_OK);
}
// Another cluster sends only what a node sends to another cluster: the
// remote ACL commands and the listing of its managers. Every other command
// changes or reveals what only this cluster's nodes may ask for.
bool refusedFromOtherClusters(int code) {
  return code != CmdCodeGetAcl && code != CmdCodePutAcl && code != CmdCodeListMgr;
}

Errno callHandler(const CmdRow& row, CmdHandler handler, CmdCall& call) {
  std::vector<char*> quotaVector;
  if (row.form == CmdArgForm::QuotaCheck) {
    quotaVector.push_back(call.argv[0]);
    quotaVector.push_back(reinterpret_cast<char*>(&call.programAddr));
    quotaVector.push_back(reinterpret_cast<char*>(&call.pid));
    for (int i = 1; i < call.argc; i++) quotaVector.push_back(call.argv[i]);
    quotaVector.push_back(nullptr);
    call.argv = quotaVector.data();
    call.argc += 2;
  }
  Thread::changeName(row.threadName);
  return handler(call);
}

// "%08X:%08X", the form of a file-system id.
bool isDiskUIDText(const char* s) {
  if (strlen(s) != 17 || s[8] != ':') return false;
  for (int i = 0; i < 17; i++)
    if (i != 8 && !isxdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

void lookUpQuotaManagers() {
  char* names[MaxQuotaEnabledFS] = {};
  int count = 0;
  getQuotaEnabledFS(&count, names);
  for (int i = 0; i < count; i++) {
    cmdFsLink().lookUpManager(names[i]);
    free(names[i]);
  }
}

// Runs the command here on the connection *fd, which it ends.
Errno runHere(InitMessage* req, int* fd, StripeGroup* fs) {
  const int conn = *fd;
  *fd = -1;
  return RunClientCmd(req, conn, fs, nullptr);
}

// Tells the program which node connects next, then hands the request to it
// with the port the program listens on for that node.
Errno forwardTo(CmdForwardService service, const CmdRoute& route, InitMessage* req, int* fd) {
  uint16_t port = 0;
  const Errno rc = announceReconnect(*fd, static_cast<int>(req->clientPid), route.address, &port);
  *fd = -1;
  if (rc != E_OK) return rc;
  InitMessage fwd = *req;
  fwd.listenAddr.sin_addr.s_addr = cmdClusterLink().ownAddress().addr;
  if (port != 0) fwd.listenAddr.sin_port = toBE16(port);
  req->listenAddr.sin_port = fwd.listenAddr.sin_port;
  return cmdClusterLink().forward(service, route.node, fwd, initMessageLength(fwd));
}

Errno runAtClusterManager(InitMessage* req, const char* name, int* fd, StripeGroup** fs) {
  const int code = req->hdr.cmdCode;
  if ((code == CmdCodeGetAcl || code == CmdCodePutAcl) && name != nullptr && !isDiskUIDText(name))
    return E_INVAL;
  CmdRoute route;
  Errno rc = cmdClusterLink().clusterManagerRoute(code, name, &route);
  if (rc == E_AGAIN) {
    printCLEM(*fd, CLEM_NOT_READY_QUORUM);
    return E_AGAIN;
  }
  if (rc != E_OK) return rc;
  *fs = route.fs;
  if (route.here) return runHere(req, fd, route.fs);
  return forwardTo(CmdForwardService::ClusterManager, route, req, fd);
}

Errno runAtFsManager(InitMessage* req, const char* name, int* fd, StripeGroup** fsP) {
  const int code = req->hdr.cmdCode;
  CmdFsLink& link = cmdFsLink();
  StripeGroup* fs = nullptr;
  Errno rc = link.use(name, code == CmdCodeCreateFS, *fd, &fs);
  if (rc != E_OK && code == CmdCodeCreateFS) printErrnoMsg(*fd, rc, nullptr);
  // An option where the device belongs: the handler prints its usage.
  if (rc == E_NODEV && name[0] == '-') return runHere(req, fd, nullptr);
  if (rc != E_OK) return rc;
  *fsP = fs;
  Errno previous = E_OK;
  for (int attempt = 0; attempt < ManagerAttempts; attempt++) {
    if (*fd < 0 && (rc = connectTo(*req, nullptr, fd)) != E_OK) return rc;
    CmdRoute route;
    bool known = false;
    rc = link.managerRoute(fs, previous, code == CmdCodeCreateFS, &route, &known);
    if (rc != E_OK) {
      if (!known)
        printErrnoMsg(*fd, rc, fs);
      else
        printCLEM(*fd, CLEM_SEND_FAILED, route.address.addr, rc, fs);
      return rc;
    }
    rc = route.here ? runHere(req, fd, fs)
                    : forwardTo(CmdForwardService::FileSystemManager, route, req, fd);
    if (rc == E_OK) return E_OK;
    previous = rc;
  }
  return previous;
}

Errno route(InitMessage* req, int* fd, StripeGroup** fs) {
  const int code = req->hdr.cmdCode;
  const char* name = bypassDevPrefix(req->name);
  if (*name == '\0') name = nullptr;
  if (cmdAtClusterManager(code) || (code == CmdCodeStatus && name == nullptr))
    return runAtClusterManager(req, name, fd, fs);
  if (name == nullptr) {
    if (cmdIsQuotaCode(code)) lookUpQuotaManagers();
    return runHere(req, fd, nullptr);
  }
  if (code == CmdCodeNsdAccessInfo) {
    if (Errno rc = cmdFsLink().use(name, false, *fd, fs)) return rc;
    return runHere(req, fd, *fs);
  }
  return runAtFsManager(req, name, fd, fs);
}

}  // namespace

int initMessageLength(const InitMessage& request) {
  return InitMessageFixed + static_cast<int>(strnlen(request.name, InitMessageNameMax - 4)) + 4;
}

void HandleCmdMsg(void* initMessage) {
  InitMessage* req = static_cast<InitMessage*>(initMessage);
  acknowledge(*req);
  int fd = -1;
  Errno rc = connectTo(*req, nullptr, &fd);
  if (rc != E_OK) {
    free(req);
    return;
  }
  const int code = req->hdr.cmdCode;
  StripeGroup* fs = nullptr;
  if (!acceptingCommands() && code != CmdCodeDebug && code != CmdCodeControl) {
    printCLEM(fd, cmdClusterLink().joinedWithQuorum() ? CLEM_NOT_READY : CLEM_NOT_READY_QUORUM);
    rc = E_AGAIN;
  } else {
    rc = route(req, &fd, &fs);
  }
  if (fd >= 0) resetConnection(fd, static_cast<int>(req->clientPid), CmdRecDone, rc);
  if (fs != nullptr) {
    Thread::changeName(ThNameCmdMsgHandler);
    cmdFsLink().release(fs);
  }
  TRACE(TRC_CMD, 1, TRC_CMD_DONE, static_cast<uint32_t>(code), static_cast<uint32_t>(rc));
  free(req);
}

Errno RunClientCmd(InitMessage* request, int fd, StripeGroup* fs, RpcContext* ctx) {
  AllocPathScope counted(AllocPath::Command);
  const int code = request->hdr.cmdCode;
  const int pid = static_cast<int>(request->clientPid);
  Errno rc = fd < 0 ? connectTo(*request, ctx, &fd) : E_OK;
  char* block = nullptr;
  int argc = 0;
  int length = 0;
  std::vector<char*> argv;
  std::string logText;
  bool managerOp = false;
  CmdGroup group = cmdLogGroup(code, 0, nullptr);

  if (rc == E_OK) rc = getParams(fd, pid, &argc, &block, &length);
  if (rc == E_OK) rc = splitArgs(block, length, argc, &argv);
  if (rc == E_OK) {
    logText = joinedArgs(argv);
    group = cmdLogGroup(code, argc, argv.data());
    if (logsStart(group)) consprintf(stdout, "Command: %s\n", logText.c_str());
    if (ctx != nullptr && refusedFromOtherClusters(code) &&
        !cmdClusterLink().fromLocalClusterNode(ctx)) {
      rc = E_PERM;
      printErrnoMsg(fd, rc, fs);
    }
  }
  if (rc == E_OK && fs != nullptr && code != CmdCodeNsdAccessInfo) {
    rc = cmdFsLink().startManagerOp(fs, code);
    managerOp = rc == E_OK;
    // Creating a file system and changing a pool need no manager of it yet.
    if (managerOp && code != CmdCodeCreateFS && code != CmdCodeChangePool)
      rc = cmdFsLink().readyAsManager(fs, fd);
  }
  if (rc == E_OK) {
    const CmdRow* row = cmdRow(code);
    const CmdHandler handler = cmdHandler(code);
    if (row == nullptr || handler == nullptr) {
      rc = answerUnservedCmd(fd, code, argc, argv.data());
    } else {
      CmdCall call;
      call.code = code;
      call.fdP = &fd;
      call.fs = fs;
      call.argc = argc;
      call.argv = argv.data();
      call.pid = request->clientPid;
      call.programAddr = programAddrFor(*request, ctx);
      call.ctx = ctx;
      const uint64_t printed = cmdUserRecordsSent();
      rc = callHandler(*row, handler, call);
      // A command that failed without a word to its user is explained. The
      // debug console's results are its interpreter's own.
      if (rc != E_OK && code != CmdCodeDebug && cmdUserRecordsSent() == printed)
        printErrnoMsg(fd, rc, fs);
    }
  }
  if (logsEnd(group, rc)) {
    consprintf(stdout, "Command: err %d: %s\n", rc, logText.c_str());
    if (rc != E_OK) printErrnoMsg(1, rc, fs);
  }
  if (managerOp) cmdFsLink().endManagerOp(fs);
  if (fd >= 0) resetConnection(fd, pid, CmdRecDone, rc);
  free(block);
  return rc;
}

void CmdRefuseConnection(const InitMessage* request) {
  int fd = -1;
  if (connectTo(*request, nullptr, &fd) == E_OK)
    resetConnection(fd, static_cast<int>(request->clientPid), CmdRecDone, E_NOMEM);
}
