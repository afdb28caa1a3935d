// "filecreate sgname op...": files created on an open file system in new
// inodes of its own inode allocation map, as the namespace code creates
// them: the inode allocated (logged in log group 0, replayed first and
// installed as the file system's log when it has none), the file's inode
// locked xw and read as deleted, prepared, finished, written and its
// allocation finished; a failure on the way cancels the creation and gives
// the inode back to the map.
//
//   new KIND      "new: err 0 inode I gen G map E" (E the map's entry),
//                 then the inode dropped from the cache and read back from
//                 disk with that generation: "read I: err 0 status S gen G
//                 mode M nlink N level L size B". KIND: file, dir, dev (a
//                 character device 3,5)
//   cancel KIND   an inode allocated and its file prepared, then cancelled
//                 and the inode given back: "cancel: err 0 inode I map E"
//                 (E the map's entry after it)
//   destroy I     the live file of inode I (in use in the map, not one of
//                 the reserved inodes; else "destroy I: err 22") destroyed
//                 and its inode freed in the map: "destroy I: err 0 map E";
//                 the deleted inode written, the log forced
//   unwritten I   as destroy ("unwritten I: ..."), but the deleted inode
//                 stays dirty in the cache, the file held and the file
//                 system in use, until the next filecreate of the file
//                 system lets the file go first, its last release writing
//                 the inode: a crash meanwhile finds the deletion in the log
//                 alone
//   query I       "query I: map E", the map's entry of inode I ("?" for
//                 one outside the map)

#include "testcmd/FileCreateTest.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "fs/AllocOpen.h"
#include "fs/IAllocFormat.h"
#include "fs/SysFileFormat.h"
#include "ialloc/SGInodeMap.h"
#include "log/LogRecovery.h"
#include "log/TestLog.h"
#include "log/UpdateLogger.h"
#include "openfile/FSOperation.h"
#include "openfile/FileCache.h"
#include "inode/FileSystem.h"
#include "inode/IndBlockDesc.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "testcmd/InodeWriteTest.h"
#include "testcmd/LLFileTest.h"

namespace {

constexpr int LogBuffers = 3;
constexpr int LogBufferBytes = 4096;
constexpr uint32_t TestDevice = 0x0305;  // major 3, minor 5

const struct Kind {
  const char* name;
  unsigned mode;
} kinds[] = {{"file", 0x81A4}, {"dir", 0x41ED}, {"dev", 0x2190}};

const Kind* kindOf(const char* name) {
  for (const Kind& k : kinds)
    if (strcmp(k.name, name) == 0) return &k;
  return nullptr;
}

// The file system's inode allocation map, with a log to change it in.
Errno ownMap(StripeGroup* sg, SGInodeMap** out) {
  *out = nullptr;
  Errno rc = E_OK;
  if (sg->fsP->inodeMapP == nullptr && sg->lfP == nullptr) {
    const RepDiskAddr at = inodeTestLogAddr(sg);
    if (at.nReplicas == 0) return E_NODEV;
    LogFile* kept = nullptr;
    rc = recoverLog(sg, inodeTestLogGroup(sg), at);
    if (rc == E_OK) rc = installTestLog(sg, inodeTestLogGroup(sg), at, LogBuffers, LogBufferBytes, &kept);
    if (rc != E_OK && kept != nullptr) removeTestLog(sg, kept);
  }
  if (rc == E_OK && sg->fsP->inodeMapP == nullptr) rc = openForAllocation(sg, -1);
  if (rc == E_OK && sg->fsP->inodeMapP == nullptr) rc = E_NODEV;
  if (rc == E_OK) *out = sg->fsP->inodeMapP;
  return rc;
}

// The map's entry of inode, by name.
const char* entryOf(SGInodeMap* im, int ino) {
  FatBit v = FatBit(0);
  return ino >= 0 && im->queryInode(ino, &v) == E_OK ? iallocEntryName(v) : "?";
}

// Only a file's inode the map holds in use is destroyed here.
bool inUse(SGInodeMap* im, int ino) {
  FatBit v = FatBit(0);
  return im->queryInode(ino, &v) == E_OK && int(v) == int(InodeUsedBit);
}

}  // namespace

// The cached inode dropped: the next read comes from disk. The log is the
// command's: the inode's update logger, with nothing pending, forgets it, so
// that a log installed after an unmount meets no stale one. A dirty inode,
// or one with a logged update off the disk, stays for the file's last
// release, which writes it first (ReleaseUncachedFile).
void dropCachedInode(OpenFile* f) {
  UpdateLogger* lg = f->metadata.inodeLoggerP;
  if (f->metadata.inodeDirtyCount.load() != 0 || lg->listed()) return;
  lg->cleanup(0);
  if (f->inodeRec.llfP != nullptr) f->inodeRec.detach();
  f->metadata.discardIndirects(0, INT64_MAX, 0);
  f->objMutex.acquire();
  f->setInodeValid(false);
  f->metadata.invalidateInodeHeader();
  f->objMutex.release();
}

namespace {

// The new inode's file locked xw and read as the deleted inode it is.
Errno lockDeleted(StripeGroup* sg, int ino, FSOperation* op, OpenFile** f) {
  if (Errno rc = op->createLockedFile(sg, FileUID{SNAPID_ROOT, uint32_t(ino), 0}, 2, lmXW, f, nullptr, 0))
    return rc;
  dropCachedInode(*f);
  FileMetadata& m = (*f)->metadata;
  if (Errno rc = m.getInode(0xFFFFFFFF, FileMetadata::GI_DELETED | FileMetadata::GI_NLINK0, nullptr)) return rc;
  // The map handed out an inode that the inode file says is in use.
  return m.inode.status() == InodeDeleted ? Errno(E_OK) : Errno(E_METADATA);
}

Errno prepare(StripeGroup* sg, FileMetadata& m, const Kind& k) {
  const StripeGroupDesc& d = sg->sgDesc;
  int code = 0;
  if (Errno rc = GetFblockSize(d.subblocksPerFullBlock, &code)) return rc;
  return m.createFilePrepare(code, d.defaultMetadataReplicas, d.defaultMaxMetadataReplicas,
                             d.defaultDataReplicas, d.defaultMaxDataReplicas, HiResTime::now(), 0, 0, 0,
                             k.mode, &TestDevice, 0, 0);
}

void printRead(OpenFile* f, int ino, Errno rc) {
  const CachedInodeHeader& h = f->metadata.inode;
  dprintf("read %d: err %d", ino, rc);
  if (rc == E_OK)
    dprintf(" status %d gen 0x%08X mode 0%o nlink %u level %d size %lld", h.status(),
            GenNum{h.generation}.host(), h.mode, unsigned(h.nlink), h.indirectionLevel(),
            static_cast<long long>(h.fileSize));
  dprintf("\n");
}

// A creation through to the written inode and the finished allocation.
void create(StripeGroup* sg, SGInodeMap* im, const Kind& k) {
  int ino = -1;
  int64_t lsn = 0;
  Errno rc = im->allocInode(&ino, &lsn);
  if (rc == E_OK && ino < 0) rc = E_NOSPC;
  if (rc != E_OK) {
    dprintf("new: err %d\n", rc);
    return;
  }
  FSOperation op;
  OpenFile* f = nullptr;
  rc = lockDeleted(sg, ino, &op, &f);
  bool prepared = false;
  if (rc == E_OK) {
    rc = prepare(sg, f->metadata, k);
    prepared = rc == E_OK;
  }
  if (rc == E_OK) {
    f->metadata.createFileFinish(InodeUserFile);
    rc = f->metadata.writeInode(nullptr, 0);
    if (rc != E_OK) {
      // Not on disk: the cached inode goes back to deleted with the map's
      // entry.
      ThMutexHolder h(&f->objMutex);
      f->metadata.inode.setStatus(InodeDeleted);
    }
  }
  // No directory record guards the map's change: it is logged.
  if (rc == E_OK) rc = im->markAllocated(ino, lsn);
  if (rc != E_OK) {
    if (prepared && f->metadata.inode.status() == InodeDeleted) f->metadata.createFileCancel();
    if (f != nullptr) dropCachedInode(f);
    unsigned wasFree = 0;
    im->deallocInode(ino, 0, &wasFree);
    dprintf("new: err %d inode %d given back\n", rc, ino);
    return;
  }
  const uint32_t gen = f->metadata.inode.generation;
  dprintf("new: err 0 inode %d gen 0x%08X map %s\n", ino, GenNum{gen}.host(), entryOf(im, ino));
  dropCachedInode(f);
  rc = f->metadata.getInode(gen, 0, nullptr);
  printRead(f, ino, rc);
  dropCachedInode(f);
}

// A preparation cancelled and its inode given back.
void cancel(StripeGroup* sg, SGInodeMap* im, const Kind& k) {
  int ino = -1;
  int64_t lsn = 0;
  Errno rc = im->allocInode(&ino, &lsn);
  if (rc == E_OK && ino < 0) rc = E_NOSPC;
  if (rc == E_OK) {
    FSOperation op;
    OpenFile* f = nullptr;
    rc = lockDeleted(sg, ino, &op, &f);
    if (rc == E_OK && (rc = prepare(sg, f->metadata, k)) == E_OK) f->metadata.createFileCancel();
    if (f != nullptr) dropCachedInode(f);
    unsigned wasFree = 0;
    const Errno freed = im->deallocInode(ino, 0, &wasFree);
    if (rc == E_OK) rc = freed;
  }
  dprintf("cancel: err %d inode %d map %s\n", rc, ino, entryOf(im, ino));
}

// The files "unwritten" left with their deleted inodes dirty, each with a
// hold of the file and a use of its file system.
struct Unwritten {
  StripeGroup* sg;
  OpenFile* f;
};
std::mutex unwrittenMutex;
std::vector<Unwritten> unwritten;

// The file, destroyed, kept cached with its inode unwritten; false when it
// cannot be held.
bool keepUnwritten(StripeGroup* sg, int ino) {
  OpenFile* f = nullptr;
  if (openFileHold(sg, uint32_t(ino), &f) != E_OK) return false;
  f->objMutex.release();
  sg->BeginUse();
  std::lock_guard<std::mutex> g(unwrittenMutex);
  unwritten.push_back({sg, f});
  return true;
}

// The files "unwritten" left on sg and their uses given back: each file's
// last release writes its deleted inode first, as a file leaving the cache
// is written.
void writeUnwritten(StripeGroup* sg) {
  std::vector<Unwritten> mine;
  {
    std::lock_guard<std::mutex> g(unwrittenMutex);
    for (auto i = unwritten.begin(); i != unwritten.end();) {
      if (i->sg != sg) {
        ++i;
        continue;
      }
      mine.push_back(*i);
      i = unwritten.erase(i);
    }
  }
  for (const Unwritten& u : mine) {
    // A cached file leaves the cache the same way.
    bool cached;
    {
      ThMutexHolder h(&u.f->objMutex);
      cached = u.f->cached != 0;
    }
    if (cached) {
      (void)RemoveOpenFile(u.f, FINAL_CHANCE);
      u.f->objMutex.acquire();
      u.f->cacheObjReleM();
    } else {
      ReleaseUncachedFile(u.f);
    }
    sg->EndUse();
  }
}

// The live file of inode ino destroyed and its inode given back to the
// map; unless write, the deleted inode stays cached and dirty.
void destroy(StripeGroup* sg, SGInodeMap* im, int ino, bool write) {
  FSOperation op;
  OpenFile* f = nullptr;
  Errno rc = op.createLockedFile(sg, FileUID{SNAPID_ROOT, uint32_t(ino), 0}, 2, lmXW, &f, nullptr, 0);
  if (rc == E_OK) {
    dropCachedInode(f);
    rc = f->metadata.getInode(0xFFFFFFFF, 0, nullptr);
  }
  if (rc == E_OK) rc = f->metadata.destroyFile();
  // The deleted inode written as any dirty inode is, before its number goes
  // back to the map; "unwritten" leaves it to the log.
  if (rc == E_OK && write) rc = f->metadata.writeInode(nullptr, 0);
  if (rc == E_OK) {
    unsigned wasFree = 0;
    rc = im->deallocInode(ino, 0, &wasFree);
  }
  if (rc == E_OK && sg->lfP != nullptr) {
    LogFile* lf = sg->lfP;
    const int64_t last = lf->getLastLsn();
    ThMutexHolder h(&lf->mutex);
    rc = lf->forceHaveLock(last);
  }
  if (f != nullptr && !write && rc == E_OK && !keepUnwritten(sg, ino)) {
    // A file that cannot be kept does not leave the cache unwritten.
    if (const Errno wrc = f->metadata.writeInode(nullptr, 0)) rc = wrc;
    dropCachedInode(f);
  } else if (f != nullptr && (write || rc != E_OK)) {
    dropCachedInode(f);
  }
  dprintf("%s %d: err %d map %s\n", write ? "destroy" : "unwritten", ino, rc, entryOf(im, ino));
}

}  // namespace

bool runFileCreateTest(const char* rest) {
  char name[SG_NAME_MAX] = "";
  int n = 0;
  if (sscanf(rest, " %255s%n", name, &n) != 1) {
    dprintf("usage: test filecreate sgname ((new|cancel) (file|dir|dev)|(destroy|unwritten|query) inode)...\n");
    return false;
  }
  StripeGroup* sg = nullptr;
  const Errno use = useTestFs(name, &sg);
  if (sg == nullptr) return true;
  // Even a file system that cannot be used now (a panic unmounted it) lets
  // the files go, so that its last use can come.
  writeUnwritten(sg);
  SGInodeMap* im = nullptr;
  Errno rc = use;
  if (rc == E_OK) rc = ownMap(sg, &im);
  if (rc != E_OK) {
    dprintf("filecreate %s: err %d\n", name, rc);
    sg->EndUse();
    return true;
  }
  bool ok = true;
  const char* p = rest + n;
  char op[16], kind[16];
  int m = 0;
  while (ok && sscanf(p, " %15s %15s%n", op, kind, &m) == 2) {
    p += m;
    if (strcmp(op, "query") == 0 || strcmp(op, "destroy") == 0 || strcmp(op, "unwritten") == 0) {
      char* end = nullptr;
      const long ino = strtol(kind, &end, 10);
      const bool number = *end == '\0' && ino >= 0 && ino <= INT32_MAX;
      if (op[0] == 'q')
        dprintf("query %s: map %s\n", kind, number ? entryOf(im, int(ino)) : "?");
      else if (number && ino >= sg->sgDesc.nReservedInodes && inUse(im, int(ino)))
        destroy(sg, im, int(ino), op[0] == 'd');
      else
        dprintf("%s %s: err %d\n", op, kind, E_INVAL);
      continue;
    }
    const Kind* k = kindOf(kind);
    if (k == nullptr || (strcmp(op, "new") != 0 && strcmp(op, "cancel") != 0)) {
      dprintf("filecreate: unknown \"%s %s\"\n", op, kind);
      ok = false;
    } else if (op[0] == 'n') {
      create(sg, im, *k);
    } else {
      cancel(sg, im, *k);
    }
  }
  sg->EndUse();
  return ok;
}

Errno createFileAt(StripeGroup* sg, int ino, const char* kind) {
  const Kind* k = kindOf(kind);
  if (k == nullptr) return E_INVAL;
  FSOperation op;
  OpenFile* f = nullptr;
  Errno rc = lockDeleted(sg, ino, &op, &f);
  if (rc == E_OK) rc = prepare(sg, f->metadata, *k);
  if (rc != E_OK) return rc;
  f->metadata.createFileFinish(InodeUserFile);
  rc = f->metadata.writeInode(nullptr, 0);
  if (rc != E_OK) {
    {
      ThMutexHolder h(&f->objMutex);
      f->metadata.inode.setStatus(InodeDeleted);
    }
    f->metadata.createFileCancel();
  }
  dropCachedInode(f);
  return rc;
}
