// The dump of a disk and its scheduler, the daemon-wide tables of requests
// by thread and by size, and the small accounting operations on the
// counters. The dump reads the counters without the scheduler's mutex
// (values may be momentarily inconsistent) and never waits for it.

#include <cstdio>
#include <cstring>
#include <string>

#include "classes/basic/NameTable.h"
#include "platform/cxi/cxiDiskIO.h"
#include "disk/Disk.h"
#include "disk/DiskSched.h"
#include "classes/basic/DumpOutput.h"
#include "tasking/threads/Thread.h"

namespace {

// The position of a label is the buffer type's number, the same number that is the type index of
// opsByBufferType, IOCountDetail and IOSizeDetail. A new type therefore needs its label at the
// matching place. Two labels swapped would still compile and print counts under the wrong type,
// and a list that is too short would leave null pointers at its end.
constexpr const char* BufferTypeLabel[N_BUFFER_TYPES] = {
    "??",        "free",      "metadata",     "temp",         "disk desc", "sg desc",
    "data",      "ind block", "inode",        "LL data",      "LL ind block", "LL inode",
    "alloc seg", "ialloc seg", "log data",    "log desc",     "log recov buf", "log wrap buf",
    "iscan buf"};
static_assert(everyNameGiven(BufferTypeLabel));

const char* stateName(int32_t s) {
  switch (s) {
    case SchedAllIO: return "all I/O";
    case SchedErrorRecovery: return "error recovery";
    case SchedQuiescing: return "quiescing";
    default: return "??";
  }
}

const char* dtypeName(DiskDriverType t) {
  switch (t) {
    case DT_UNKNOWN: return "unknown";
    case DT_DISK: return "disk";
    case DT_FILE: return "file";
    case DT_NSD: return "nsd";
    default: return "?";
  }
}

const char* opName(uint32_t op) { return op == DiskRead ? "read" : op == DiskWrite ? "write" : "??"; }

double seconds(const HiResTime& t) { return t.seconds + t.nanoseconds / 1e9; }

// A zero character would put a NUL byte into the output through %c, so an unset letter shows as a
// question mark.
char letter(char c) { return c != 0 ? c : '?'; }

// Keeps the lower half of a device id to fit %08lX; ids that differ in the upper half alone print
// alike.
unsigned long low32(uint64_t v) { return static_cast<unsigned long>(v & 0xFFFFFFFFu); }

// Cuts a pointer to its low 32 bits for a short print; on a 64-bit platform the result can't be
// turned back into an address.
unsigned addr32(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// A request's line, appended to *out. Caller holds the scheduler's mutex,
// which keeps the request in its queue or slot.
void requestLine(std::string* out, const char* lead, const MBDoDiskIOParms* r, bool withQueue) {
  const long long sector = static_cast<long long>(r->da.getSector());
  // The direction is seen from memory: a write takes data from the buffer, a read puts it into the
  // buffer.
  const char* dir = r->op == DiskWrite ? "from" : "into";
  // The address is the owner's buffer start moved on by this request's own byteOffset. The sector
  // count printed beside it is the owner's, so requests that share an owner show the same count.
  const unsigned data = addr32(r->ownerP->dataP + r->byteOffset);
  char line[256];
  if (withQueue)
    snprintf(line, sizeof line, "%s%s sector %lld (0x%llX) for %d sectors %s 0x%X queue %d slot %d\n",
             lead, opName(r->op), sector, sector, r->ownerP->nSectors, dir, data, r->queueNum,
             r->slot);
  else
    snprintf(line, sizeof line, "%s%s sector %lld (0x%llX) for %d sectors %s 0x%X\n", lead,
             opName(r->op), sector, sector, r->ownerP->nSectors, dir, data);
  *out += line;
}

// " %d reads" and " %d writes" where there are any, then the line's end.
void countsLine(uint32_t reads, uint32_t writes) {
  // This dprintf takes the format first, unlike the POSIX function of that name, which takes a
  // file descriptor. The caller has already printed the start of the line.
  if (reads > 0) dprintf(" %d reads", static_cast<int>(reads));
  if (writes > 0) dprintf(" %d writes", static_cast<int>(writes));
  dprintf("\n");
}

}  // namespace

void Disk::display() {
  dprintf("\nState of Disk %s (devId %08lX devType %c devSubT %c):\n", nameP, low32(devId),
          letter(devType), letter(devSubT));
  dprintf("  Size is %lld (0x%llX) sectors\n", static_cast<long long>(diskSize),
          static_cast<long long>(diskSize));
  // One buffer serves both the id and the creation text, so the first must be printed before the
  // second overwrites it.
  char text[64];
  uid.asString(text, sizeof text);
  dprintf("  Unique ID is %s\n", text);
  uid.info(text, sizeof text);
  dprintf("  Created on %s\n", text);
  dprintf("  Disk is %s and is %sformatted, devOpenErr %d\n", online ? "online" : "offline",
          notFormatted ? "not " : "", devOpenErr);
  // Multiplying before dividing keeps sectors smaller than 1024 bytes from rounding to nothing: 8
  // sectors of 512 bytes give 4096 / 1024 = 4k.
  dprintf("  SG descriptor area at sector %lld for %d sectors = %dk\n",
          static_cast<long long>(firstSGDescSector), nSGDescSectors,
          nSGDescSectors * sectorSize / 1024);
  dprintf("  totalSectors %lld sectorSize %d\n", static_cast<long long>(totalSectors), sectorSize);
  dprintf("  maxRequestSectors %d trackBoundarySectors %d startPhysicalSector %lld\n",
          maxRequestSectors, trackBoundarySectors, static_cast<long long>(startPhysicalSector));
  dprintf("  firstPaxosSector %lld, nPaxosSectors %d\n", static_cast<long long>(firstPaxosSector),
          nPaxosSectors);
  // LAN attachment is tested first and wins for any driver type; "directly attached" is left for
  // an nsd disk without it, and other types get no suffix.
  const char* attach = lanAttached ? ", LAN attached" : dtype == DT_NSD ? ", directly attached" : "";
  dprintf("  dtype '%s'%s\n", dtypeName(dtype), attach);
  // A disk without a scheduler can still be displayed; its output ends here.
  if (schedP != nullptr) schedP->dump();
}

// Returns text instead of printing it, so that the caller can release the mutex before any output
// is written. The qNext links and the requests behind them may be followed only while the mutex is
// held.
std::string DiskSched::slotsAndQueuesM() const {
  std::string out;
  // Two time buffers are needed because both converted times are arguments of the same snprintf.
  char line[160], a[32], b[32];
  for (int i = 0; i < N_SCHED_SLOTS; i++) {
    const Slot& s = slots[i];
    // A zero start time is taken to mean that the slot was never used, and the slot is left out.
    if (s.lastStartTime.seconds == 0 && s.lastStartTime.nanoseconds == 0) continue;
    // An idle slot has no request, but its last operation, size and times are still printed below.
    if (s.req != nullptr)
      snprintf(line, sizeof line, "    scheduling slot %d %s %d:%lld\n", i,
               s.req->op == DiskWrite ? "writing" : "reading", s.req->da.getDiskNum(),
               static_cast<long long>(s.req->da.getSector()));
    else
      snprintf(line, sizeof line, "    scheduling slot %d not in use\n", i);
    out += line;
    snprintf(line, sizeof line, "      lastOp %s lastSectors %d\n", opName(s.lastOp), s.lastSectors);
    out += line;
    snprintf(line, sizeof line, "      lastStartTime %s lastDuration %s\n",
             s.lastStartTime.asString(a, sizeof a), s.lastDuration.asString(b, sizeof b));
    out += line;
  }
  for (const MBDoDiskIOParms* r = inProgress.head; r != nullptr; r = r->qNext)
    requestLine(&out, "    In progress: ", r, true);
  static const char* const queueName[2] = {"High priority", "Low priority"};
  for (int q = 0; q < 2; q++) {
    if (waitQ[q].getNQueued() == 0) continue;
    out += std::string("    ") + queueName[q] + " queue:\n";
    for (const MBDoDiskIOParms* r = waitQ[q].head; r != nullptr; r = r->qNext)
      requestLine(&out, "      ", r, false);
  }
  return out;
}

// The counters are read as they stand, without the mutex, which the dump
// never waits for; the race checker is told so. The slots and queues hold
// requests and are read only under it.
__attribute__((no_sanitize("thread"))) void DiskSched::dump() {
  dprintf("  Scheduling state:\n");
  dprintf("    devId %08lX state '%s'\n", low32(devId), stateName(state));
  dprintf("    ioParallelism %d scheduling slots in use %d\n", ioParallelism, slotsInUse);
  dprintf("    direct I/Os in progress: %d\n", dioInProgress);
  // The slots and queues hold requests that end and go at any time: they
  // are written out under the mutex, when it is free (the dump never waits
  // for it), and printed after it.
  if (!mutex.tryAcquire()) {
    dprintf("    scheduling slots and queues not shown: the scheduler is busy\n");
  } else {
    std::string text = slotsAndQueuesM();
    mutex.release();
    dprintf("%s", text.c_str());
  }
  dprintf("    read operations completed: %d\n", nReads);
  dprintf("    write operations completed: %d\n", nWrites);
  // These strings are used as formats, so each must keep exactly one %d. Index 0 is reads and 1 is
  // writes, as in fullBlockCount and fullBlockTime.
  static const char* const fullBlock[2] = {"    full-block read operations <= 1 sec: %d\n",
                                           "    full-block write operations <= 1 sec: %d\n"};
  for (int op = 0; op < 2; op++) {
    dprintf(fullBlock[op], fullBlockCount[op]);
    // The total is in nanoseconds, so dividing by count * 1e6 gives milliseconds: 4 operations
    // totalling 20000000 ns average 5.000 ms. The test also avoids a division by zero.
    if (fullBlockCount[op] > 0)
      dprintf("      avg time: %.3f ms\n",
              static_cast<double>(fullBlockTime[op]) / (fullBlockCount[op] * 1e6));
  }
  dprintf("    total high priority bytes transferred: %lld\n",
          static_cast<long long>(bytesTransferred[QueueHighPriority]));
  dprintf("    total low priority bytes transferred: %lld\n",
          static_cast<long long>(bytesTransferred[QueueLowPriority]));
  dprintf("    total error recovery bytes transferred: %lld\n",
          static_cast<long long>(bytesTransferred[QueueErrorRecovery]));

  const HiResTime now = cxiDiskNow();
  // Brought up to date under the mutex when it is free; the dump never
  // waits for it, and otherwise brings a copy up to date itself.
  Utilization u;
  // This attempt is separate from the one for the slots, so either may succeed without the other.
  // The delta of 0 asks for no change in queue length.
  if (mutex.tryAcquire()) {
    updateUtilizationM(now, 0, 0);
    u = util;
    mutex.release();
  } else {
    // The elapsed time is added to the local copy alone; the shared util is not written without
    // the mutex.
    u = util;
    u.advance(now);
  }
  const double w = seconds(now - u.windowStart);
  double busyAvg = 0, utilisation = 0;
  // The window is empty just after a reset, and both figures then stay 0. For a 10 s window with 6
  // s at length 0, 3 s at 1 and 1 s at 2, utilisation is 0.4 and the average length (3 + 2) / 10 =
  // 0.5. The last entry is weighted as 9 even for longer queues, so the average is then too low.
  if (w > 0) {
    utilisation = (w - seconds(u.timeAtLength[0])) / w;
    for (int i = 0; i < N_QLEN_ENTRIES; i++) busyAvg += i * seconds(u.timeAtLength[i]);
    busyAvg /= w;
  }
  dprintf("    Utilization statistics over last %.2f seconds:\n", w);
  dprintf("        utilization %.4f avg queue length %.4f current queue length %d\n", utilisation,
          busyAvg, u.queueLength);
  for (int i = 0; i < N_QLEN_ENTRIES; i++) {
    const double t = seconds(u.timeAtLength[i]);
    if (t > 0 && w > 0)
      dprintf("          Qlen %s%d: %.2f%%\n", i == N_QLEN_ENTRIES - 1 ? ">=" : "", i, t * 100 / w);
  }

  uint32_t reads = 0, writes = 0;
  for (const auto& t : opsByBufferType) {
    reads += t[0];
    writes += t[1];
  }
  // This leaves the whole dump, not just a section; anything added after it would be missing for a
  // disk without counted I/O.
  if (reads + writes == 0) return;
  dprintf("        total reads %d total writes %d\n", static_cast<int>(reads),
          static_cast<int>(writes));
  for (int t = 0; t < N_BUFFER_TYPES; t++) {
    if (opsByBufferType[t][0] > 0)
      dprintf("      %9d read %s\n", static_cast<int>(opsByBufferType[t][0]), BufferTypeLabel[t]);
    if (opsByBufferType[t][1] > 0)
      dprintf("      %9d write %s\n", static_cast<int>(opsByBufferType[t][1]), BufferTypeLabel[t]);
  }
}

// Prints the tables shared by all disks, first by thread name, then by transfer size. No lock is
// taken, so totals and detail lines may differ slightly while I/O runs.
void DiskSched::displayIOCountDetail() {
  dprintf("\nI/O counts by thread name and buffer type:\n");
  dprintf("------------------------------------------\n");
  char nameBuf[ThreadNameBufSize];
  for (int row = 0; row < N_THREAD_ROWS; row++) {
    uint32_t reads = 0, writes = 0;
    for (const auto& t : IOCountDetail[row]) {
      reads += t[0];
      writes += t[1];
    }
    if (reads + writes == 0) continue;
    // The last row gathers the message handlers and is not a thread name, so it must not be
    // converted to one.
    const char* name = row == N_THREAD_ROWS - 1 ? "MsgHandlers"
                                                : ThreadName2String(static_cast<ThreadName>(row), nameBuf);
    dprintf("  %s:", name);
    countsLine(reads, writes);
    for (int t = 0; t < N_BUFFER_TYPES; t++) {
      if (IOCountDetail[row][t][0] > 0)
        dprintf("  %9d read %s\n", static_cast<int>(IOCountDetail[row][t][0]), BufferTypeLabel[t]);
      if (IOCountDetail[row][t][1] > 0)
        dprintf("  %9d write %s\n", static_cast<int>(IOCountDetail[row][t][1]), BufferTypeLabel[t]);
    }
  }
  dprintf("\nI/O sizes by buffer type:\n");
  dprintf("-------------------------\n");
  for (int t = 0; t < N_BUFFER_TYPES; t++) {
    uint32_t reads = 0, writes = 0;
    // Sums of sectors are kept as doubles because a 32-bit count times up to 512 could overflow 32
    // bits.
    double readSectors = 0, writeSectors = 0;
    // Row 0 is left out here and in the detail below. Three reads of 8 sectors and one of 16
    // average 40 / 4 = 10.00. Transfers in the last row are weighted as 512 sectors, however long
    // they were, so larger ones pull the average below its true value.
    for (int size = 1; size < N_SIZE_ROWS; size++) {
      reads += IOSizeDetail[size][t][0];
      writes += IOSizeDetail[size][t][1];
      readSectors += static_cast<double>(size) * IOSizeDetail[size][t][0];
      writeSectors += static_cast<double>(size) * IOSizeDetail[size][t][1];
    }
    if (reads + writes == 0) continue;
    dprintf("  %s:", BufferTypeLabel[t]);
    countsLine(reads, writes);
    if (reads > 0) dprintf("    Average read size %.2f sectors\n", readSectors / reads);
    if (writes > 0) dprintf("    Average write size %.2f sectors\n", writeSectors / writes);
    for (int size = 1; size < N_SIZE_ROWS; size++) {
      const uint32_t r = IOSizeDetail[size][t][0], w = IOSizeDetail[size][t][1];
      if (r + w == 0) continue;
      dprintf("  %5d %ssectors: %6d reads %6d writes\n", size,
              size == N_SIZE_ROWS - 1 ? "or more " : "", static_cast<int>(r), static_cast<int>(w));
    }
  }
}

// Clears the counts of every disk at once and leaves the per-disk counters alone. Threads that
// count at the same moment are not held off.
Errno DiskSched::resetIOCountDetail() {
  memset(IOCountDetail, 0, sizeof IOCountDetail);
  memset(IOSizeDetail, 0, sizeof IOSizeDetail);
  return E_OK;
}

// Takes no mutex itself. The queue length, slots and state are kept, because they describe I/O
// still going on rather than past totals.
void DiskSched::resetStats() {
  nReads = nWrites = 0;
  for (int64_t& b : bytesTransferred) b = 0;
  for (int op = 0; op < 2; op++) {
    fullBlockCount[op] = 0;
    fullBlockTime[op] = 0;
  }
  memset(opsByBufferType, 0, sizeof opsByBufferType);
  // Both stamps come from one clock reading. With an older lastChange, the next update would add
  // time from before the window, and the idle time could exceed the window and make the
  // utilisation negative.
  util.windowStart = util.lastChange = cxiDiskNow();
  for (HiResTime& t : util.timeAtLength) t = HiResTime(0);
}

// Adds to the caller's values instead of setting them, so several disks can be summed; the caller
// must initialise them.
void DiskSched::IOStats(int64_t* bytes, int64_t* reads, int64_t* writes) {
  *bytes += bytesTransferred[0] + bytesTransferred[1] + bytesTransferred[2];
  *reads += nReads;
  *writes += nWrites;
}

// Gives average full-block times in seconds: 4 operations totalling 20000000 ns yield 0.005. A
// result of 0.0 means there was no sample, not a fast disk.
void DiskSched::updateIOTimeEstimatesAndClearStats(double* readTime, double* writeTime) {
  double* out[2] = {readTime, writeTime};
  for (int op = 0; op < 2; op++) {
    *out[op] = fullBlockCount[op] > 0
                   ? static_cast<double>(fullBlockTime[op]) / (fullBlockCount[op] * 1e9)
                   : 0.0;
    // Count and time are cleared together so the next average covers new operations alone. The
    // averages in the dump restart too, while the other counters run on.
    fullBlockCount[op] = 0;
    fullBlockTime[op] = 0;
  }
}

// Needs a scheduler: unlike display, this and the two methods below use schedP without testing it.
Errno Disk::resetStats() {
  schedP->resetStats();
  return E_OK;
}

void Disk::IOStats(int64_t* bytes, int64_t* reads, int64_t* writes) {
  schedP->IOStats(bytes, reads, writes);
}

void Disk::updateIOTimeEstimatesAndClearStats(double* readTime, double* writeTime) {
  schedP->updateIOTimeEstimatesAndClearStats(readTime, writeTime);
}
