#include "cfgmgr/aclcmds/RemoteAcl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cfgmgr/aclcmds/ByteSwapAcl.h"
#include "cfgmgr/cmdconn/CmdConn.h"
#include "cfgmgr/cmdproto/CmdCodes.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/SysPaths.h"
#include "classes/zvcomm/RpcContext.h"
#include "tasking/ipc/SigChildNotify.h"

namespace {

constexpr int HeaderWords[] = {0, 12, 16, 20, 24};
constexpr int MaxLine = 1023;
constexpr int PutBlockMax = 1024;
constexpr const char* PutFailedText = "Error running zvputacl on the remote node\n";

bool requesterSwaps(const RpcContext* ctx) { return ctx != nullptr && ctx->nodeChar.swap != 0; }

Errno systemError() { return errno != 0 ? errno : E_IO; }

uint32_t firstWord(const char* p) {
  uint32_t w;
  memcpy(&w, p, 4);
  return w;
}

// One run of an ACL program, its standard error joined to its output.
class AclProgram {
 public:
  Errno start(const char* name, const std::string& arg) {
    const std::string path = sysPaths().bin(name);
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("-r"),
                    const_cast<char*>(arg.c_str()), nullptr};
    if (arg.empty()) argv[2] = nullptr;
    return SCN.dualPipeOpenArgv(argv, &rd_, &wr_, &pid_, nullptr, 0, nullptr, true);
  }
  Errno write(const char* p, int n) {
    if (n > 0 && fwrite(p, 1, size_t(n), wr_) != size_t(n)) return systemError();
    return E_OK;
  }
  // Flushes and closes the program's input.
  Errno endInput() {
    if (wr_ == nullptr) return E_OK;
    const bool ok = fflush(wr_) == 0;
    fclose(wr_);
    wr_ = nullptr;
    return ok ? E_OK : systemError();
  }
  bool line(char* buf, int size) { return fgets(buf, size, rd_) != nullptr; }
  bool read(char* p, size_t n) { return fread(p, 1, n, rd_) == n; }
  // The exit status; the streams are gone after it.
  int close() {
    endInput();
    const int status = SCN.pipeClose(rd_, pid_);
    rd_ = nullptr;
    pid_ = -1;
    return status;
  }
  ~AclProgram() {
    if (pid_ > 0) close();
  }

 private:
  FILE* rd_ = nullptr;
  FILE* wr_ = nullptr;
  pid_t pid_ = -1;
};

// Sends each remaining output line as a block; the first send error stops it.
Errno relayLines(int client, AclProgram& prog) {
  char line[MaxLine + 2];
  while (prog.line(line, sizeof line))
    if (Errno rc = orvoCmdConnSendData(client, line, int(strlen(line)))) return rc;
  return E_OK;
}

Errno statusResult(int status) { return status < 0 ? E_IO : Errno(status); }

Errno getAclCmd(CmdCall& call) {
  return runZVGetAclParse(*call.fdP, call.fs, call.argc, call.argv, call.ctx);
}
Errno putAclCmd(CmdCall& call) {
  return runZVPutAclParse(*call.fdP, call.fs, call.argc, call.argv, call.ctx);
}

}  // namespace

void cnvAclHeader(char* header) {
  for (int off : HeaderWords) swap32At(header + off);
}

Errno runZVGetAclParse(int client, StripeGroup*, int, char**, RpcContext* rctx) {
  if (Errno rc = CmdCallback(client, 0)) return rc;
  char* block = nullptr;
  int len = 0;
  if (Errno rc = orvoCmdConnRecvData(client, &block, &len)) return rc;
  if (requesterSwaps(rctx)) {
    // The ACL's length word tells where the header starts.
    if (len < 4) {
      free(block);
      return E_INVAL;
    }
    byteSwapAcl(reinterpret_cast<ACL*>(block), len);
    const uint32_t aclLen = firstWord(block);
    if (aclLen > uint32_t(len) || uint32_t(len) - aclLen < uint32_t(AclHeaderSize)) {
      free(block);
      return E_INVAL;
    }
    cnvAclHeader(block + aclLen);
  }
  AclProgram prog;
  if (prog.start("qegetacl", std::to_string(len)) != E_OK) {
    free(block);
    return E_NOENT;
  }
  Errno rc = prog.write(block, len);
  free(block);
  if (rc == E_OK) rc = prog.endInput();
  if (rc != E_OK) return rc;
  rc = relayLines(client, prog);
  const Errno ended = orvoCmdConnSendData(client, nullptr, 0);
  const int status = prog.close();
  if (rc == E_OK) rc = ended;
  return rc != E_OK ? rc : statusResult(status);
}

Errno runZVPutAclParse(int client, StripeGroup*, int, char**, RpcContext* rctx) {
  if (Errno rc = CmdCallback(client, 0)) return rc;
  char header[AclHeaderSize];
  int len = 0;
  if (Errno rc = orvoCmdConnRecvData(client, header, sizeof header, &len))
    return rc == E_NOENT || rc == E_BADMSG ? E_INVAL : rc;
  if (len != AclHeaderSize) return E_INVAL;
  if (requesterSwaps(rctx)) cnvAclHeader(header);
  AclProgram prog;
  if (Errno rc = prog.start("qeputacl", "")) return rc;
  Errno rc = prog.write(header, AclHeaderSize);
  char buf[PutBlockMax];
  while (rc == E_OK) {
    int n = 0;
    const Errno r = orvoCmdConnRecvData(client, buf, sizeof buf, &n);
    if (r == E_NOENT) break;  // the client's empty block
    rc = r != E_OK ? r : prog.write(buf, n);
  }
  if (rc == E_OK) rc = prog.endInput();
  if (rc != E_OK) return rc;

  char line[MaxLine + 2];
  if (!prog.line(line, sizeof line)) {
    const Errno err = systemError();
    orvoCmdConnSendData(client, PutFailedText, int(strlen(PutFailedText)));
    orvoCmdConnSendData(client, nullptr, 0);
    prog.close();
    return err;
  }
  if ((rc = orvoCmdConnSendData(client, line, int(strlen(line)))) != E_OK) return rc;
  if (strncmp(line, "success.", 8) == 0) {
    uint32_t aclLen = 0;
    if (!prog.read(reinterpret_cast<char*>(&aclLen), 4)) return systemError();
    char* acl = nullptr;
    if (aclLen > 0) {
      acl = static_cast<char*>(malloc(aclLen));
      if (acl == nullptr) return E_NOMEM;
      if (!prog.read(acl, aclLen)) {
        free(acl);
        return systemError();
      }
    }
    const int status = prog.close();
    if (status != 0) rc = statusResult(status);
    // An ACL too short for its own length word is no ACL either.
    else if (aclLen > 0 && (aclLen < 4 || firstWord(acl) != aclLen)) rc = E_INVAL;
    if (rc == E_OK) {
      if (requesterSwaps(rctx) && acl != nullptr) byteSwapAcl(reinterpret_cast<ACL*>(acl), int(aclLen));
      rc = orvoCmdConnSendData(client, acl, int(aclLen));
    }
    free(acl);
    return rc;
  }
  rc = relayLines(client, prog);
  orvoCmdConnSendData(client, nullptr, 0);
  const int status = prog.close();
  return rc != E_OK ? rc : statusResult(status);
}

void aclCmdsInit() {
  registerCmdHandler(CmdCodeGetAcl, getAclCmd);
  registerCmdHandler(CmdCodePutAcl, putAclCmd);
}
