#pragma once
// Faults of the disk layer, for tests: I/O errors on sector ranges, writes
// that are dropped or torn, added latency and held transfers, and a recorder
// of the writes that land, which rebuilds a disk image up to write n, or the
// image a host crash right after write n would leave. The one place they
// act is cxiDiskXfer (cxiDiskIO.h).
//
// A rule names a disk by its device id (a file's inode number, a block
// device's number; 0 for every disk) and a byte range of it; it matches a
// transfer of its operations that overlaps the range.

#include <cstdint>
#include <string>

enum class DiskFault {
  IOError,    // the transfer fails with error, nothing moved
  DropWrite,  // the write reports success, nothing lands
  TornWrite,  // of every sector in the range only the first tornBytes land
  Latency,    // the transfer waits delayMs first
  Hold,       // the transfer waits until cxiDiskFaultRelease
};

enum : int { DiskFaultRead = 1, DiskFaultWrite = 2, DiskFaultAny = 3 };

struct DiskFaultRule {
  DiskFault kind = DiskFault::IOError;
  uint64_t devId = 0;
  int ops = DiskFaultAny;
  int64_t first = 0;        // byte range [first, end)
  int64_t end = INT64_MAX;
  int error = 5;            // IOError
  int count = -1;           // matches left; -1 without limit
  int sectorSize = 512;     // TornWrite
  int tornBytes = 0;        // TornWrite
  int delayMs = 0;          // Latency
};

// The byte range of count sectors from sector.
inline DiskFaultRule diskFaultSectors(DiskFault kind, uint64_t devId, int ops, int64_t sector,
                                      int64_t count, int sectorSize = 512) {
  DiskFaultRule r;
  r.kind = kind;
  r.devId = devId;
  r.ops = ops;
  r.first = sector * sectorSize;
  r.end = (sector + count) * sectorSize;
  r.sectorSize = sectorSize;
  return r;
}

// Returns the rule's id.
int cxiDiskFaultAdd(const DiskFaultRule& rule);
void cxiDiskFaultRemove(int id);
// Every rule gone, held transfers released, the recorder stopped.
void cxiDiskFaultClear();
// Transfers waiting in a Hold rule now, and the release of all of them.
int cxiDiskFaultHeld();
void cxiDiskFaultRelease();
// Times a rule matched.
int cxiDiskFaultHits(int id);

// The recorder: from now on every write that lands on devId is kept, on top
// of the image of the disk as the file at imagePath holds it now.
bool cxiDiskRecorderStart(uint64_t devId, const std::string& imagePath);
int cxiDiskRecorderWrites();
// Every disk's writes, with no starting image; write i's disk, byte offset
// and bytes (false past the last).
void cxiDiskRecorderStartAll();
bool cxiDiskRecordedWrite(int i, uint64_t* devId, int64_t* off, std::string* bytes);
// The bytes write i replaced, as the disk held them just before it landed:
// laid back in reverse order they undo the recorded writes.
bool cxiDiskRecordedBefore(int i, std::string* bytes);
// Writes the starting image with the first n recorded writes applied to
// outPath; false when it cannot.
bool cxiDiskRecorderReplay(int n, const std::string& outPath);
// The same as a host that crashed right after write n completed would find
// it: of the first n writes only the durable ones (written through to stable
// storage) are there; the others may still have been in a volatile cache.
bool cxiDiskRecorderCrashImage(int n, const std::string& outPath);
void cxiDiskRecorderStop();

// ---- cxiDiskXfer's side.
// What the rules make of one transfer; latency and holds are waited out
// before it returns.
struct DiskXferPlan {
  int error = 0;        // fail with this errno
  bool drop = false;    // a write that does not land
  int tornBytes = -1;   // >= 0: sectors in [tornFirst, tornEnd) keep their tail
  int sectorSize = 512;
  int64_t tornFirst = 0;
  int64_t tornEnd = 0;
};
// True while any rule or the recorder is active (one relaxed load).
bool cxiDiskFaultsActive();
// True while the recorder keeps the writes of devId: their old bytes are
// read first.
bool cxiDiskRecording(uint64_t devId);
void cxiDiskFaultPlan(uint64_t devId, bool write, int64_t off, int64_t len, DiskXferPlan* plan);
// A write that landed: len bytes of data at off, durable when written
// through; before, when not null, the len bytes it replaced.
void cxiDiskRecordWrite(uint64_t devId, int64_t off, const char* data, int64_t len, bool durable,
                        const char* before = nullptr);
