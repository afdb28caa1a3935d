#pragma once
// The cached descriptor of one indirect block of a file (or of a file's
// pseudo-indirect block): an object of the indirect-block table (class 6),
// in the shared segment, locked lx by its user through its lock object of
// type 12. Its key: word 0 the owner's indBlockHashKey1, word 1 the inode
// number, word 2 the level in bits 24-31 and index bits 32-55 in bits 0-23,
// word 3 index bits 0-31.

#include <atomic>
#include <cstdint>

#include "classes/basic/HiResTime.h"
#include "fs/fsDiskAddr.h"
#include "lockmgr/CacheObj.h"
#include "lockmgr/LkObj.h"
#include "log/UpdateLogger.h"
#include "inode/FileMetadata.h"
#include "tasking/sync/ThCond.h"

namespace bufmgr {
class Buffer;
}
struct LLOpenFile;

// getIndirectDescriptor flags.
constexpr int IBD_CREATE = 0x01;  // attach a descriptor not yet attached
constexpr int IBD_NOWAIT = 0x02;  // 41 instead of waiting for the lock

// At most this many descriptors are reserved at once.
constexpr int MaxDescReservations = 256;

// The clock and sleeps of the descriptor stealer's passes: the real ones,
// unless a test installs its own.
struct IndStealClock {
  HiResTime (*now)();
  void (*sleep)(unsigned ms, const char* reason);
  [[noreturn]] void (*fatal)(const char* text);
};
extern IndStealClock indStealClock;

// The replicated write of a descriptor's block: the file system's, unless a
// test installs its own. 217: some replica missed it, 218: all did.
extern Errno (*indBlockWrite)(indBlockDesc* d, int flags);

// Lock order: a file's mutex, then a descriptor's mutex (equal ranks); the
// table's mutex before either; a descriptor's lx lock is never waited for
// with a file's mutex held.
struct indBlockDesc : CacheObj {
  indBlockDesc();
  ~indBlockDesc();

  // Once at start-up: the class mutex and condition, no reservations.
  static Errno classInit();
  // The table's descriptor of key, locked lx (41 with IBD_NOWAIT when it
  // would wait), whether attached or not.
  static Errno findLocked(const ObjKey& key, StripeGroup* sg, int flags, indBlockDesc** out);
  // One more descriptor is to be attached: counted, and one taken back
  // when the count is over the limit (12 when none can be; not counted).
  static Errno countAttach();
  // Empties the descriptor and, when attached, detaches it; its lock held.
  Errno cleanIndBlockDesc(unsigned doneFlags);
  // Detaches attached descriptors until their count is within the limit;
  // the table's mutex held, and released around each recycle. 0 or 12.
  static Errno stealDescriptor();
  // One descriptor detached for the stealer, when it can be without waiting.
  void recycleIndBlockDesc(int pass);
  // The buffer manager's steal of buf: 0 when the descriptor let go of it;
  // 2 not its buffer, 16 dirty with cleanOnly or recently re-accessed, 41
  // busy or not to be stolen, or the lock's error.
  Errno stealIndirect(bufmgr::Buffer* buf, int cleanOnly, int ignoreHistory, uint16_t* histIndex);
  // The log's flush of this block: written to every replica.
  Errno writeIndForLogWrap();
  static Errno writeIndForLogWrapCB(void* desc, ::Buffer* scratch);
  static void GetDescriptorReservation(int n);
  static void ReleaseDescriptorReservation(int n);
  static int reservedNow();
  static int reservationWaiters();

  bool isPseudo() const;
  // The lock taken by this descriptor's user: lx, held, or 41 / the wait's
  // error.
  Errno lockLX(bool wait);
  void unlockLX();

  int getIndLevel() const { return int(key.w[2] >> 24); }
  int64_t getIndex() const { return int64_t(uint64_t(key.w[2] & 0xFFFFFF) << 32 | key.w[3]); }
  static ObjKey keyOf(uint32_t hashKey1, uint32_t inode, int level, int64_t index) {
    return {{hashKey1, inode, uint32_t(level) << 24 | (uint32_t(uint64_t(index) >> 32) & 0xFFFFFF),
             uint32_t(uint64_t(index))}};
  }

  LkObj lk;
  LockModeEnum indLockMode;
  IndBlockLink links;  // the owner's list
  OpenFile* ofP;
  LLOpenFile* llfileP;
  std::atomic<uint32_t> indDirty;  // bit 0: changes not on disk
  uint8_t beingFlushed;
  uint8_t beingDestroyed;
  bufmgr::Buffer* bufferP;
  fsDiskAddr assignedIndDA;
  UpdateLogger logger{writeIndForLogWrapCB, this, CondvarNameUpdateLoggerInstance};
  // Accesses of the block as a leaf: one in LeafUsesPerRequeue moves its
  // buffer ahead in the buffer queues.
  std::atomic<uint32_t> leafUses{0};
  static constexpr uint32_t LeafUsesPerRequeue = 128;
};

// A walk over an owner's descriptors; the owner's mutex held around ibNext.
// A change of the list since the reset starts it again from the anchor.
class indBlockIterator {
 public:
  void ibReset(IndBlockLink* anchor, int32_t* changeCount);
  // The next descriptor, held (the caller drops the hold), or null.
  indBlockDesc* ibNext();

 private:
  IndBlockLink* anchor_ = nullptr;
  IndBlockLink* next_ = nullptr;
  int32_t* count_ = nullptr;
  int32_t seen_ = 0;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
inline indBlockDesc* descOfLink(IndBlockLink* l) {
  return reinterpret_cast<indBlockDesc*>(reinterpret_cast<char*>(l) - offsetof(indBlockDesc, links));
}
#pragma GCC diagnostic pop

// The buffer manager's steal callback 7.
int StealIndBlockBufferCallback(bufmgr::Buffer* buf, CacheObj* owner, int stealFlags, int pass,
                                uint16_t* seq);

// The table's class operations and its lock object's registration.
void registerIndBlockClass();
