#pragma once
// The sending side of the RPC layer: one message of a registered service to a
// list of nodes, one result slot per node, and the table of RPCs in flight
// that replies, data pulls and node failures are matched against.
//
// Data pieces are a variable list of (int length, pointer) pairs ended by a
// length of -1; a length of -2 or -3 is followed by an int that sets the
// lowest or the highest (exclusive) daemon version that may receive it.

#include <sys/uio.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HashTab.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/NodeAddr.h"
#include "classes/zvcomm/NodeChar.h"
#include "classes/zvcomm/ZvcMsgHeader.h"
#include "tasking/sync/LockRanks.h"
#include "tasking/sync/ThCond.h"

class NodeDirectory;
class MsgDataBuf;
class MsgRecord;
class Thread;

enum ZvcMsgStatus : int32_t {
  zvc_prepared = 0,
  zvc_pending = 1,
  zvc_send_failed = 2,
  zvc_recv_failed = 3,
  zvc_internal_error = 4,
  zvc_handler_error = 5,
  zvc_success = 6,
  zvc_node_failed = 7,
  zvc_ver_mismatch = 8,
};

constexpr int ZVC_MY_VERSION = 813;
constexpr int ZVC_MIN_VERSION = 0;
constexpr int ZVC_MAX_VERSION = 99999999;
constexpr int ZVC_MAX_PIECES = 10;        // data pieces of a request
constexpr int ZVC_MAX_REPLY_PIECES = 13;  // data pieces of a reply
constexpr int ZVC_INLINE_ROOM = 992;

// Result of one destination; owned by the caller.
struct ZvcReply {
  ZvcMsgStatus status = zvc_prepared;
  Errno error = 0;
  int32_t replyLen = 0;      // with a preset buffer: its capacity on entry
  char* replyP = nullptr;    // allocated by the layer unless preset
  NodeChar* replierP = nullptr;
};

using ZvcCallback = void (*)(void* arg, NodeDirectory* cc, int n, NodeAddr* dests,
                             ZvcReply* replies);

const char* zvcStatus2Name(int status);

// 1 per node_failed slot plus 0x10000 per slot that is neither success nor
// node_failed.
int zvcFailureCount(int n, const ZvcReply* replies);

constexpr uint32_t zvcServiceVersion(uint16_t service, uint16_t version) {
  return (uint32_t(service) << 16) | version;
}

int zvcSendVa(NodeDirectory* cc, uint32_t serviceVersion, uint8_t type, int n,
              NodeAddr* dests, ZvcReply* replies, HiResTime* limit, ...);
int zvcResendVa(NodeDirectory* cc, uint32_t serviceVersion, uint8_t type, int n,
                NodeAddr* dests, ZvcReply* replies, ...);
int zvcSendWithSrcAddr(NodeDirectory* cc, uint32_t serviceVersion, uint8_t type, int n,
                       NodeAddr* dests, ZvcReply* replies, char* srcAddr, int srcLen, ...);
int zvcSendWithReplyBuf(NodeDirectory* cc, uint32_t serviceVersion, uint8_t type, int n,
                        NodeAddr* dests, ZvcReply* replies, char* srcAddr, int srcLen, ...);
int zvcSendWithCallback(NodeDirectory* cc, uint32_t serviceVersion, uint8_t type, int n,
                        NodeAddr* dests, ZvcReply* replies, ZvcCallback cb, void* arg, ...);
int zvcSendInternal(NodeDirectory* cc, uint32_t serviceVersion, uint8_t type,
                    bool replyInBuf, int n, NodeAddr* dests, ZvcReply* replies, char* srcAddr,
                    int srcLen, HiResTime* limit, ZvcCallback cb, void* cbArg, va_list pieces);

void zvcFreeReplyData(int n, ZvcReply* replies);
void zvcReleaseReplyBuffer(MsgRecord* r);
// Pulls the first length bytes of the source buffer of the sender's pending
// RPC into buffer: 0 when all of them came, 74 when fewer did, else the
// error of the pull (110 when limit, if given, passed first).
Errno zvcGetData(NodeDirectory* cc, const ZvcMsgHeader* received, int length,
                 char* buffer, HiResTime* limit = nullptr);
void zvcNodeFailed(NodeDirectory* cc, NodeAddr node);
void zvcNodeRecovered(NodeDirectory* cc, NodeAddr node);

// Pieces of a variable list, with the version window they carry.
struct ZvcPieces {
  // false when more than max pieces were given.
  bool parse(va_list ap, int max);
  iovec iov[1 + ZVC_MAX_REPLY_PIECES] = {};  // [0] is the header
  int count = 0;                             // data pieces
  uint32_t total = 0;
  int minVersion = ZVC_MIN_VERSION;
  int maxVersion = ZVC_MAX_VERSION;
};

// Pieces the transport must not read in place (the module's memory).
bool zvcMustCopy(const void* p, uint32_t len);

class MsgRecord : public HashObj {  // key: msg_id
 public:
  MsgRecord();
  MsgRecord(const MsgRecord&) = delete;
  MsgRecord& operator=(const MsgRecord&) = delete;

  // Record mutex held; unlocks it. Frees the record and runs its callback
  // once it has neither users nor pending results.
  void releaseM();
  // Record mutex held: the slot index of a pending destination, or -1.
  int pendingSlotM(NodeAddr a) const;
  // Record mutex held: one more result is in.
  void resultInM();

  NodeDirectory* ccP = nullptr;
  ZvcMsgHeader* hdrP;
  iovec pieces[1 + ZVC_MAX_PIECES] = {};
  int nPieces = 0;
  int inlineRoom = ZVC_INLINE_ROOM;
  int n_dest = 0;
  NodeAddr* dests = nullptr;
  ZvcReply* replies = nullptr;
  ZvcReply* ownReplies = nullptr;  // slots kept for a caller that gave none
  int lowVersion = ZVC_MIN_VERSION;
  int highVersion = ZVC_MAX_VERSION;
  std::atomic<int> n_pending{0};  // changed under mutex; the waiting sender also watches it
  int users = 0;
  char* srcAddrP = nullptr;
  int srcLen = 0;  // bytes at srcAddrP that receivers may pull, no more
  HiResTime limit;
  ZvcCallback callback = nullptr;
  void* cbArg = nullptr;
  RankedMutex<RankMsgRecord> mutex;
  ThCond cond;
  Thread* sender = nullptr;
  MsgRecord* link = nullptr;
  bool inTable = false;
  char* copyBuf = nullptr;
  ZvcMsgHeader hdr{};
  char inlineData[ZVC_INLINE_ROOM];
  NodeAddr singleDest;
};

class PendMsgTab {
 public:
  explicit PendMsgTab(Errno& err);
  PendMsgTab(const PendMsgTab&) = delete;
  PendMsgTab& operator=(const PendMsgTab&) = delete;

  // Table mutex held. Null without memory.
  MsgRecord* getRecordM();
  void freeRecordM(MsgRecord* r);
  // Table mutex held: the record of msg_id, locked, with the slot of node
  // pending in it; null when there is none.
  MsgRecord* findM(uint32_t msgId, NodeAddr node, uint32_t flags, int* slot);

  Errno HandleReply(const ZvcMsgHeader* h, MsgDataBuf* data, const NodeIncarnation& inc,
                    NodeChar* nc);
  // The buffer that the sender of a pending RPC preset for the reply whose
  // header h is, when the reply fits it: the transport
  // receives the data there, and *recP, held meanwhile, is released with
  // zvcReleaseReplyBuffer. Null when the reply goes the usual way.
  char* claimReplyBuffer(const ZvcMsgHeader* h, MsgRecord** recP);
  void HandleFailure(NodeDirectory* cc, NodeAddr node);
  void callbackThreadBody();
  void dump();
  int freeCount();

  HashTab table;
  uint32_t nextMsgId = 0;
  RankedMutex<RankPendMsgTab> tabMutex;
  MsgRecord* freeList = nullptr;
  int nFree = 0;
  MsgRecord* callbackList = nullptr;
  bool callbackThreadRunning = false;
};

extern PendMsgTab* thePendMsgTab;

// This node's characteristics, for requests it sends to itself.
NodeChar zvcMyNodeChar(NodeDirectory* cc);

// Tests: the next this many record allocations fail as without memory.
extern std::atomic<int> zvcFailRecordAllocs;
// Tests: how this node answers the pulls of its RPCs' data, as a peer that
// misbehaves would: as asked, not at all, with error 5, or with at most
// 4 KiB whatever the length asked.
enum : int { ZvcPullAsAsked = 0, ZvcPullUnanswered = 1, ZvcPullFails = 2, ZvcPullShort = 3 };
extern std::atomic<int> zvcTestPullAnswer;
