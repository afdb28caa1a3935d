/*
 * Manages the memory of a file-system descriptor and turns its status codes into printable names.
 * A descriptor starts as all zero bytes, and zero means empty throughout: null pointers own
 * nothing and zero counts stop the loops. The release path relies on this, and zeroes the object
 * again when it is done. Snapshot tables and names go through paired allocate and free helpers on
 * the shared pool, which the table resize and the release share.
 */
#include "stripe/StripeGroupDesc.h"

#include <algorithm>
#include <cstring>

#include "classes/basic/Bitmap.h"
#include "pagemgr/StoragePool.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/linux/kxCalls.h"

namespace {

// Bounds are tested before the table is read, and a null entry counts as unknown, so gaps in the
// numbering, such as disk status 0, give the fallback too.
const char* nameFrom(const char* const* table, int n, int v, const char* other) {
  return v >= 0 && v < n && table[v] != nullptr ? table[v] : other;
}

const char* const DiskStatusNames[] = {
    nullptr,     "NotInUse",      "InUse",          "Suspended",
    "BeingFormatted", "BeingAdded", "BeingEmptied", "BeingDeleted",
    "BeingDeleted-p", "ReferencesBeingRemoved", "BeingReplaced", "Replacement"};
const char* const AvailabilityNames[] = {nullptr, "OK", "Unavailable", "Recovering"};
const char* const SnapStatusNames[] = {"NotInUse",     "BeingAdded",   "Valid",
                                       "BeingEmptied", "BeingDeleted", "Restoring"};
const char* const StripeMethodNames[] = {"Restricted",         "BalancedRandom",
                                         "Random",             "RoundRobin",
                                         "BalancedRoundRobin", "BalancedRandomCapacity"};
const char* const ImapTypeNames[] = {"scatter", "cluster"};

template <size_t N>
constexpr int count(const char* const (&)[N]) {
  return int(N);
}

}  // namespace

const char* DiskConfigStatusName(int s) {
  // The value is -1, which the table lookup would turn into the fallback text.
  if (s == DiskUnchanged) return "Unchanged";
  return nameFrom(DiskStatusNames, count(DiskStatusNames), s, "??");
}

const char* DiskAvailabilityName(int a) {
  if (a == AvailUnchanged) return "Unchanged";
  return nameFrom(AvailabilityNames, count(AvailabilityNames), a, "??");
}

const char* SGSnapStatusName(int s) {
  if (s == SnapInvalid) return "Invalid";
  return nameFrom(SnapStatusNames, count(SnapStatusNames), s, "???");
}

const char* StripeMethodName(int m) {
  return nameFrom(StripeMethodNames, count(StripeMethodNames), m, "??");
}

const char* ImapTypeName(int t) { return nameFrom(ImapTypeNames, count(ImapTypeNames), t, "???"); }

int (*StripeGroupDesc::clockP)(HiResTime* now) = kxGetTimeOfDay;

StripeGroupDesc::StripeGroupDesc() { clearFields(); }

StripeGroupDesc::~StripeGroupDesc() { recycle(); }

void StripeGroupDesc::clearFields() { memset(static_cast<void*>(this), 0, sizeof *this); }

Errno StripeGroupDesc::recycle() {
  delete[] nameP;
  // Visits every slot rather than the first nDiskDataItems. The strings go first because their
  // pointers live in the record.
  for (SGDiskData*& d : diskDataPP) {
    if (d == nullptr) continue;
    delete[] d->devNameHintP;
    delete[] d->driverTypeP;
    sharedFree(d, muGeneral);
  }
  delete[] logDataP;
  if (snapDataP != nullptr) {
    // Freeing the table does not free the names it points to, so they are released slot by slot
    // beforehand, unused slots included.
    for (int i = 0; i < maxSGSnapItems; i++) freeSnapName(snapDataP[i].snapDirNameP);
    freeSnapData(snapDataP);
  }
  freeSnapName(snapDirLatestP);
  freeSnapName(snaplinkNameP);
  for (Bitmap* b : failureGroupBitmapP) delete b;
  delete dataDisksBitmapP;
  delete metadataDisksBitmapP;
  // Makes a repeated call harmless: the destructor after an explicit recycle finds only null
  // pointers.
  clearFields();
  return E_OK;
}

void StripeGroupDesc::swapContents(StripeGroupDesc& other) {
  // Every field is a value or an owning pointer (clearFields zeroes them
  // all alike), so the bytes move as a whole.
  auto* a = reinterpret_cast<unsigned char*>(this);
  auto* b = reinterpret_cast<unsigned char*>(&other);
  unsigned char tmp[256];
  // Swaps through a small stack buffer, the last piece being shorter: 600 bytes would move as 256,
  // 256 and 88.
  for (size_t at = 0; at < sizeof(StripeGroupDesc); at += sizeof tmp) {
    const size_t n = std::min(sizeof tmp, sizeof(StripeGroupDesc) - at);
    memcpy(tmp, a + at, n);
    memcpy(a + at, b + at, n);
    memcpy(b + at, tmp, n);
  }
}

uint32_t StripeGroupDesc::getSysFlags() {
  return ArchIA32 << SysArchShift | OsLinux << SysOsShift | SysLittleEndian;
}

SGSnapData* StripeGroupDesc::allocSnapData(int n) {
  if (n <= 0 || n > SGDescMaxSnapItems) return nullptr;
  return static_cast<SGSnapData*>(
      sharedAlloc(n * int(sizeof(SGSnapData)), mdLong, muGeneral));
}

void StripeGroupDesc::freeSnapData(SGSnapData* p) {
  if (p != nullptr) sharedFree(p, muGeneral);
}

char* StripeGroupDesc::allocSnapName(const char* name, int length) {
  // A given name overrides length and counts its terminator, so "abc" takes 4 bytes.
  const int n = name != nullptr ? int(strlen(name)) + 1 : length;
  if (n <= 0) return nullptr;
  char* p = static_cast<char*>(sharedAlloc(n, mdLong, muGeneral));
  if (p != nullptr && name != nullptr) memcpy(p, name, n);
  return p;
}

void StripeGroupDesc::freeSnapName(char* p) {
  if (p != nullptr) sharedFree(p, muGeneral);
}

Errno StripeGroupDesc::setMaxSnapItems(int n) {
  if (n == maxSGSnapItems) return E_OK;
  if (n < nSGSnapItems) return E_NFILE;
  SGSnapData* t = allocSnapData(n);
  // Also reached when n exceeds SGDescMaxSnapItems; the old table is still untouched here.
  if (t == nullptr) return E_NOMEM;
  // The pool memory arrives uncleared, and recycle frees the name pointer of every slot, so unused
  // ones must be null.
  memset(static_cast<void*>(t), 0, sizeof(SGSnapData) * size_t(n));
  // Records in use move with their names; the old slots beyond them hold none.
  for (int i = 0; i < nSGSnapItems; i++) t[i] = snapDataP[i];
  if (snapDataP != nullptr)
    for (int i = nSGSnapItems; i < maxSGSnapItems; i++) freeSnapName(snapDataP[i].snapDirNameP);
  freeSnapData(snapDataP);
  snapDataP = t;
  snapDataVersion++;
  maxSGSnapItems = n;
  return E_OK;
}

int PrimaryDescAllocBytesFor(int maxBlockSize) {
  // Doubles from 4096, so 5000 gives 8192 and zero or less gives 4096. Growth stops at 1 << 30,
  // since another doubling would overflow int; larger requests get that cap.
  int bytes = 4096;
  while (bytes < maxBlockSize && bytes < (1 << 30)) bytes <<= 1;
  return bytes;
}

int PrimaryDescAllocBytes() { return PrimaryDescAllocBytesFor(cfgHeaderWord(CfgHdrMaxBlockSize)); }
