// A command's disk descriptors parsed one by one into the list the command
// works on; each refusal is explained to the command's program.

#include "stripe/ParsedDiskDesc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cmdconn/CmdLineErr.h"
#include "cfgmgr/cmdconn/CmdPrint.h"
#include "cfgmgr/cmdconn/CmdValidate.h"
#include "classes/basic/LogAssert.h"
#include "classes/basic/StrParse.h"
#include "nsd/NsdDiskConfig.h"
#include "stripe/StripeGroup.h"

namespace {

// Items a descriptor is split into: one more than the longest form, so
// that a descriptor with too many fields is seen.
constexpr int MaxItems = 7;
constexpr int ZvMostItems = 6;
constexpr int QeMostItems = 5;
constexpr int MinSectorSize = 512;
constexpr int MaxSectorSize = 8192;
constexpr int SectorSizeUnit = 512;
constexpr long long MinFailureGroup = -1;
constexpr long long MaxFailureGroup = 2147483647;

// A whole decimal number in text.
bool wholeNumber(const char* text, long long* out) {
  // strtoll would turn an empty text into 0 with end at the terminator, which the test below could
  // not tell from a number.
  if (*text == '\0') return false;
  // strtoll leaves errno alone on success, so an old error has to be cleared for the overflow test
  // to mean anything.
  errno = 0;
  char* end = nullptr;
  const long long v = strtoll(text, &end, 10);
  // Refuses trailing characters, as in 12x, and values too large for long long. The latter
  // therefore count as no number (22), not as out of range (34).
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

// The slot among fs's disks that name has (disks not in use, and those
// whose references are being removed, do not count); -1 for none. Caller
// holds descMutex.
int slotOfNameM(StripeGroup* fs, const char* name) {
  const StripeGroupDesc& d = fs->sgDesc;
  for (int i = 0; i < d.nDiskDataItems; i++) {
    const SGDiskData* r = d.diskDataPP[i];
    if (r == nullptr || r->status == DiskNotInUse || r->status == DiskReferencesBeingRemoved ||
        r->devNameHintP == nullptr)
      continue;
    // Only the record's name has its prefix taken off here; the caller passes a name already
    // stripped, as parse does for diskName.
    if (strcmp(bypassDevPrefix(r->devNameHintP), name) == 0) return i;
  }
  return -1;
}

// A number field of a disk: message invalidMsg for a text that is no
// number (22), rangeMsg for one outside min..max (34).
Errno numberField(int fd, const char* text, const char* disk, const char* what, int rangeMsg,
                  int invalidMsg, long long min, long long max, int32_t* out) {
  long long v = 0;
  if (!wholeNumber(text, &v)) {
    eprintf(fd, DiskDescMsgSet, invalidMsg,
            "Value '%s' for the '%s' option for disk '%s' is invalid.\n", text, what, disk);
    return E_INVAL;
  }
  // Compared at full width before the value is narrowed: 4294967808 would become 512 as an int32_t
  // and pass for a sector size. The callers' bounds all fit 32 bits.
  if (v < min || v > max) {
    eprintf(fd, DiskDescMsgSet, rangeMsg,
            "Value '%s' for the '%s' option for disk '%s' is out of range.  Valid values are %d "
            "through %d.\n",
            text, what, disk, int(min), int(max));
    return E_RANGE;
  }
  *out = int32_t(v);
  return E_OK;
}

Errno sectorSizeField(int fd, const char* text, const char* disk, int32_t* out) {
  int32_t v = 0;
  if (Errno rc = numberField(fd, text, disk, "sector size", 6, 7, MinSectorSize, MaxSectorSize, &v))
    return rc;
  // The range alone lets 1000 through; 1000 % 512 is 488, so it is refused here. The output is
  // written only after both tests pass.
  if (v % SectorSizeUnit != 0) {
    eprintf(fd, DiskDescMsgSet, 3,
            "Value '%s' for the '%s' option for disk '%s' is not a multiple of %d.\n", text,
            "sector size", disk, SectorSizeUnit);
    return E_INVAL;
  }
  *out = v;
  return E_OK;
}

Errno failureGroupField(int fd, const char* text, const char* disk, int32_t* out) {
  return numberField(fd, text, disk, "failure group", 8, 9, MinFailureGroup, MaxFailureGroup, out);
}

// A field counts as given only if it is present and not empty, so a field left out in the middle
// or at the end keeps the value the entry had before.
bool given(char* const* items, int n, int i) { return i < n && items[i][0] != '\0'; }

}  // namespace

// The outcome of parsing comes back in *err, since a constructor returns nothing. After an error
// the entry may be partly filled, and it still has to be destroyed to free its copy.
ParsedDiskDescEntry::ParsedDiskDescEntry(int fd, int entryIndex, StripeGroup* fs,
                                         const char* desc, unsigned mustBeNew, unsigned mustExist,
                                         Errno* err, int diskDescFormat)
    : descriptor(desc) {
  *err = parse(fd, entryIndex, fs, mustBeNew, mustExist, diskDescFormat);
}

ParsedDiskDescEntry::~ParsedDiskDescEntry() { delete[] copy; }

Errno ParsedDiskDescEntry::parse(int fd, int entryIndex, StripeGroup* fs, unsigned mustBeNew,
                                 unsigned mustExist, int format) {
  LOGASSERT(format == ZvDiskDescriptor || format == QeDiskDescriptor);
  const char* d = descriptor != nullptr ? descriptor : "";
  // The caller's text is const, while parseList takes writable characters. The destructor frees
  // this copy, so it lasts as long as the entry does.
  copy = new (std::nothrow) char[strlen(d) + 1];
  if (copy == nullptr) {
    printErrnoMsg(fd, E_NOMEM, fs);
    return E_NOMEM;
  }
  strcpy(copy, d);
  if (copy[0] == '\0' || copy[0] == ':') {
    eprintf(fd, DiskDescMsgSet, 1, "Disk name missing from disk descriptor list entry %d.\n",
            entryIndex + 1);
    return E_INVAL;
  }
  char* items[MaxItems] = {};
  const int n = parseList(copy, ':', MaxItems, items);
  // A zv descriptor is refused from seven items on, a qe descriptor from six.
  if ((format == ZvDiskDescriptor && n > ZvMostItems) ||
      (format == QeDiskDescriptor && n >= ZvMostItems)) {
    eprintf(fd, DiskDescMsgSet, 2, "Too many items in disk descriptor list entry %d.\n",
            entryIndex + 1);
    return E_INVAL;
  }
  diskName = bypassDevPrefix(items[0]);
  // An existing disk's values are loaded before the fields are read, so that the fields given in
  // the descriptor replace them and the others keep the disk's own. In the reverse order the
  // record would overwrite what the command asked for.
  if (mustExist && fs != nullptr)
    if (Errno rc = takeExisting(fd, fs)) return rc;
  if (Errno rc = format == ZvDiskDescriptor ? zvFields(fd, items, n) : qeFields(fd, items, n))
    return rc;
  if (mustBeNew && fs != nullptr) {
    int slot = -1;
    {
      // The mutex covers just the lookup, which slotOfNameM requires; the message is printed after
      // it is released.
      ThMutexHolder h(&fs->descMutex);
      slot = slotOfNameM(fs, diskName);
    }
    if (slot >= 0) {
      eprintf(fd, DiskDescMsgSet, 5, "Disk name %s already in file system.\n", diskName);
      return E_INVAL;
    }
  }
  // Reached with no type only if neither the descriptor nor an existing disk's record gave one.
  // Without a file system or its cluster configuration the type becomes disk.
  if (driverType == nullptr) {
    ClusterConfiguration* cc = fs != nullptr ? fs->clusterCfg() : nullptr;
    ownedType = cc != nullptr && nsdLookup(cc, diskName) != nullptr ? "nsd" : "disk";
    // driverType points into ownedType's storage, so any later change to ownedType has to set
    // driverType again.
    driverType = ownedType.c_str();
  }
  return E_OK;
}

// Copies the record's values under descMutex, so that the entry does not depend on the record once
// the mutex is released. The driver type is a string and gets its own copy in ownedType for the
// same reason.
Errno ParsedDiskDescEntry::takeExisting(int fd, StripeGroup* fs) {
  ThMutexHolder h(&fs->descMutex);
  const int slot = slotOfNameM(fs, diskName);
  if (slot < 0) {
    printCLEM(fd, CLEM_BAD_DISK, diskName);
    return E_INVAL;
  }
  const SGDiskData* r = fs->sgDesc.diskDataPP[slot];
  if (r->driverTypeP != nullptr) {
    ownedType = r->driverTypeP;
    driverType = ownedType.c_str();
  }
  sectorSize = r->pSectorSize;
  failureGroup = r->failureGroupId;
  holdsMetadata = r->holdsMetadata;
  holdsData = r->holdsData;
  diskIndex = slot;
  return E_OK;
}

// Fields by position after the name: driver type, sector size, failure group, has metadata, has
// data. Items of a name, an empty text, 4096, 3, 1 and 0 leave driverType alone and set the rest
// to 4096, 3, 1 and 0. The first bad field ends the parse, with the earlier ones already stored.
Errno ParsedDiskDescEntry::zvFields(int fd, char* const* items, int n) {
  if (given(items, n, 1)) driverType = items[1];
  if (given(items, n, 2))
    if (Errno rc = sectorSizeField(fd, items[2], diskName, &sectorSize)) return rc;
  if (given(items, n, 3))
    if (Errno rc = failureGroupField(fd, items[3], diskName, &failureGroup)) return rc;
  if (given(items, n, 4))
    if (Errno rc = numberField(fd, items[4], diskName, "has metadata", 10, 11, 0, 1, &holdsMetadata)) return rc;
  if (given(items, n, 5))
    if (Errno rc = numberField(fd, items[5], diskName, "has data", 12, 13, 0, 1, &holdsData)) return rc;
  return E_OK;
}

// Reads only items 3 and 4, the usage word and the failure group; whatever stands in items 1 and 2
// is passed over without a message.
Errno ParsedDiskDescEntry::qeFields(int fd, char* const* items, int n) {
  if (given(items, n, 3)) {
    // Usage words and the flags they set: metadata, data.
    static const int32_t flags[4][2] = {{1, 1}, {0, 1}, {1, 0}, {0, 0}};
    int which = -1;
    if (Errno rc = validate_and_cvt_str_choice(fd, nullptr, items[3], &which, "dataAndMetadata",
                                               "dataOnly", "metaDataOnly", "descOnly", nullptr))
      return rc;
    // The rows of flags follow the order of the words passed above, so both lists must change
    // together: dataOnly is row 1 and gives metadata 0, data 1.
    holdsMetadata = flags[which][0];
    holdsData = flags[which][1];
  }
  if (given(items, n, 4))
    if (Errno rc = failureGroupField(fd, items[4], diskName, &failureGroup)) return rc;
  return E_OK;
}

ParsedDiskDescEntryList::ParsedDiskDescEntryList(Errno* err) {
  entries = new (std::nothrow) ParsedDiskDescEntry*[MaxParsedDiskDescs];
  *err = entries != nullptr ? E_OK : E_NOMEM;
}

ParsedDiskDescEntryList::~ParsedDiskDescEntryList() {
  // The list owns the entries it accepted and destroys them with itself.
  for (int i = 0; i < count; i++) delete entries[i];
  delete[] entries;
}

// Takes over the entry only when *err is E_OK; after a refusal it is not in the list and remains
// the caller's to delete. Names are compared without their device prefix, so two spellings that
// differ only in that prefix are duplicates.
void ParsedDiskDescEntryList::addtoList(int fd, ParsedDiskDescEntry* entry, Errno* err) {
  for (int i = 0; i < count; i++)
    if (strcmp(entries[i]->diskName, entry->diskName) == 0) {
      eprintf(fd, DiskDescMsgSet, 4, "Disk name %s appears more than once.\n", entry->diskName);
      *err = E_INVAL;
      return;
    }
  // Keeps count within the array allocated by the constructor. A duplicate offered to a full list
  // is reported as a duplicate, as that test comes first.
  if (count >= MaxParsedDiskDescs) {
    eprintf(fd, DiskDescMsgSet, 16, "Too many disks specified for file system. maximum = %d\n",
            MaxParsedDiskDescs);
    *err = E_INVAL;
    return;
  }
  entries[count++] = entry;
  *err = E_OK;
}
