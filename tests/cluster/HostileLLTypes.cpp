// Service 5 (the system files' updates) for the hostile peer: the manager's
// pointer, inode-state and failure updates (types 0 to 2) and record locks
// (type 3), which this peer sends without being fs1's manager, the query
// of the lock state (type 4), and the snapshot requests (types 5 and 6),
// which only the manager serves. As steps ("NAME", the number the file
// system's id), each type well-formed, short and long, a count past the
// body, the other byte order, inode 5, an unknown snapshot and an unknown
// file system; the snapshot requests also for the allocation map's file,
// for target inodes past the inode file, beyond 32 bits, negative and the
// inode file's own, and for a block of a snapshot's inode file.

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "classes/zvcomm/ConnMsg.h"
#include "cluster/HostileTypes.h"
#include "inode/LLMsgs.h"

namespace {

constexpr int64_t Fs1Id = 0x0A5B000000000001ll;

struct Shape {
  uint32_t snapId = 0;
  int64_t inodeNum = 0;
  bool bigEndian = false;  // the body's integers in the other order than the connection says
};

// Integers in this host's order, or reversed.
struct Writer {
  std::vector<char> b;
  bool reverse;
  // A field past a shortened body is left out.
  void put(size_t off, uint64_t v, int width) {
    if (b.size() < off + size_t(width)) return;
    for (int i = 0; i < width; i++) {
      const int shift = reverse ? 8 * (width - 1 - i) : 8 * i;
      b[off + size_t(i)] = char(v >> shift);
    }
  }
};

Writer header(int64_t fsId, const Shape& s, size_t len) {
  Writer w{std::vector<char>(len, 0), s.bigEndian};
  const uint32_t uid[2] = {htonl(uint32_t(uint64_t(fsId) >> 32)), htonl(uint32_t(fsId))};
  memcpy(w.b.data(), uid, 8);
  w.put(8, s.snapId, 4);
  w.put(16, uint64_t(s.inodeNum), 8);
  return w;
}

// Type 0: one entry at slot 0 of the level-1 block 0, at the level the
// receiver has (1), announcing count entries.
std::vector<char> indUpdate(int64_t fsId, const Shape& s, uint32_t count, int extra) {
  Writer w = header(fsId, s, size_t(LLMsgIndBlockUpdateBytes + 32 + extra));
  w.put(24, 1, 8);
  w.put(32, 1, 4);
  w.put(36, 1, 4);
  w.put(40, 0, 8);
  w.put(48, count, 4);
  w.put(52, 0, 4);
  return w.b;
}

std::vector<char> statUpdate(int64_t fsId, const Shape& s, int extra) {
  Writer w = header(fsId, s, size_t(32 + extra));
  w.put(24, LLStatExposed, 1);
  w.put(26, 1, 2);
  w.put(28, 1, 2);
  return w.b;
}

// Type 2 with a 512-byte image of zeros, no updates, and the trailer that
// a sender of this protocol version adds.
std::vector<char> failureUpdate(int64_t fsId, const Shape& s, uint32_t inodeLength, int extra) {
  Writer w = header(fsId, s, size_t(40 + 512 + 4 + extra));
  w.put(24, 0, 8);
  w.put(32, 0, 4);
  w.put(36, inodeLength, 4);
  w.put(40 + 512, 0, 4);
  return w.b;
}

// Type 3 of op with setSize (a range [0, 8) when negative) and
// migrate; extra bytes past (or, negative, short of) its words.
std::vector<char> lockMsg(int64_t fsId, uint32_t op, int32_t setSize, uint32_t migrate, int extra,
                          bool bigEndian = false) {
  const int words = setSize < 0 ? 2 : setSize > 4 ? 4 : setSize;
  Writer w = header(fsId, {0, 0, bigEndian}, size_t(40 + 4 * words + extra));
  w.put(8, 0, 8);
  w.put(16, 0, 4);
  w.put(20, 1, 4);
  w.put(24, op, 4);
  w.put(28, uint32_t(setSize), 4);
  w.put(32, migrate, 4);
  for (int i = 0; i < words; i++) w.put(40 + 4 * size_t(i), setSize < 0 ? uint32_t(8 * i) : 3u + i, 4);
  return w.b;
}

std::vector<char> lockRange(int64_t fsId) { return lockMsg(fsId, 0, -1, 0, 0); }

std::vector<char> query(int64_t fsId, int extra = 0) {
  Writer w = header(fsId, {}, size_t(20 + extra));
  w.put(8, 0, 8);
  w.put(16, 0, 4);
  return w.b;
}

// Types 5 and 6: the block of inode target in the inode file of the
// shape's snapshot (its inodeNum the system file named); extra bytes added
// or cut.
std::vector<char> snapshotRequest(int64_t fsId, const Shape& s = {}, int64_t target = 3,
                                  int extra = 0) {
  Writer w = header(fsId, s, size_t(32 + extra));
  w.put(24, uint64_t(target), 8);
  return w.b;
}

const HostileService llTypes(
    LL_SERVICE, LL_NTYPES,
    {
        {llMsgIndBlockUpdate, [](const PeerView&) { return indUpdate(Fs1Id, {}, 1, 0); }},
        {llMsgInodeStatUpdate, [](const PeerView&) { return statUpdate(Fs1Id, {}, 0); }},
        {llMsgFailureUpdate, [](const PeerView&) { return failureUpdate(Fs1Id, {}, 512, 0); }},
        {llMsgLockRangeOrSet, [](const PeerView&) { return lockRange(Fs1Id); }},
        {llMsgQueryLlLock, [](const PeerView&) { return query(Fs1Id); }},
        {llMsgCopyInodeBlock, [](const PeerView&) { return snapshotRequest(Fs1Id); }},
        {llMsgCheckInodeAddr, [](const PeerView&) { return snapshotRequest(Fs1Id); }},
    });

const Shape BigEndian{0, 0, true};
const Shape Inode5{0, 5, false};
const Shape UnknownSnap{9, 0, false};
// The inode file of the newer of two snapshots.
const Shape NewerSnap{2, 0, false};
const Shape AllocFile{0, 1, false};

const HostileStepList llSteps({
    {"llind", LL_SERVICE, llMsgIndBlockUpdate,
     [](const PeerView&, int64_t id) { return indUpdate(id, {}, 1, 0); }},
    {"llindnone", LL_SERVICE, llMsgIndBlockUpdate,
     [](const PeerView&, int64_t id) { return indUpdate(id, {}, 0, -32); }},
    {"llindshort", LL_SERVICE, llMsgIndBlockUpdate,
     [](const PeerView&, int64_t id) { return indUpdate(id, {}, 1, -1); }},
    {"llindlong", LL_SERVICE, llMsgIndBlockUpdate,
     [](const PeerView&, int64_t id) { return indUpdate(id, {}, 1, 32); }},
    {"llindcount", LL_SERVICE, llMsgIndBlockUpdate,
     [](const PeerView&, int64_t id) { return indUpdate(id, {}, 0xFFFFFFFFu, 0); }},
    {"llindheader", LL_SERVICE, llMsgIndBlockUpdate,
     [](const PeerView&, int64_t id) {
       std::vector<char> b = indUpdate(id, {}, 1, 0);
       b.resize(20);
       return b;
     }},
    {"llindorder", LL_SERVICE, llMsgIndBlockUpdate,
     [](const PeerView&, int64_t id) { return indUpdate(id, BigEndian, 1, 0); }},
    {"llindinode5", LL_SERVICE, llMsgIndBlockUpdate,
     [](const PeerView&, int64_t id) { return indUpdate(id, Inode5, 1, 0); }},
    {"llindsnap", LL_SERVICE, llMsgIndBlockUpdate,
     [](const PeerView&, int64_t id) { return indUpdate(id, UnknownSnap, 1, 0); }},
    {"llindfs", LL_SERVICE, llMsgIndBlockUpdate,
     [](const PeerView&, int64_t id) { return indUpdate(id + 0x100, {}, 1, 0); }},
    {"llstat", LL_SERVICE, llMsgInodeStatUpdate,
     [](const PeerView&, int64_t id) { return statUpdate(id, {}, 0); }},
    {"llstatshort", LL_SERVICE, llMsgInodeStatUpdate,
     [](const PeerView&, int64_t id) { return statUpdate(id, {}, -1); }},
    {"llstatlong", LL_SERVICE, llMsgInodeStatUpdate,
     [](const PeerView&, int64_t id) { return statUpdate(id, {}, 4); }},
    {"llfail", LL_SERVICE, llMsgFailureUpdate,
     [](const PeerView&, int64_t id) { return failureUpdate(id, {}, 512, 0); }},
    {"llfailshort", LL_SERVICE, llMsgFailureUpdate,
     [](const PeerView&, int64_t id) { return failureUpdate(id, {}, 512, -4); }},
    {"llfaillong", LL_SERVICE, llMsgFailureUpdate,
     [](const PeerView&, int64_t id) { return failureUpdate(id, {}, 512, 1); }},
    {"llfailimage", LL_SERVICE, llMsgFailureUpdate,
     [](const PeerView&, int64_t id) { return failureUpdate(id, {}, 0xFFFFFFF0u, 0); }},
    {"llfailorder", LL_SERVICE, llMsgFailureUpdate,
     [](const PeerView&, int64_t id) { return failureUpdate(id, BigEndian, 512, 0); }},
    {"lllock", LL_SERVICE, llMsgLockRangeOrSet,
     [](const PeerView&, int64_t id) { return lockRange(id); }},
    {"lllockset", LL_SERVICE, llMsgLockRangeOrSet,
     [](const PeerView&, int64_t id) { return lockMsg(id, 0, 3, 0, 0); }},
    {"lllockempty", LL_SERVICE, llMsgLockRangeOrSet,
     [](const PeerView&, int64_t id) { return lockMsg(id, 0, 0, 0, 0); }},
    {"llunlock", LL_SERVICE, llMsgLockRangeOrSet,
     [](const PeerView&, int64_t id) { return lockMsg(id, 1, -1, 0, 0); }},
    {"lllockop", LL_SERVICE, llMsgLockRangeOrSet,
     [](const PeerView&, int64_t id) { return lockMsg(id, 7, -1, 0, 0); }},
    {"lllockmigset", LL_SERVICE, llMsgLockRangeOrSet,
     [](const PeerView&, int64_t id) { return lockMsg(id, 0, 3, 1, 0); }},
    {"lllockorder", LL_SERVICE, llMsgLockRangeOrSet,
     [](const PeerView&, int64_t id) { return lockMsg(id, 0, -1, 1, 0, true); }},
    {"lllockshort", LL_SERVICE, llMsgLockRangeOrSet,
     [](const PeerView&, int64_t id) { return lockMsg(id, 0, 3, 0, -4); }},
    {"lllocklong", LL_SERVICE, llMsgLockRangeOrSet,
     [](const PeerView&, int64_t id) { return lockMsg(id, 0, -1, 0, 4); }},
    {"lllockcount", LL_SERVICE, llMsgLockRangeOrSet,
     [](const PeerView&, int64_t id) { return lockMsg(id, 0, 0x7FFFFFFF, 0, 0); }},
    {"lllockheader", LL_SERVICE, llMsgLockRangeOrSet,
     [](const PeerView&, int64_t id) { return lockMsg(id, 0, -1, 0, -12); }},
    {"lllockfs", LL_SERVICE, llMsgLockRangeOrSet,
     [](const PeerView&, int64_t id) { return lockMsg(id + 0x100, 0, -1, 0, 0); }},
    {"llquery", LL_SERVICE, llMsgQueryLlLock,
     [](const PeerView&, int64_t id) { return query(id); }},
    {"llqueryshort", LL_SERVICE, llMsgQueryLlLock,
     [](const PeerView&, int64_t id) { return query(id, -1); }},
    {"llquerylong", LL_SERVICE, llMsgQueryLlLock,
     [](const PeerView&, int64_t id) { return query(id, 4); }},
    {"llqueryfs", LL_SERVICE, llMsgQueryLlLock,
     [](const PeerView&, int64_t id) { return query(id + 0x100); }},
    {"llcopy", LL_SERVICE, llMsgCopyInodeBlock,
     [](const PeerView&, int64_t id) { return snapshotRequest(id); }},
    {"llcopyshort", LL_SERVICE, llMsgCopyInodeBlock,
     [](const PeerView&, int64_t id) { return snapshotRequest(id, {}, 3, -1); }},
    {"llcopylong", LL_SERVICE, llMsgCopyInodeBlock,
     [](const PeerView&, int64_t id) { return snapshotRequest(id, {}, 3, 4); }},
    {"llcopysnap", LL_SERVICE, llMsgCopyInodeBlock,
     [](const PeerView&, int64_t id) { return snapshotRequest(id, UnknownSnap); }},
    {"llcopyfile", LL_SERVICE, llMsgCopyInodeBlock,
     [](const PeerView&, int64_t id) { return snapshotRequest(id, AllocFile); }},
    {"llcopyfar", LL_SERVICE, llMsgCopyInodeBlock,
     [](const PeerView&, int64_t id) { return snapshotRequest(id, {}, 1 << 24); }},
    {"llcopywide", LL_SERVICE, llMsgCopyInodeBlock,
     [](const PeerView&, int64_t id) { return snapshotRequest(id, {}, (int64_t(1) << 32) + 3); }},
    {"llcopyself", LL_SERVICE, llMsgCopyInodeBlock,
     [](const PeerView&, int64_t id) { return snapshotRequest(id, {}, 0); }},
    {"llcopyneg", LL_SERVICE, llMsgCopyInodeBlock,
     [](const PeerView&, int64_t id) { return snapshotRequest(id, {}, -5); }},
    {"llcopyorder", LL_SERVICE, llMsgCopyInodeBlock,
     [](const PeerView&, int64_t id) { return snapshotRequest(id, BigEndian); }},
    {"llcopyfs", LL_SERVICE, llMsgCopyInodeBlock,
     [](const PeerView&, int64_t id) { return snapshotRequest(id + 0x100); }},
    // A block of snapshot 2's inode file, which a copy hands to snapshot 1.
    {"llcopyolder", LL_SERVICE, llMsgCopyInodeBlock,
     [](const PeerView&, int64_t id) { return snapshotRequest(id, NewerSnap, 600); }},
    {"llcheck", LL_SERVICE, llMsgCheckInodeAddr,
     [](const PeerView&, int64_t id) { return snapshotRequest(id); }},
    {"llchecksnap", LL_SERVICE, llMsgCheckInodeAddr,
     [](const PeerView&, int64_t id) { return snapshotRequest(id, UnknownSnap); }},
    {"llcheckneg", LL_SERVICE, llMsgCheckInodeAddr,
     [](const PeerView&, int64_t id) { return snapshotRequest(id, {}, -5); }},
    {"llcheckfar", LL_SERVICE, llMsgCheckInodeAddr,
     [](const PeerView&, int64_t id) { return snapshotRequest(id, {}, 1 << 24); }},
});

static_assert(ZVC_COMM_VERSION > LLFailureTrailerVersion,
              "the failure updates above end with the trailer of this version");

}  // namespace
