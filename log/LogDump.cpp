// The diagnostics of the recovery log: the display of each log object with
// its statistics, their reset, and the dump of a log file read through its
// inode's block addresses. The display and the reset read and write the
// counters without the log's mutex.

#include <cstdio>
#include <cstring>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/LogAssert.h"
#include "classes/basic/MemoryDump.h"
#include "classes/basic/NodeAddr.h"
#include "disk/Buffer.h"
#include "log/LogFile.h"
#include "log/LogWrapHelper.h"
#include "stripe/StripeGroup.h"

namespace {

// The names stand in the order of LFState, 0 to 4, so a new state needs a name at the same
// position. A value outside the array prints as unknown instead of reading past its end.
const char* stateName(int s) {
  static const char* const names[] = {"unknown", "in transition", "creating", "open for append",
                                      "recovering"};
  return s >= 0 && s < int(sizeof names / sizeof names[0]) ? names[s] : "unknown";
}

unsigned long addrOf(const void* p) { return reinterpret_cast<unsigned long>(p); }

}  // namespace

// The home cluster's index in the top byte, the low 16 bits of the field
// sign-extended.
NodeAddr LogFile::lastUserAddr(StripeGroup* sg, int32_t user) {
  // The cast to int16_t extends the sign, and the mask then keeps 24 bits of it. In cluster 1,
  // user 5 gives 0x01000005 and user 0xFFFF gives 0x01FFFFFF. Without a file system the cluster
  // byte is 0.
  const int32_t low = int16_t(uint16_t(user));
  const uint32_t cluster = sg != nullptr ? uint32_t(sg->homeCluster()) : 0;
  return NodeAddr(cluster << 24 | (uint32_t(low) & 0xFFFFFF));
}

// Since no mutex is held, values on different lines can come from different moments while appends
// or a wrap are running.
void LogFile::display() {
  char nodeText[NODEADDR_STRLEN];
  dprintf("\nDump of LogFile at 0x%lX stripe group %s state '%s':\n", addrOf(this),
          sgP != nullptr ? sgP->nameP : "", stateName(state));
  dprintf("  inodeAddr: ");
  PrintRepDiskAddr(inodeAddr, "\n");
  dprintf("  lfd0Addr: ");
  PrintRepDiskAddr(lfd0Addr, "\n");
  dprintf("   appendOrReserveInProgress %d nReservesInProgress %d nAppendsInProgress %d\n",
          appendOrReserveInProgress, nReservesInProgress, nAppendsInProgress);
  dprintf("  nExtents %d\n", nExtents);
  dprintf("  buffers:\n");
  // Every slot is printed, used or not; the buffer pointer is shown as an address and not
  // followed, so a null one does no harm.
  for (int i = 0; i < MAX_LOG_BUFFERS; i++) {
    const LogBufDesc& b = bdesc[i];
    dprintf("    [%d]: state '%s' bufP 0x%lX lowLsn 0x%llX lowDataLsn 0x%llX\n", i,
            logBufStateName(b.bufState), addrOf(b.bufP), static_cast<unsigned long long>(b.lowLsn),
            static_cast<unsigned long long>(b.lowDataLsn));
    dprintf("         extentNum %d extentOffset %d nSectors %d partialSec %d\n", b.extentNum,
            b.extentOffset, b.nSectors, b.partialSec);
  }
  dprintf("  curBufferIndex %d curSector %d curOffset %d sectorsPerBuffer %d\n", curBufferIndex,
          curSector, curOffset, sectorsPerBuffer);
  dprintf("  whichPartial %d whichDesc %d nReplicas %d logGroupInconsistent %d\n", whichPartial,
          whichDesc, nReplicas, logGroupInconsistent);
  dprintf("  writebehindActive %d firstWritebehindBufferIndex %d\n", writebehindActive,
          firstWritebehindBufferIndex);
  // The waiting flags here and below are derived from the wait counts of the conditions, so they
  // show 1 however many threads wait.
  dprintf("  setTailInProgress %d writebehindLogIOInProgress %d waitingForLogIODone %d\n",
          setTailInProgress, writebehindLogIOInProgress, physIOCond.waitCount > 0 ? 1 : 0);
  dprintf("  lastRecLsn 0x%llX afterLastRecLsn 0x%llX lastSectorRecLsn 0x%llX\n",
          static_cast<unsigned long long>(lastRecLsn),
          static_cast<unsigned long long>(afterLastRecLsn),
          static_cast<unsigned long long>(lastSectorRecLsn));
  dprintf("  lastDoneLsn 0x%llX highestForceLsn 0x%llX\n",
          static_cast<unsigned long long>(lastDoneLsn),
          static_cast<unsigned long long>(highestForceLsn));
  dprintf("  nBytesFree %d nBytesReserved %d wrapDelta %d\n", nBytesFree, nBytesReserved,
          int(wrapDelta));
  dprintf("  logWrapActive %d logWrapNewTailLsn 0x%llX\n", logWrapActive,
          static_cast<unsigned long long>(logWrapNewTailLsn));
  dprintf("  waitingForBuffer %d\n", bufStateCond.waitCount > 0 ? 1 : 0);
  dprintf("  migrateInProgress %d waitingForMigrate %d\n", migrateInProgress,
          migrateCond.waitCount > 0 ? 1 : 0);
  dprintf("  wrapbufP 0x%lX migBufferP 0x%lX lfdBufferP 0x%lX\n", addrOf(wrapbufP),
          addrOf(migBufferP), addrOf(lfdBufferP));
  dprintf("  loggedUpdatesHeadP 0x%lX loggedUpdatesTailP 0x%lX nLoggedUpdates %d\n",
          addrOf(loggedUpdatesHeadP), addrOf(loggedUpdatesTailP), nLoggedUpdates);
  dprintf("  descriptor: status '%s' nLogDataSectorsInUse %d tailSectorOffset %d\n",
          logDescStatusName(desc.getStatus()), desc.getInUse(), desc.getTailOffset());
  dprintf("    tailLsn 0x%016llX lastLogGroupNum %d lastLogUser %s\n",
          static_cast<unsigned long long>(desc.getTailLsn()), desc.getGroup(),
          LogFile::lastUserAddr(sgP, desc.getUser()).tostring(nodeText));

  // The byte count is the distance between two LSNs and is taken only for a log open for append;
  // in other states it is 0. The average is cut to a whole number, and is 0 when no record was
  // spooled.
  const int64_t spooled = state == lfOpenForAppend ? afterLastRecLsn - spoolStartLsn : 0;
  const int64_t perRecord = nRecordsSpooled > 0 ? spooled / nRecordsSpooled : 0;
  int64_t shown = spooled;
  const char* unit = "";
  // Counts of 100 MiB and more are rounded to the nearest M, those from 100 KiB to the nearest k,
  // and smaller ones stay exact: 102399 prints as it is, 204800 as 200k and 104857600 as 100M. The
  // larger units also keep the value small enough for the cast to int in ordinary use.
  if (spooled > 104857599) {
    shown = (spooled + 524288) / 1048576;
    unit = "M";
  } else if (spooled > 102399) {
    shown = (spooled + 512) / 1024;
    unit = "k";
  }
  dprintf("  nRecordsSpooled %d nBytesSpooled %d%s (%d bytes per record)\n", nRecordsSpooled,
          int(shown), unit, int(perRecord));
  if (histP != nullptr) {
    dprintf("  Histogram of I/O sizes:\n");
    // Entry 0 is skipped, and sizes that did not occur are left out.
    for (int i = 1; i < histSize; i++)
      if (histP[i] != 0) dprintf("    %3d: %d\n", i, histP[i]);
  }
  dprintf("  nAppendRightWaits %d nAppendWrapWaits %d nAppendActiveWaits %d\n", nAppendRightWaits,
          nAppendWrapWaits, nAppendActiveWaits);
  dprintf("  nAppendIOWaits %d nForceCalls %d nForceWaitIO %d nForceStartIO %d\n", nAppendIOWaits,
          nForceCalls, nForceWaitIO, nForceStartIO);
  dprintf("  nLogWrap %d (thread) + %d (sync) + %d (sync timeout) nLogWrapNeeded %d "
          "nLogWrapWaiters %d\n",
          nLogWrapThread, nLogWrapSync, nLogWrapSyncTimeout, nLogWrapNeeded, nLogWrapWaiters);
}

void LogFile::displayAll() {
  forEachLog([](LogFile* lf) { lf->display(); });
  LWH.display();
  displayGlobalStats();
}

void LogFile::resetStats() {
  resetBufferStats();
  resetWrapStats();
}

// Covers the same three sources displayAll prints: the logs, the wrap helper and the class-wide
// counters.
void LogFile::resetStatsAll() {
  forEachLog([](LogFile* lf) { lf->resetStats(); });
  LWH.resetStats();
  resetGlobalStats();
}

// ---- The dump of a log file

namespace {

// Carries the output descriptor through the untyped argument that DumpMemory hands back to its
// callback.
struct DumpTarget {
  int fd;
};

// A dump line is a printf format ("%" arrives as "%%").
int toCommand(void* arg, const char* line) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
  dcprintf(static_cast<DumpTarget*>(arg)->fd, line);
#pragma GCC diagnostic pop
  return 0;
}

// The file's sectors, loaded a block at a time.
class LogFileReader {
 public:
  // Borrows the inode image and the buffer, so both must outlive the reader, and the buffer must
  // hold a full block. A sector size of 0 in the descriptor means 512, and a replica count outside
  // 1 to MAX_REPLICAS is read as 1.
  LogFileReader(int fd, StripeGroup* sg, const char* image, Buffer* buf)
      : fd_(fd), sg_(sg), image_(image), buf_(buf) {
    const StripeGroupDesc& d = sg->sgDesc;
    sector_ = d.sectorSize > 0 ? d.sectorSize : 512;
    spb_ = d.dataBytesPerFullBlock / sector_;
    perPtr_ = reinterpret_cast<const InodeHeaderRec*>(image)->maxDataReplicas;
    if (perPtr_ < 1 || perPtr_ > MAX_REPLICAS) perPtr_ = 1;
  }
  // Sector s of the file, or null after printing why it cannot be read.
  const char* sector(int64_t s) {
    // With 128 sectors per block, sector 130 is in block 1 at byte 1024 of the buffer. The buffer
    // is reused, so a returned pointer holds only until a sector of another block is asked for.
    const int64_t b = s / spb_;
    if (b != block_) {
      const StripeGroupDesc& d = sg_->sgDesc;
      // Each block takes perPtr_ entries of the address array. With 10 entries and 2 replicas,
      // block 4 starts at entry 8 and passes, while block 5 would start at 10 and is refused.
      if (b * perPtr_ >= d.inodeDiskAddrs) {
        dcprintf(fd_, "Error: Invalid log data\n");
        return nullptr;
      }
      RepDiskAddr a;
      a.getFromArray(image_ + Inode::getHeaderLen(d.diskAddrSize), int(b), perPtr_,
                     d.diskAddrSize);
      if (a.nReplicas == 0 || a.isBroken()) {
        dcprintf(fd_, "Error: NULL disk address in inode\n");
        return nullptr;
      }
      // Only the first address is read; there is no second try at another replica when it fails.
      const DiskAddr96 da = a.addrs[0];
      if (Errno rc = sg_->readDA(da, spb_, buf_, 0)) {
        dcprintf(fd_, "RC=%d reading block at %d:%lld\n", rc, da.getDiskNum(),
                 static_cast<long long>(da.getSector()));
        return nullptr;
      }
      dcprintf(fd_, "Block %d, disk address %d:%lld\n", int(b), da.getDiskNum(),
               static_cast<long long>(da.getSector()));
      block_ = b;
    }
    return buf_->getDataP() + (s % spb_) * sector_;
  }
  int sectorSize() const { return sector_; }
  int spb() const { return spb_; }

 private:
  int fd_;
  StripeGroup* sg_;
  const char* image_;
  Buffer* buf_;
  int sector_ = 512, spb_ = 1, perPtr_ = 1;
  // Matches no block number, so the first call of sector loads its block.
  int64_t block_ = -1;
};

void hexDump(int fd, const char* p, int len) {
  DumpTarget t{fd};
  DumpMemory(toCommand, &t, p, uint32_t(len), 0, DUMP_BYTES);
}

// The printed number is the position within the block, to be read with the block line that
// LogFileReader prints when it loads one.
void printSectorHeader(int fd, int inBlock, const char* s) {
  const LogSectorHeader* h = logSectorHeaderAt(s);
  dcprintf(fd, "%02d: Lsn 0x%016llX firstRecOffset %d validLen %d\n", inBlock,
           static_cast<unsigned long long>(h->sectorLsn.get()), h->firstRecOffset.get(),
           h->validLen.get());
}

}  // namespace

// Prints the inode copy, both descriptors, the two partial sector buffers and then the data
// sectors in log order. A read error ends the dump early, after the reader has printed the reason.
void LogFile::dump(int fd, StripeGroup* sg, int inodeNum, const char* image, int flags) {
  const StripeGroupDesc& d = sg->sgDesc;
  Buffer* buf = Buffer::newBuffer(d.dataBytesPerFullBlock, BufTemp);
  if (buf == nullptr) {
    dcprintf(fd, "Error: Could not allocate a data buffer\n");
    return;
  }
  dcprintf(fd, "\n==== Dump of log file, inode %d ====\n\n", inodeNum);
  LogFileReader rd(fd, sg, image, buf);
  const int ss = rd.sectorSize(), spb = rd.spb();
  const int hdr = d.inodeSize / ss;
  // The inode must fill whole sectors, because the descriptors are looked for at sectors hdr and
  // hdr + 1.
  LOGASSERT(d.inodeSize % ss == 0);
  char nodeText[NODEADDR_STRLEN];
  const char* s = nullptr;
  LogFileDescriptor use{};
  const auto* h = reinterpret_cast<const InodeHeaderRec*>(image);
  const int64_t nb = h->nFullBlocks.geti();
  const int64_t fileData = nb > 0 ? logReplicaDataSectors(nb, spb, hdr) : 0;
  // Runs once; it is a loop so that a break reaches the delete at the end. An inner loop that
  // fails leaves s null, which is why s is tested again after each of them.
  do {
    for (int i = 0; i < hdr; i++)
      if ((s = rd.sector(i)) == nullptr) break;
    if (s == nullptr) break;
    dcprintf(fd, "Copy of inode:\n");
    // The inode's sectors lie in block 0, which is loaded whole.
    hexDump(fd, rd.sector(0), d.inodeSize);
    dcprintf(fd, "\n");
    for (int c = 0; c < 2; c++) {
      if ((s = rd.sector(hdr + c)) == nullptr) break;
      LogFileDescriptor v;
      // Taken raw, without readLogDescSector, so that a damaged copy is still shown. It is copied
      // out because the chosen descriptor is needed after the buffer holds other blocks.
      memcpy(&v, s, sizeof v);
      char when[32];
      HiResTime(v.updateSec.get(), v.updateNsec.get()).asString(when, sizeof when);
      dcprintf(fd, "Descriptor, copy %d:\n", c);
      dcprintf(fd, "  magic 0x%X formatVersion %d lastUpdateTime %s\n", v.magic.get(),
               v.formatVersion.geti(), when);
      dcprintf(fd, "  status '%s' nLogDataSectorsInUse %d tailSectorOffset %d\n",
               logDescStatusName(v.getStatus()), v.getInUse(), v.getTailOffset());
      dcprintf(fd, "  tailLsn 0x%016llX lastLogGroupNum %d lastLogUser %s\n\n",
               static_cast<unsigned long long>(v.getTailLsn()), v.getGroup(),
               LogFile::lastUserAddr(sg, v.getUser()).tostring(nodeText));
      // Copy 0 is the starting choice, and copy 1 replaces it only when it is later; the data walk
      // below follows the winner.
      if (c == 0 || v.laterThan(use)) use = v;
    }
    if (s == nullptr) break;
    const LogHeaderPlace place = logHeaderPlace(spb, hdr);
    // Turns block and sector pairs into file sectors: block 1, sector 3 with 128 sectors per block
    // is 131.
    const int slotSector[2] = {place.slot0Block * spb + place.slot0Sector,
                               place.slot1Block * spb + place.slot1Sector};
    for (int k = 0; k < 2; k++) {
      if ((s = rd.sector(slotSector[k])) == nullptr) break;
      dcprintf(fd, "Partial sector buffer %d:\n", k);
      printSectorHeader(fd, slotSector[k] % spb, s);
      if (flags == 0) hexDump(fd, s, ss);
      dcprintf(fd, "\n");
    }
    if (s == nullptr) break;
    dcprintf(fd, "Log data:\n");
    // The circular area as the descriptor gives it, bounded by the file.
    int64_t n = use.getInUse();
    // An in-use count outside 1 to fileData is replaced by the whole data area, and a tail offset
    // outside that area by 0, so a bad descriptor still gives a bounded walk.
    if (n <= 0 || n > fileData) n = fileData;
    int64_t index = use.getTailOffset();
    if (index < 0 || index >= n) index = 0;
    int64_t prevLsn = -1;
    // Starts at the tail and wraps, visiting each sector at most once: with n 100 and tail 98 the
    // order is 98, 99, 0, 1 and so on up to 97.
    for (int64_t k = 0; k < n; k++, index = (index + 1) % n) {
      // Data sector index to file sector: extent e is the end of block e.
      int e = 0;
      int64_t rest = index;
      // The data sectors of an extent sit at the end of its block. If extents 0 and 1 held 123 and
      // 126 of 128 sectors, index 125 would leave e 1 and rest 2, and the file sector would be 128
      // + 2 + 2 = 132.
      for (; rest >= logExtentSectors(spb, hdr, e); e++) rest -= logExtentSectors(spb, hdr, e);
      const int64_t fileSector = int64_t(e) * spb + (spb - logExtentSectors(spb, hdr, e)) + rest;
      if ((s = rd.sector(fileSector)) == nullptr) break;
      const LogSectorHeader* sh = logSectorHeaderAt(s);
      const int64_t lsn = sh->sectorLsn.geti();
      // The walk ends at an empty sector or where the LSN falls, which marks the step from new
      // data to old; equal LSNs go on. The last test covers a walk that begins at sector 0, where
      // there is no earlier sector to compare with, only the tail LSN.
      if (sh->validLen.get() == 0 || lsn < prevLsn ||
          (index == 0 && use.getTailOffset() == 0 && lsn < use.getTailLsn()))
        break;
      printSectorHeader(fd, int(fileSector % spb), s);
      if (flags == 0) {
        hexDump(fd, s, ss);
        dcprintf(fd, "\n");
      }
      prevLsn = lsn;
    }
    // Also reached when the walk stopped at old or empty data; only a read error leaves this line
    // out.
    if (s != nullptr) dcprintf(fd, "==== End of log ====\n");
  } while (false);
  delete buf;
}
