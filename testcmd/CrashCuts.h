#pragma once
// A change of an open file system's disks cut by a crash after each of its
// writes, for the test commands' crash harnesses.
//
// The change's writes are recorded as they land, each with the bytes it
// replaced. A cut lays the replaced bytes back (the disks as they were
// before the change), then the first k writes again and, torn, the first
// half of the sectors of write k + 1; the harness then checks what the
// disks hold. Faults are counted, the first few kept with their cut.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class LogFile;
class StripeGroup;
struct DiskAddr96;
struct RepDiskAddr;

struct CrashWrite {
  int slot;        // the file system's disk slot
  int64_t off;     // byte offset on the disk
  std::string bytes;
  std::string before;  // what the write replaced
};

// A byte range on one disk slot.
struct CrashPlace {
  int slot;
  int64_t first, end;
  bool holds(const CrashWrite& w) const {
    return w.slot == slot && w.off < end && first < w.off + int64_t(w.bytes.size());
  }
};

class CrashCuts {
 public:
  explicit CrashCuts(StripeGroup* sg) : sg_(sg) {}

  // The recorder runs from start to stop; mark is the count of writes
  // recorded so far.
  void start();
  int mark() const;
  void stop();
  // The recorded writes [from, to) that keep accepts are the change.
  void collect(int from, int to, const std::function<bool(const CrashWrite&)>& keep);
  int count() const { return int(writes_.size()); }
  const CrashWrite& write(int i) const { return writes_[size_t(i)]; }

  // Bytes that every restore lays back as they are now, first: places a
  // check writes besides the change's own (a replay's log descriptors).
  bool hold(int slot, int64_t off, size_t len);
  // The sectors from a disk address on.
  CrashPlace placeOf(const DiskAddr96& da, int64_t sectors) const;
  // The places an open log writes, added to places: its data extents and
  // the sectors of its descriptor copies and partial-sector slots, which
  // the replay of every cut rewrites and every restore lays back (held).
  // false when one cannot be read.
  bool holdLog(const LogFile& lf, std::vector<CrashPlace>* places);

  // The disks as before the change, then its first k writes; torn, the
  // first half of the sectors of write k. false when a disk write failed.
  bool restore(int k, bool torn) const;
  // restore(k, torn), then log group g at logAddr replayed as after a
  // crash: false, the fault kept, when either fails.
  bool replayCut(int k, bool torn, int g, const RepDiskAddr& logAddr);
  // cut(k, false) for k = 0 .. count(), the change whole last, and
  // cut(k, true) too for every write of more than one sector that tear
  // accepts.
  void cutAll(const std::function<bool(const CrashWrite&)>& tear,
              const std::function<void(int k, bool torn)>& cut);
  int torn() const { return torn_; }

  void fault(int k, bool torn, const std::string& what);
  int faults() const { return nFaults_; }
  // One line per kept fault, indented.
  void printFaults() const;

  // Bytes of a disk slot; false when it cannot be read or written.
  bool get(int slot, int64_t off, char* data, size_t len) const;
  bool put(int slot, int64_t off, const char* data, size_t len) const;

 private:
  int slotOfDev(uint64_t devId) const;

  StripeGroup* sg_;
  std::vector<CrashWrite> writes_;
  std::vector<CrashWrite> held_;
  int torn_ = 0;
  int nFaults_ = 0;
  std::vector<std::string> faultLines_;
};
