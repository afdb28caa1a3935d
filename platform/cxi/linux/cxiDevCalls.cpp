// The tables the module fills, the path of one request into them, and the
// device calls that the layer answers itself.

#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "classes/basic/HiResTime.h"
#include "classes/basic/LogAssert.h"
#include "classes/basic/Trace.h"
#include "platform/cxi/cxiFuse.h"
#include "platform/cxi/cxiKernel.h"
#include "platform/cxi/cxiLayerCalls.h"

QkIoctlFn qk_ioctl_op[QK_IOCTL_SLOTS];
std::shared_timed_mutex qkTableLock;
bool (*qk_wants_block)(unsigned op) = nullptr;
std::atomic<bool> cxiUnloading{false};
void* orvo_ops[ORVO_OPS_SLOTS];

namespace {
thread_local bool tablesHeldHere = false;
#ifdef NDEBUG
constexpr bool tablesHoldChecked = false;
#else
constexpr bool tablesHoldChecked = true;
#endif
}  // namespace

cxiTablesShared::cxiTablesShared() : lock_(qkTableLock, std::defer_lock), heldBefore_(tablesHeldHere) {
  if (tablesHoldChecked) LOGASSERT_DATA(!heldBefore_, "the tables' lock taken shared twice by one thread");
  lock_.lock();
  tablesHeldHere = true;
}

cxiTablesShared::~cxiTablesShared() { tablesHeldHere = heldBefore_; }

bool cxiTablesShared::heldHere() { return tablesHeldHere; }

namespace {

void* moduleStruct = nullptr;

enum : unsigned {
  OP_KTRACE = 22,
  OP_CORE_DUMP = 43,
  OP_SAVE_THREAD_INFO = 67,
  OP_PRIV_LEVEL = 99,
  OP_TIME_OF_DAY = CXI_OP_TIME_OF_DAY,
};

int layerKtrace(const DevArgBlock& b) {
  // {length with the terminator, text address, sequence number}
  uint64_t len = b.w[0];
  if (len == 0 || len > 512) return cxiSysFail(E_INVAL);
  char text[512];
  Errno rc = cxiCopyIn(reinterpret_cast<const void*>(b.w[1]), text, len);
  if (rc) return cxiSysFail(rc);
  text[len - 1] = 0;
  _XTrace(TRC_ID_KTRACE, "%u: %s", static_cast<unsigned>(b.w[2]), text);
  return 0;
}

int layerTimeOfDay(uint64_t arg) {
  HiResTime t;
  cxiGetTOD(&t);
  uint32_t words[2] = {t.seconds, t.nanoseconds};
  Errno rc = cxiCopyOut(words, reinterpret_cast<void*>(arg), sizeof words);
  return rc ? rc : 0;
}

}  // namespace

bool cxiServeLayerOp(unsigned op, uint64_t arg, int* resultP) {
  DevArgBlock b{};
  switch (op) {
    case OP_KTRACE:
      // The node's trace takes lines from the daemon and root alone.
      if (!cxiIsSuperUser()) {
        *resultP = cxiSysFail(E_PERM);
        return true;
      }
      if (Errno rc = cxiCopyInArgBlock(arg, &b)) {
        *resultP = rc;
        return true;
      }
      *resultP = layerKtrace(b);
      return true;
    case CXI_OP_MOUNT: {
      if (Errno rc = cxiCopyInArgBlock(arg, &b)) {
        *resultP = cxiSysFail(rc);
        return true;
      }
      *resultP = cxiMountCall(b);
      return true;
    }
    case OP_TIME_OF_DAY:
      *resultP = layerTimeOfDay(arg);
      return true;
    case CXI_OP_KERNEL_REGION:
      if (!cxiIsSuperUser())
        *resultP = cxiSysFail(E_PERM);
      else if (Errno rc = cxiReplyKernelRegion())
        *resultP = cxiSysFail(rc);
      else
        *resultP = 0;
      return true;
    case OP_CORE_DUMP:
    case OP_SAVE_THREAD_INFO:
    case OP_PRIV_LEVEL:
      *resultP = cxiSysFail(E_NOSYS);
      return true;
    default:
      return false;
  }
}

Errno orvo_init() {
  auto routine = reinterpret_cast<OrvoOpFn>(orvo_ops[0]);
  if (!routine) return E_NOSYS;
  return routine(1);
}

Errno orvo_clean() {
  auto routine = reinterpret_cast<OrvoOpFn>(orvo_ops[0]);
  if (!routine) return E_OK;
  return routine(2);
}

void reset_orvo_operations() {
  for (void*& slot : orvo_ops) slot = nullptr;
}

void cxiExportModuleStruct(void* module) { moduleStruct = module; }
Errno cxiInitVFS(void*) { return E_OK; }

void cxiServeRequest(const DevRequest& req, DevReply& rep) {
  CxiCaller* c = cxiCaller();
  c->req = &req;
  c->rep = &rep;
  c->errnoWord = 0;
  c->tid = req.tid;
  if (!c->watched) c->seq = req.seq;  // a watched call's number is set by its server
  rep = DevReply{};
  rep.kind = DEV_REPLY;
  rep.seq = req.seq;
  int result;
  DevArgBlock early;
  c->earlyBlock = nullptr;
  if (cxiServeLayerOp(req.op, req.arg, &result)) {
  } else if (c->uid != 0 && cxiUnloading.load()) {
    result = E_BUSY;
  } else {
    // A block that the request does not carry is fetched first, outside
    // the tables' lock: the caller's answer may be slow in coming.
    bool wanted = false;
    if (!(req.flags & DEV_REQ_BLOCK)) {
      cxiTablesShared peek;
      wanted = qk_wants_block != nullptr && qk_wants_block(req.op);
    }
    if (wanted) {
      c->earlyBlockRc = cxiCopyIn(reinterpret_cast<const void*>(req.arg), &early, sizeof early);
      c->earlyBlock = &early;
    }
    // No module loaded: the device has nobody behind it.
    cxiTablesShared served;
    QkIoctlFn dispatch = qk_ioctl_op[0];
    result = dispatch ? dispatch(req.op, req.arg) : (cxiSetErrno(ENODEV), -1);
  }
  rep.result = result;
  rep.errnoWord = c->errnoWord;
  c->req = nullptr;
  c->rep = nullptr;
  c->earlyBlock = nullptr;
}

void cxiInProcessEntry(const DevRequest& req, DevReply& rep) {
  CxiCaller* outer = cxiCaller();
  CxiCaller me;
  me.pid = getpid();
  me.uid = geteuid();
  me.gid = getegid();
  cxiSetCaller(&me);
  cxiServeRequest(req, rep);
  if (me.replyFd >= 0) close(me.replyFd);
  cxiSetCaller(outer);
}

namespace kext {

// These need the file-system layer and the lock and SMB services, which this
// node does not have: the caller hears ENOSYS.
int kxPoll(uint64_t, uint64_t, uint64_t) { return cxiSysFail(E_NOSYS); }
int zvfattr(uint64_t, uint64_t, uint64_t, uint64_t) { return cxiSysFail(E_NOSYS); }
int zvfsattr(uint64_t, uint64_t) { return cxiSysFail(E_NOSYS); }
int zvattr(uint64_t, uint64_t, uint64_t, uint64_t) { return cxiSysFail(E_NOSYS); }
int kxGetACL(uint64_t, uint64_t, uint64_t) { return cxiSysFail(E_NOSYS); }
int kxPutACL(uint64_t, uint64_t, uint64_t) { return cxiSysFail(E_NOSYS); }
int zvfstat(uint64_t, uint64_t) { return cxiSysFail(E_NOSYS); }
int zvstat(uint64_t, uint64_t) { return cxiSysFail(E_NOSYS); }
int kxGetShare(uint64_t, uint64_t, uint64_t) { return cxiSysFail(E_NOSYS); }
int kxGetDelegation(uint64_t, uint64_t, uint64_t, uint64_t) { return cxiSysFail(E_NOSYS); }
// {mount point, force}: the unmount of a mount this layer made.
int kxUMount(uint64_t w0, uint64_t w1, uint64_t, uint64_t) { return cxiUnmountCall(w0, w1); }

int kxGetThreadID(uint64_t) { return static_cast<int>(cxiGetThreadId()); }

}  // namespace kext
