/*
 * Turns "ll" message bodies from a peer's byte order into this node's and refuses those whose
 * length disagrees with the counts they carry. The layout tables tell wireSwap which fields to
 * convert. Conversion goes in a fixed order: the fixed part first, then the counts in it are read,
 * and only then is the variable tail they size converted. llCheckMsgLength does this on a copy and
 * can be repeated, while llImportMsg and llImportQueryReply change the body in place and so run
 * once per message. Both also rewrite lock node numbers to carry the peer's cluster index.
 */
#include "inode/LLMsgs.h"

#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/WireRecord.h"

namespace {

constexpr WireField noCnv(uint16_t off, uint8_t width) { return WireField{off, width, false}; }

// The first 8 bytes stay as they came: mhMetadataUpdate copies the file system's id out of them
// before llImportMsg runs, so they must read the same before and after conversion.
constexpr WireLayout<3> hdrLayout{
    sizeof(LLMsgHdr),
    {noCnv(0, 8), WIRE_FIELD(LLMsgHdr, snapId), WIRE_FIELD(LLMsgHdr, inodeNum)}};

constexpr WireLayout<2> addrUpdateLayout{
    sizeof(LLAddrUpdate), {WIRE_FIELD(LLAddrUpdate, slot), noCnv(4, sizeof(RepDiskAddr))}};

// Sized without the entries, which swapUpdates converts one by one. The header's fields are absent
// too, since swapFixed applies hdrLayout separately, and listing them here would reverse them
// twice.
constexpr WireLayout<5> indBlockUpdateLayout{
    LLMsgIndBlockUpdateBytes,
    {WIRE_FIELD(LLMsgIndBlockUpdate, nFullBlocks), WIRE_FIELD(LLMsgIndBlockUpdate, indirectionLevel),
     WIRE_FIELD(LLMsgIndBlockUpdate, indLevel), WIRE_FIELD(LLMsgIndBlockUpdate, indIndex),
     WIRE_FIELD(LLMsgIndBlockUpdate, nEntries)}};

constexpr WireLayout<3> inodeStatUpdateLayout{
    sizeof(LLMsgInodeStatUpdate),
    {noCnv(24, 1), WIRE_FIELD(LLMsgInodeStatUpdate, currentMetadataReplicas),
     WIRE_FIELD(LLMsgInodeStatUpdate, currentDataReplicas)}};

constexpr WireLayout<3> failureUpdateLayout{
    sizeof(LLMsgFailureUpdate),
    {WIRE_FIELD(LLMsgFailureUpdate, indIndex), WIRE_FIELD(LLMsgFailureUpdate, nUpdates),
     WIRE_FIELD(LLMsgFailureUpdate, inodeLength)}};

// Carries its own id, inode and snapshot fields, so swapFixed applies it alone, without hdrLayout.
constexpr WireLayout<8> lockRangeOrSetLayout{
    sizeof(LLMsgLockRangeOrSet),
    {noCnv(0, 8), WIRE_FIELD(LLMsgLockRangeOrSet, iNum), WIRE_FIELD(LLMsgLockRangeOrSet, snapId),
     WIRE_FIELD(LLMsgLockRangeOrSet, LockNode), WIRE_FIELD(LLMsgLockRangeOrSet, op),
     WIRE_FIELD(LLMsgLockRangeOrSet, setSize), WIRE_FIELD(LLMsgLockRangeOrSet, migrate),
     WIRE_FIELD(LLMsgLockRangeOrSet, outOfBandUpdates)}};

constexpr WireLayout<3> queryLlLockLayout{
    sizeof(LLMsgQueryLlLock),
    {noCnv(0, 8), WIRE_FIELD(LLMsgQueryLlLock, inodeNum), WIRE_FIELD(LLMsgQueryLlLock, snapId)}};

constexpr WireLayout<5> queryReplyLayout{
    sizeof(LLReplyQueryLlLock),
    {WIRE_FIELD(LLReplyQueryLlLock, lockRangeNode), WIRE_FIELD(LLReplyQueryLlLock, lockSetNode),
     WIRE_FIELD(LLReplyQueryLlLock, lockSetSize), WIRE_FIELD(LLReplyQueryLlLock, lockFrom),
     WIRE_FIELD(LLReplyQueryLlLock, lockTo)}};

constexpr WireLayout<1> snapshotUpdateLayout{
    sizeof(LLMsgSnapshotUpdate), {WIRE_FIELD(LLMsgSnapshotUpdate, targetInode)}};

static_assert(wireFieldsFit(hdrLayout) && wireFieldsFit(addrUpdateLayout) &&
              wireFieldsFit(indBlockUpdateLayout) && wireFieldsFit(inodeStatUpdateLayout) &&
              wireFieldsFit(failureUpdateLayout) && wireFieldsFit(lockRangeOrSetLayout) &&
              wireFieldsFit(queryLlLockLayout) && wireFieldsFit(queryReplyLayout) &&
              wireFieldsFit(snapshotUpdateLayout));

void swapWords(char* p, int64_t n) {
  for (int64_t i = 0; i < n; i++) swap32At(p + 4 * i);
}

// The fixed part converted; the counts it holds are read only after.
void swapFixed(uint8_t type, char* body) {
  switch (type) {
    case llMsgIndBlockUpdate:
      wireSwap(hdrLayout, body);
      wireSwap(indBlockUpdateLayout, body);
      return;
    case llMsgInodeStatUpdate:
      wireSwap(hdrLayout, body);
      wireSwap(inodeStatUpdateLayout, body);
      return;
    case llMsgFailureUpdate:
      wireSwap(hdrLayout, body);
      wireSwap(failureUpdateLayout, body);
      return;
    case llMsgLockRangeOrSet:
      wireSwap(lockRangeOrSetLayout, body);
      return;
    case llMsgQueryLlLock:
      wireSwap(queryLlLockLayout, body);
      return;
    case llMsgCopyInodeBlock:
    case llMsgCheckInodeAddr:
      wireSwap(hdrLayout, body);
      wireSwap(snapshotUpdateLayout, body);
      return;
  }
}

// Copies instead of casting, so p need not be aligned. The value is taken as it lies, hence the
// bytes must already be in this node's order.
uint32_t word(const char* p) {
  uint32_t w;
  memcpy(&w, p, 4);
  return w;
}

void swapUpdates(char* p, int64_t n) {
  for (int64_t i = 0; i < n; i++) wireSwap(addrUpdateLayout, p + i * int64_t(sizeof(LLAddrUpdate)));
}

// A negative setSize still has two words behind it: -1 gives 2, 0 gives 0 and 5 gives 5.
int64_t lockWords(int32_t setSize) { return setSize < 0 ? 2 : setSize; }

}  // namespace

// An unknown type yields 0, which llCheckMsgLength turns into E_INVAL.
int llMsgFixedBytes(uint8_t type) {
  switch (type) {
    case llMsgIndBlockUpdate: return LLMsgIndBlockUpdateBytes;
    case llMsgInodeStatUpdate: return sizeof(LLMsgInodeStatUpdate);
    case llMsgFailureUpdate: return sizeof(LLMsgFailureUpdate);
    case llMsgLockRangeOrSet: return sizeof(LLMsgLockRangeOrSet);
    case llMsgQueryLlLock: return sizeof(LLMsgQueryLlLock);
    case llMsgCopyInodeBlock:
    case llMsgCheckInodeAddr: return sizeof(LLMsgSnapshotUpdate);
  }
  return 0;
}

// Needs the whole fixed part, already converted, at body. The result is the exact length the
// counts call for, or -1, which no received length equals.
int64_t llMsgLength(uint8_t type, const char* body, bool trailer) {
  const int64_t fixed = llMsgFixedBytes(type);
  // Counts are read as unsigned 32-bit values and summed in 64 bits: no
  // count a peer sends can wrap the sum.
  switch (type) {
    case llMsgIndBlockUpdate:
      return fixed + int64_t(word(body + offsetof(LLMsgIndBlockUpdate, nEntries))) *
                         int64_t(sizeof(LLAddrUpdate));
    case llMsgFailureUpdate:
      return fixed + int64_t(word(body + offsetof(LLMsgFailureUpdate, inodeLength))) +
             int64_t(word(body + offsetof(LLMsgFailureUpdate, nUpdates))) *
                 int64_t(sizeof(LLAddrUpdate)) +
             (trailer ? 4 : 0);
    case llMsgLockRangeOrSet: {
      const int32_t setSize = int32_t(word(body + offsetof(LLMsgLockRangeOrSet, setSize)));
      // Only the upper bound is tested, as a negative setSize is valid and counts as two words.
      if (setSize > LLMaxLockWords) return -1;
      return fixed + 4 * lockWords(setSize);
    }
  }
  return fixed;
}

// Puts the low byte of clusterIndex into the top byte of the node number: index 3 makes 0x00000012
// into 0x03000012. Numbers from LLLockNodeSpecial up, and a negative index, leave lockNode
// unchanged.
uint32_t llLockNodeForCluster(uint32_t lockNode, int32_t clusterIndex) {
  if (clusterIndex < 0 || lockNode >= LLLockNodeSpecial) return lockNode;
  return (lockNode & 0x00FFFFFFu) | (uint32_t(clusterIndex) & 0xFF) << 24;
}

Errno llCheckMsgLength(uint8_t type, const char* body, int len, const LLPeer& peer) {
  const int fixed = llMsgFixedBytes(type);
  // The length test comes before the copy below, which reads the full fixed part.
  if (fixed == 0 || body == nullptr || len < fixed) return E_INVAL;
  // The counts read from a converted copy: the body stays as it came.
  char copy[LLMsgIndBlockUpdateBytes];
  static_assert(sizeof(LLMsgFailureUpdate) <= sizeof copy &&
                sizeof(LLMsgLockRangeOrSet) <= sizeof copy);
  memcpy(copy, body, size_t(fixed));
  if (peer.swap) swapFixed(type, copy);
  const bool trailer = type == llMsgFailureUpdate && peer.version > LLFailureTrailerVersion;
  // Equality is required, so surplus bytes are refused as well as missing ones. Later steps rely
  // on this to walk the tail by its counts without testing len again.
  return llMsgLength(type, copy, trailer) == int64_t(len) ? Errno(E_OK) : Errno(E_INVAL);
}

// On failure the body is untouched. The flags stay 0 unless the message has a trailer, and
// failureUpdate then releases a range lock held here, because LLUpdKeepRangeLock is not set.
Errno llImportMsg(uint8_t type, char* body, int len, const LLPeer& peer, uint32_t* updateFlags) {
  if (updateFlags != nullptr) *updateFlags = 0;
  if (Errno rc = llCheckMsgLength(type, body, len, peer)) return rc;
  const int fixed = llMsgFixedBytes(type);
  if (peer.swap) swapFixed(type, body);
  const bool trailer = type == llMsgFailureUpdate && peer.version > LLFailureTrailerVersion;
  switch (type) {
    case llMsgIndBlockUpdate:
      if (peer.swap)
        swapUpdates(body + fixed, word(body + offsetof(LLMsgIndBlockUpdate, nEntries)));
      break;
    case llMsgFailureUpdate: {
      auto* m = reinterpret_cast<LLMsgFailureUpdate*>(body);
      // The inode image is stepped over unconverted; the updates start right behind it.
      char* updates = body + fixed + m->inodeLength;
      if (peer.swap) swapUpdates(updates, m->nUpdates);
      if (trailer) {
        char* t = updates + int64_t(m->nUpdates) * int64_t(sizeof(LLAddrUpdate));
        if (peer.swap) swapWords(t, 1);
        if (updateFlags != nullptr) *updateFlags = word(t);
      }
      break;
    }
    case llMsgLockRangeOrSet: {
      auto* m = reinterpret_cast<LLMsgLockRangeOrSet*>(body);
      // Uses the same word count as llMsgLength, so the two words behind a negative setSize are
      // converted too.
      if (peer.swap) swapWords(body + fixed, lockWords(m->setSize));
      m->migrate = m->migrate != 0 ? 1 : 0;
      m->outOfBandUpdates = m->outOfBandUpdates != 0 ? 1 : 0;
      // Must follow swapFixed: in the peer's order the top byte would be a different part of the
      // number.
      m->LockNode = llLockNodeForCluster(m->LockNode, peer.clusterIndex);
      break;
    }
  }
  return E_OK;
}

// Here the fixed part is converted in place before the length is checked, so after E_INVAL the
// body may be half converted and must not be used or imported again.
Errno llImportQueryReply(char* body, int len, const LLPeer& peer) {
  constexpr int fixed = sizeof(LLReplyQueryLlLock);
  if (body == nullptr || len < fixed) return E_INVAL;
  if (peer.swap) wireSwap(queryReplyLayout, body);
  auto* r = reinterpret_cast<LLReplyQueryLlLock*>(body);
  // Unlike in the request, a negative set size is refused. A size of 3 requires exactly 12 bytes
  // after the fixed part.
  if (r->lockSetSize < 0 || r->lockSetSize > LLMaxLockWords ||
      int64_t(fixed) + 4 * int64_t(r->lockSetSize) != int64_t(len))
    return E_INVAL;
  if (peer.swap) swapWords(body + fixed, r->lockSetSize);
  r->lockRangeNode = llLockNodeForCluster(r->lockRangeNode, peer.clusterIndex);
  r->lockSetNode = llLockNodeForCluster(r->lockSetNode, peer.clusterIndex);
  return E_OK;
}
