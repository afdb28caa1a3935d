#pragma once
// The NSD descriptor and the volume-manager marker sector of an NSD device,
// the discovery of local devices, and the hints file that remembers the last
// device of each NSD id.
//
// NSD descriptor: 512 bytes at byte offset 1024 (sector 2), big-endian:
//   0   u32      magic 0xD2938578
//   4   u32      format version, 1
//   8   u32      length, 512
//   12  u32      checksum, CalcChecksum over the 512 bytes without this word
//   16  u8[8]    NSD id
//   24  u32      first sector of the Paxos area (4090)
//   28  u32      number of Paxos sectors (8)
//   32  u8[32]   zero
//   64  char[448] "NSD descriptor for %s created by ORVO %s" (device, ctime
//                 text with its newline), NUL-terminated and zero-filled
// Only the magic is checked: a sector without it holds no NSD.
//
// Marker sector: 512 bytes at byte offset 3584 (sector 7): "_LVM" in bytes
// 0-3, 0x7D 0x01 in bytes 6-7, 10-11, 14-15, 18-19 and 60-61, all else 0;
// cleared, 512 zero bytes.
//
// Hints file "nsdmap" in the generated-state folder: one line per device,
// "%s %s %s\n": 16-digit NSD id, device path, device type.

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "classes/basic/Errno.h"
#include "nsd/NsdId.h"

constexpr int64_t NSD_DESC_OFFSET = 1024;
constexpr int NSD_DESC_LEN = 512;
constexpr uint32_t NSD_DESC_MAGIC = 0xD2938578u;
constexpr int64_t NSD_VMID_OFFSET = 3584;
constexpr uint32_t NSD_PAXOS_FIRST = 4090;
constexpr uint32_t NSD_PAXOS_COUNT = 8;

namespace nsddesc {
constexpr int Magic = 0, Version = 4, Length = 8, Checksum = 12, Id = 16, PaxosFirst = 24,
              PaxosCount = 28, Zero = 32, Text = 64, TextLen = 448;
static_assert(Text + TextLen == NSD_DESC_LEN);
static_assert(PaxosCount + 4 == Zero && Zero + 32 == Text);
}  // namespace nsddesc

// Step codes beside the Errno of the raw-device routines.
enum NsdStep : int {
  NSD_STEP_OK = 0,
  NSD_STEP_DESC_OPEN = 2101,
  NSD_STEP_DESC_SEEK = 2102,
  NSD_STEP_DESC_WRITE = 2103,
  NSD_STEP_DESC_FSYNC = 2104,
  NSD_STEP_DESC_SEEK_BACK = 2105,
  NSD_STEP_DESC_READ_BACK = 2106,
  NSD_STEP_DESC_DIFFERS = 2107,
  NSD_STEP_DESC_CLOSE = 2108,
  NSD_STEP_READ_OPEN = 2201,
  NSD_STEP_READ_SEEK = 2202,
  NSD_STEP_READ = 2203,
  NSD_STEP_READ_SHORT = 2204,
  NSD_STEP_READ_CLOSE = 2205,
  NSD_STEP_VMID_OPEN = 2401,  // the marker's steps are these plus 300
  NSD_STEP_NOT_FOUND = 2004,
  NSD_STEP_DISCOVERY = 2301,
};
constexpr int NSD_STEP_VMID_DELTA = NSD_STEP_VMID_OPEN - NSD_STEP_DESC_OPEN;

// The descriptor a preparation writes: id, the Paxos area, the text.
void buildNsdDesc(NsdId id, const char* device, time_t when, uint8_t out[NSD_DESC_LEN]);

// Local disk states.
enum LocalDiskState : int32_t {
  LDS_UNKNOWN = 0,
  LDS_HINT = 1,
  LDS_READING = 2,
  LDS_ERROR = 3,
  LDS_NOTNSD = 4,
  LDS_NSD = 5,
};

struct LocalDisk {
  LocalDisk* nextP = nullptr;
  char* devNameP = nullptr;  // "/dev/" put before a name without a leading '/'
  LocalDiskState state = LDS_UNKNOWN;
  NsdId nsdId;
  char type[12] = {};
};

struct HintsFileEntry {
  HintsFileEntry* nextP = nullptr;
  NsdId nsdId;
  char devName[64] = {};
  char type[12] = {};
};

// Discovery: "qedevdiscover" (flag false) or "qecommon getDiskDevices".
Errno getLocalDisks(LocalDisk** listP, bool flag);
// The discovery output, one device a line: name, then type (possibly empty).
Errno parseLocalDisks(FILE* in, LocalDisk** listP);
// null without memory; type null gives "generic".
LocalDisk* newLocalDisk(const char* name, const char* type);
void deleteLocalDisks(LocalDisk* list);

// id null: every valid line, in reverse file order; else the first line
// with that id and type.
Errno getHints(const NsdId* id, HintsFileEntry** listP, const char* type);
Errno updateHints(HintsFileEntry* newEntries);
void deleteHints(HintsFileEntry* list);
HintsFileEntry* newHint(NsdId id, const char* dev, const char* type);

// *idP zero for a device without the magic (no error). *sizeP the device's
// size in 512-byte sectors.
Errno getPvidOnDev(const char* dev, NsdId* idP, int64_t* sizeP, int* stepP);
Errno setDescOnDev(const char* dev, const uint8_t desc[NSD_DESC_LEN], int64_t* sizeP, int* stepP);
Errno setVMIDOnDev(const char* dev, bool clear, int* stepP);
// The local device of type that holds id; 19 and step 2004 when none.
Errno findDiskForPvid(char* devOut, int devRoom, NsdId id, int64_t* sizeP, const char* type,
                      int* stepP);
// "%s %s %s\n" (id, device, type) on out for every device with an NSD id.
Errno listAllNsds(FILE* out, int* stepP, bool flag);
// The size in 512-byte sectors of the device (block device or file).
int getDiskSize(int fd, int64_t* sizeP);
