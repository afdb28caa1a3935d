/*
 * Builds crash states of a disk change by rewriting raw bytes on the disks, with get and put as
 * the path for every transfer here. A caller records between start and stop, selects the change's
 * writes by index with collect, and saves places a replay overwrites with hold or holdLog. cutAll
 * writes nothing itself: it hands cut numbers to a callback, and restore or replayCut lays out the
 * disks for such a number. The order of the collected writes is what makes undoing and redoing
 * them correct.
 */
#include "testcmd/CrashCuts.h"

#include "classes/basic/DumpOutput.h"
#include "disk/Disk.h"
#include "log/LogFile.h"
#include "log/LogRecovery.h"
#include "platform/cxi/cxiDiskFaults.h"
#include "platform/cxi/cxiDiskIO.h"
#include "stripe/StripeGroup.h"

namespace {
constexpr size_t KeptFaults = 6;
}

void CrashCuts::start() { cxiDiskRecorderStartAll(); }
int CrashCuts::mark() const { return cxiDiskRecorderWrites(); }
void CrashCuts::stop() { cxiDiskRecorderStop(); }

int CrashCuts::slotOfDev(uint64_t devId) const {
  return sg_->findDisk([devId](const Disk& d) { return d.devId == devId; });
}

// Writes are appended in the recorder's index order, which restore depends on. Calling it for
// several ranges needs the ranges in rising order.
void CrashCuts::collect(int from, int to, const std::function<bool(const CrashWrite&)>& keep) {
  for (int i = from; i < to; i++) {
    uint64_t dev = 0;
    CrashWrite w;
    if (!cxiDiskRecordedWrite(i, &dev, &w.off, &w.bytes)) continue;
    w.slot = slotOfDev(dev);
    // A write whose old bytes were not kept cannot be undone: it is not
    // one the cuts may take back.
    if (w.slot < 0 || !cxiDiskRecordedBefore(i, &w.before) || !keep(w)) continue;
    writes_.push_back(std::move(w));
  }
}

bool CrashCuts::get(int slot, int64_t off, char* data, size_t len) const {
  if (slot < 0 || slot >= SGDescMaxDisks) return false;
  Disk* d = sg_->disk(slot);
  return d != nullptr && cxiDiskXfer(d->fd, d->devId, CxiXfer::Read, data, int64_t(len), off) == int64_t(len);
}

bool CrashCuts::put(int slot, int64_t off, const char* data, size_t len) const {
  if (slot < 0 || slot >= SGDescMaxDisks) return false;
  Disk* d = sg_->disk(slot);
  return d != nullptr &&
         cxiDiskXfer(d->fd, d->devId, CxiXfer::Write, const_cast<char*>(data), int64_t(len), off) == int64_t(len);
}

// The bytes are read at the time of the call, so it must run while the place still has the
// contents every restore should bring back. A failed read adds nothing to the held list.
bool CrashCuts::hold(int slot, int64_t off, size_t len) {
  CrashWrite h{slot, off, std::string(len, '\0'), std::string()};
  if (!get(slot, off, h.bytes.data(), len)) return false;
  held_.push_back(std::move(h));
  return true;
}

CrashPlace CrashCuts::placeOf(const DiskAddr96& da, int64_t sectors) const {
  const int64_t ss = sg_->sgDesc.sectorSize;
  // Widened to 64 bits before multiplying. With 512-byte sectors, sector 100 and a length of 8
  // give first 51200 and end 55296, the end exclusive.
  const int64_t at = int64_t(da.getSector()) * ss;
  return CrashPlace{SGDescriptor::diskIndexOf(da), at, at + sectors * ss};
}

bool CrashCuts::holdLog(const LogFile& lf, std::vector<CrashPlace>* places) {
  for (int r = 0; r < lf.nReplicas && r < MAX_REPLICAS; r++) {
    for (int e = 0; e < lf.nExtents; e++)
      places->push_back(placeOf(lf.extentP[e].addr.addrs[r], lf.extentP[e].nSectors));
    // Descriptor copy 0, copy 1 after it; each slot a sector.
    const struct {
      const RepDiskAddr* addr;
      int sectors;
    } header[] = {{&lf.lfd0Addr, 2}, {&lf.partial0Addr, 1}, {&lf.partial1Addr, 1}};
    for (const auto& x : header) {
      // A descriptor address may have fewer replicas than the log's extents.
      if (r >= x.addr->nReplicas) continue;
      const CrashPlace p = placeOf(x.addr->addrs[r], x.sectors);
      places->push_back(p);
      if (!hold(p.slot, p.first, size_t(p.end - p.first))) return false;
    }
  }
  return true;
}

bool CrashCuts::restore(int k, bool torn) const {
  bool ok = true;
  // Held places go first, so a change write that overlaps one has the last word. put stands before
  // "&& ok" so that one failure does not skip the remaining writes.
  for (const CrashWrite& h : held_) ok = put(h.slot, h.off, h.bytes.data(), h.bytes.size()) && ok;
  // Newest first: if two writes took one sector from A to B to C, undoing them backwards gives B,
  // then A. Forwards it would end at B.
  for (auto w = writes_.rbegin(); w != writes_.rend(); ++w)
    ok = put(w->slot, w->off, w->before.data(), w->before.size()) && ok;
  for (int i = 0; i < k; i++) {
    const CrashWrite& w = writes_[size_t(i)];
    ok = put(w.slot, w.off, w.bytes.data(), w.bytes.size()) && ok;
  }
  if (torn) {
    // Torn needs k below count(), which cutAll checks before asking for it.
    const CrashWrite& w = writes_[size_t(k)];
    const size_t ss = size_t(sg_->sgDesc.sectorSize);
    // Whole sectors, rounded down: 7 sectors of 512 bytes give 3584 / 512 / 2 * 512 = 1536 bytes,
    // 3 sectors.
    ok = put(w.slot, w.off, w.bytes.data(), w.bytes.size() / ss / 2 * ss) && ok;
  }
  return ok;
}

bool CrashCuts::replayCut(int k, bool torn, int g, const RepDiskAddr& logAddr) {
  // The replay itself changes the disks, so each cut starts from a fresh restore.
  if (!restore(k, torn)) {
    fault(k, torn, "restore");
    return false;
  }
  if (Errno rc = recoverLog(sg_, g, logAddr)) {
    fault(k, torn, "replay: err " + std::to_string(rc));
    return false;
  }
  return true;
}

void CrashCuts::cutAll(const std::function<bool(const CrashWrite&)>& tear,
                       const std::function<void(int k, bool torn)>& cut) {
  const int n = count();
  for (int k = 0; k <= n; k++) {
    cut(k, false);
    const CrashWrite* w = k < n ? &writes_[size_t(k)] : nullptr;
    // Half of a one-sector write rounds down to nothing, so its torn cut would equal the untorn
    // one.
    if (w != nullptr && int(w->bytes.size()) / sg_->sgDesc.sectorSize > 1 && tear(*w)) {
      cut(k, true);
      torn_++;
    }
  }
}

void CrashCuts::fault(int k, bool torn, const std::string& what) {
  nFaults_++;
  if (faultLines_.size() < KeptFaults)
    faultLines_.push_back("cut " + std::to_string(k) + (torn ? " torn" : "") + ": " + what);
}

void CrashCuts::printFaults() const {
  for (const std::string& s : faultLines_) dprintf("  %s\n", s.c_str());
}
