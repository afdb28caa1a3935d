/*
 * Implements a small diagnostic service on the RPC layer, with both ends in one place. The
 * receiving side is a set of handlers bound to message types in a table, which must be registered
 * before requests can reach them. The sending side issues single test messages, either waiting for
 * the reply or taking it in a callback, runs a multi-threaded throughput measurement, and writes
 * matching trace records on this node and its peers. Handlers answer through zvcSendReplyVa, while
 * senders own their reply slots and release the reply data that the layer allocated.
 */
#include "classes/zvcomm/ZvcTestService.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/Trace.h"
#include "classes/zvcomm/NodeDirectory.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "logger/ErrorLog.h"
#include "tasking/threads/Thread.h"
#include "tasking/threads/WorkerThreads.h"
#include "tasking/linux/kxCalls.h"

namespace {

// Service 0 in the high half and version 1 in the low half, so the value is 1. The version has to
// agree with the one testsvc_initialize registers.
constexpr uint32_t TESTSVC_SV = zvcServiceVersion(0, 1);
constexpr int MAX_DESTS = 4096;

void printHeader(const RpcContext* ctx) {
  char buf[NODEADDR_STRLEN];
  printf("  hdr: sno %d, vers %d, from %s, id %d, len %d\n", ctx->hdr.service, ctx->hdr.version,
         NodeAddr(ctx->hdr.sender_addr).tostring(buf), int(ctx->hdr.msg_id),
         int(ctx->hdr.msg_len));
}

// The text of a message of the text types, printed as it came and cut to
// the buffer.
void receivedText(const RpcContext* ctx, const char* data, char (&text)[TESTSVC_BUF]) {
  printf("testsvc mgs_handler: received msg:\n");
  printHeader(ctx);
  uint32_t len = data != nullptr ? ctx->hdr.msg_len : 0;
  // One byte stays reserved for the terminator, so a message of TESTSVC_BUF bytes or more loses
  // its tail.
  if (len > TESTSVC_BUF - 1) len = TESTSVC_BUF - 1;
  memcpy(text, data, len);
  text[len] = '\0';
  if (data != nullptr) printf("  text: \"%s\"\n", text);
}

// Each text type answers with the text turned by its conversion.
template <int (*convert)(int)>
Errno textHandler(RpcContext* ctx, char* data) {
  char text[TESTSVC_BUF];
  receivedText(ctx, data, text);
  // The cast matters because toupper and tolower are defined for unsigned char values and EOF; a
  // plain char above 127 could be negative. Conversion ends at the first zero byte, even if more
  // data came.
  for (char* p = text; *p; p++) *p = char(convert(static_cast<unsigned char>(*p)));
  printf("  reply: \"%s\"\n", text);
  // The terminator travels with the text: "abc" goes back as 4 bytes.
  zvcSendReplyVa(ctx, nullptr, int(strlen(text) + 1), text, -1);
  return E_OK;
}
// Lets the echo type share textHandler with the two converting types.
int unchanged(int c) { return c; }
int upper(int c) { return toupper(c); }
int lower(int c) { return tolower(c); }

// The bad type fails in its handler, as a handler error.
Errno badHandler(RpcContext* ctx, char* data) {
  char text[TESTSVC_BUF];
  receivedText(ctx, data, text);
  // No reply is sent from here; the returned error is the whole answer.
  return E_PANIC;
}

// The request itself carries just a 4-byte length. The text stays in the sender's source buffer
// until zvcGetData pulls it, while that RPC is still pending.
Errno dataTestHandler(RpcContext* ctx, char* data) {
  if (data == nullptr || ctx->hdr.msg_len < 4) return E_INVAL;
  uint32_t len;
  memcpy(&len, data, 4);
  // The length comes in the sender's byte order: 5 from a node of the other order reads as
  // 0x05000000 until swapped.
  if (ctx->nodeChar.swap) len = swap32(len);
  printf("testsvc dataTestHandler: received msg:\n");
  printHeader(ctx);
  printf("  data len %dX\n", int(len));
  // The pull never takes more than the receive buffer holds.
  if (len > TESTSVC_BUF) len = TESTSVC_BUF;
  // The extra byte leaves room for the terminator when the pull fills all TESTSVC_BUF bytes.
  char buf[TESTSVC_BUF + 1];
  Errno e = zvcGetData(ctx->ccP, &ctx->hdr, int(len), buf);
  // A short pull ends here too, with 74, so a partly filled buffer is neither printed nor echoed.
  if (e != E_OK) return e;
  buf[len] = '\0';
  printf("  data: \"%s\"\n", buf);
  zvcSendReplyVa(ctx, nullptr, int(strlen(buf) + 1), buf, -1);
  return E_OK;
}

// Answers with no data pieces, so that a measurement is charged for the request data and the round
// trip but not for reply data.
Errno perfTestHandler(RpcContext* ctx, char*) {
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}

Errno synchTraceHandler(RpcContext* ctx, char* data) {
  uint32_t w[2] = {0, 0};
  // A message shorter than two words leaves both at zero, and the trace record is still written.
  if (data != nullptr && ctx->hdr.msg_len >= 8) memcpy(w, data, 8);
  if (ctx->nodeChar.swap) {
    w[0] = swap32(w[0]);
    w[1] = swap32(w[1]);
  }
  HiResTime now;
  kxGetTimeOfDay(&now);
  // Puts the sender's time and this node's time in one record, so the two clocks can be compared.
  TRACE(TRC_ZV, 1, 0x31370101u, w[0], w[1], uint32_t(myNodeAddr.get()), now.seconds, now.nanoseconds);
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}

constexpr ZvcMsgTable<TESTSVC_NTYPES> testTable = zvcMsgTable<TESTSVC_NTYPES>({
    ZVC_MSG(TESTSVC_ECHO, textHandler<unchanged>, 0),
    ZVC_MSG(TESTSVC_TOUPPER, textHandler<upper>, 0),
    ZVC_MSG(TESTSVC_TOLOWER, textHandler<lower>, 0),
    ZVC_MSG(TESTSVC_BAD, badHandler, 0),
    ZVC_MSG(TESTSVC_DATA, dataTestHandler, 0),
    ZVC_MSG(TESTSVC_PERF, perfTestHandler, 0),
    ZVC_MSG(TESTSVC_SYNCH, synchTraceHandler, 0),
});

NodeDirectory* localCluster() { return NodeDirectory::findClusterByIndex(0); }

// Through out: the command's own output (dprintf) on the thread that runs
// it, the daemon's log (printf) on any other.
void printReply(const ZvcReply& r, int (*out)(const char*, ...)) {
  out("  reply: status %s, errno %d, len %d\n", zvcStatus2Name(r.status), r.error, r.replyLen);
  // The text is bounded by replyLen because a reply need not end in a zero byte.
  if (r.replyLen >= 1 && r.replyP != nullptr)
    out("  text: \"%.*s\"\n", int(strnlen(r.replyP, size_t(r.replyLen))), r.replyP);
}

// Destination and slot of the callback send. They are static because the RPC may finish after
// testsvc_send_cb has returned; the one pair serves one such send at a time.
NodeAddr theDest = NODE_NONE;
ZvcReply theReply;

// Checks that the layer hands back the very argument, destination and slot given to the send, then
// prints and frees the reply, which no one else does on this path.
void testsvc_cb(void* cbArgP, NodeDirectory*, int n_dest, NodeAddr* dest,
                ZvcReply* replies) {
  printf("testsvc_cb: cbArg %lu\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(cbArgP)));
  LOGASSERT(cbArgP == (void*)17);
  LOGASSERT(n_dest == 1);
  LOGASSERT(*dest == theDest);
  LOGASSERT(replies == &theReply);
  printReply(*replies, printf);
  zvcFreeReplyData(1, replies);
}

const char BEGIN_TEXT[] = "<Begin of Message>";
const char END_TEXT[] = "<End of Message>";

// Shared by the measuring thread and its workers.
struct PerfControl {
  ThMutex mutex{MutexNameTest};
  ThCond cond{&mutex, CondvarNameTest};
  // Messages not yet claimed by a worker; toComplete counts those whose send has not yet
  // succeeded. Both change under mutex.
  int toSend = 0;
  int toComplete = 0;
  NodeDirectory* cc = nullptr;
  NodeAddr dest = NODE_NONE;
  int dataLen = 0;
  int nWorkers = 0;
  int nDests = 0;
  TimedWorkers workers() {
    return {&mutex, &cond, &toComplete, &nWorkers, "wait for zvcSend perf test",
            "wait for zvcSend perf test threads"};
  }
};

void ZVCPerfWorker(void* parm) {
  PerfControl* pc = static_cast<PerfControl*>(parm);
  NodeAddr* dests = new (std::nothrow) NodeAddr[MAX_DESTS];
  ZvcReply* replies = new (std::nothrow) ZvcReply[MAX_DESTS];
  // At least one byte is requested, since malloc(0) may return null and would look like lack of
  // memory.
  char* buf = static_cast<char*>(malloc(pc->dataLen > 0 ? pc->dataLen : 1));
  if (buf == nullptr || dests == nullptr || replies == nullptr) {
    printf("Not enough space for zvcperf buffer of size %d, quiting worker\n", pc->dataLen);
  } else {
    memset(buf, 0x33, pc->dataLen);
    int n = 1;
    if (pc->dest != NODE_NONE) {
      dests[0] = pc->dest;
    } else {
      n = testsvcBcastDests(pc->cc, dests, MAX_DESTS);
      // An nDests of 0 sets no limit: every node found is a destination.
      if (pc->nDests > 0 && n > pc->nDests) n = pc->nDests;
    }
    char ignored[8] = {};
    pc->mutex.acquire();
    // A message is claimed under the mutex but sent without it, so the workers' RPCs overlap. The
    // mutex is held again whenever the condition is tested or the loop is left.
    while (pc->toSend > 0) {
      pc->toSend--;
      pc->mutex.release();
      int rc = zvcSendVa(pc->cc, TESTSVC_SV, TESTSVC_PERF, n, dests, replies, nullptr, 8,
                         ignored, pc->dataLen, buf, -1);
      zvcFreeReplyData(n, replies);
      pc->mutex.acquire();
      // A failed send ends this worker before the countdown, so toComplete keeps counting that
      // message.
      if (rc != 0) {
        printf("  reply: rc %d, status %s, errno %d, len %d\n", rc,
               zvcStatus2Name(replies[0].status), replies[0].error, replies[0].replyLen);
        break;
      }
      if (--pc->toComplete == 0) pc->cond.signal();
    }
    pc->mutex.release();
  }
  free(buf);
  delete[] dests;
  delete[] replies;
  // Reached on the out-of-memory path as well, so each worker reports its departure. The control
  // block is a local of MeasureZVCPerf, hence this comes last.
  timedWorkerLeaves(pc->workers());
}

}  // namespace

Errno testsvc_initialize() { return zvcRegisterService(TESTSVC_SERVICE, 1, testTable); }

// Collects the nodes that are up, leaving out this one, and returns how many it stored, at most
// max. A null directory gives 0.
int testsvcBcastDests(NodeDirectory* cc, NodeAddr* out, int max) {
  int n = 0;
  for (int i = 0; cc != nullptr && i < MAX_NODES && n < max; i++) {
    NodeInfo* ni = cc->addr2NodeInfo(NodeAddr(uint32_t(i)));
    if (ni == nullptr || ni->naddr == myNodeAddr || ni->status != NodeUp) continue;
    out[n++] = ni->naddr;
  }
  return n;
}

int testsvc_send(int type, char* text, NodeAddr* dest) {
  dprintf("testsvc_send: msg_type %d, text \"%s\"\n", type, text);
  ZvcReply r;
  int rc;
  if (type == TESTSVC_DATA) {
    char buf[TESTSVC_BUF];
    // On entry replyLen is the capacity of the preset buffer. That buffer is on the stack, so this
    // branch must not call zvcFreeReplyData.
    r.replyLen = TESTSVC_BUF;
    r.replyP = buf;
    uint32_t len = uint32_t(strlen(text) + 1);
    // The one data piece is the length, while the text is given as the source buffer to pull from.
    // For "abc" the length is 4, terminator included.
    rc = zvcSendWithReplyBuf(localCluster(), TESTSVC_SV, uint8_t(type), 1, dest, &r, text, int(len), 4, &len,
                             -1);
    dprintf("testsvc_send: zvcSend returns %d\n", rc);
    printReply(r, dprintf);
    return rc;
  }
  // The first two pieces go without a terminator and the last one with it, so the receiver sees
  // one string: "abc" makes 18 + 3 + 17 = 38 bytes.
  rc = zvcSendVa(localCluster(), TESTSVC_SV, uint8_t(type), 1, dest, &r, nullptr,
                 int(sizeof BEGIN_TEXT - 1), BEGIN_TEXT, int(strlen(text)), text,
                 int(sizeof END_TEXT), END_TEXT, -1);
  dprintf("testsvc_send: zvcSend returns %d\n", rc);
  printReply(r, dprintf);
  zvcFreeReplyData(1, &r);
  return rc;
}

void testsvc_send_cb(int type, char* text, NodeAddr* dest) {
  dprintf("testsvc_send_cb: msg_type %d, text \"%s\"\n", type, text);
  // Copied so that the send does not depend on the caller's address object staying alive.
  theDest = *dest;
  zvcSendWithCallback(localCluster(), TESTSVC_SV, uint8_t(type), 1, &theDest, &theReply,
                      testsvc_cb, (void*)17, int(sizeof BEGIN_TEXT - 1), BEGIN_TEXT,
                      int(strlen(text)), text, int(sizeof END_TEXT), END_TEXT, -1);
  dprintf("testsvc_send: zvcSend returns\n");
}

int MeasureZVCPerf(int nThreads, int nMsgs, int dataLen, NodeDirectory* cc,
                   NodeAddr* dest, int nDests) {
  if (dataLen > ZVCPERF_MAX_DATA || dataLen < 0) {
    dprintf("Invalid data length %d. Max length %d\n", dataLen, ZVCPERF_MAX_DATA);
    return 0;
  }
  PerfControl pc;
  pc.toSend = pc.toComplete = nMsgs;
  pc.cc = cc;
  pc.dest = dest != nullptr ? *dest : NodeAddr(NODE_NONE);
  pc.dataLen = dataLen;
  pc.nDests = nDests;
  HiResTime elapsed;
  const int started =
      runTimedWorkers(ThNameTestThread, ZVCPerfWorker, &pc, nThreads, pc.workers(), &elapsed);
  const double secs = double(elapsed);
  // Converting to double first keeps the product from overflowing an int. With 100 messages of
  // 1000 bytes to 4 destinations it is 400000 bytes, or 0.2 MB/sec over 2 seconds.
  double bytes = double(nMsgs) * dataLen * (nDests != 0 ? nDests : 1);
  const double rate = secs > 0 ? bytes / secs / 1000000.0 : 0;
  char tbuf[32];
  elapsed.asString(tbuf, sizeof tbuf);
  if (nDests != 0) {
    // This node is not a destination, so a cluster of 3 nodes shows 2 even when 8 were asked for.
    int shown = cc != nullptr && cc->nNodes - 1 < nDests ? cc->nNodes - 1 : nDests;
    dprintf("Sent %d messages of %d bytes to %d dests using %d threads in %s sec (%.4g MB/sec)\n",
            nMsgs, dataLen, shown, started, tbuf, rate);
  } else {
    dprintf("Sent %d messages of %d bytes using %d threads in %s sec (%.4g MB/sec)\n", nMsgs,
            dataLen, started, tbuf, rate);
  }
  return 0;
}

// Visits the peers one by one. For a send that succeeds, the peer's record is written between the
// two made here, which brackets its clock reading.
void SynchronizeTraces() {
  NodeDirectory* cc = localCluster();
  NodeAddr* dests = new (std::nothrow) NodeAddr[MAX_DESTS];
  if (dests == nullptr) return;
  int n = testsvcBcastDests(cc, dests, MAX_DESTS);
  for (int i = 0; i < n; i++) {
    // Read anew for each peer, so the time sent does not include the round trips before it.
    HiResTime now;
    kxGetTimeOfDay(&now);
    TRACE(TRC_ZV, 1, 0x31370102u, now.seconds, now.nanoseconds, uint32_t(dests[i]));
    uint32_t w[2] = {now.seconds, now.nanoseconds};
    ZvcReply r;
    int rc = zvcSendVa(cc, TESTSVC_SV, TESTSVC_SYNCH, 1, &dests[i], &r, nullptr, 8, w, -1);
    TRACE(TRC_ZV, 1, 0x31370103u, uint32_t(dests[i]), uint32_t(rc));
    zvcFreeReplyData(1, &r);
    if (rc != 0) {
      dprintf("  reply: rc %d, status %s, errno %d, len %d\n", rc, zvcStatus2Name(r.status),
              r.error, r.replyLen);
      // The first failure ends the round; later peers get no record.
      break;
    }
  }
  delete[] dests;
}
