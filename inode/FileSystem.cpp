// The per-node file-system object and its inode files: the live one opened
// with the file system, the snapshots' ones opened from their items.

#include "inode/FileSystem.h"

#include <new>
#include <vector>

#include "cfgmgr/cmdconn/CmdLineErr.h"
#include "classes/basic/Console.h"
#include "classes/basic/DumpSections.h"
#include "classes/basic/LogAssert.h"
#include "inode/AclDataFile.h"
#include "inode/InodeRead.h"
#include "inode/LLOpenFile.h"
#include "kernext/SGModuleView.h"
#include "lockmgr/SharedHashTab.h"
#include "openfile/FileCache.h"
#include "openfile/OpenFile.h"
#include "pagemgr/StoragePool.h"
#include "stripe/SGPrint.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"
#include "classes/basic/DumpOutput.h"
#include "tasking/sync/LockRanks.h"

namespace {

// The daemon's message set of opening a file system.
constexpr int OpenMsgSet = 8;

bool hasAddress(const RepDiskAddr& a) { return a.nReplicas > 0 && !a.isBroken(); }

// Snapshot items are found by id under descMutex; the items move when the
// table changes, so none is kept across a release.
SGSnapData* findItem(StripeGroup* sg, int id) {
  StripeGroupDesc& d = sg->sgDesc;
  for (int i = 0; i < d.nSGSnapItems && d.snapDataP != nullptr; i++)
    if (d.snapDataP[i].snapId == id) return &d.snapDataP[i];
  return nullptr;
}

bool usable(const SGSnapData& s) {
  return s.snapStatus == SnapValid || s.snapStatus == SnapRestoring ||
         s.snapStatus == SnapBeingEmptied;
}

// Keeps two openers of one system file apart (their descriptors would
// share a key); taken before any ranked mutex, as the opens take the log's,
// the update loggers' and the descriptor's.
RankedMutex<RankSysFileOpen>& sysFileOpenMutex() {
  static RankedMutex<RankSysFileOpen> m{MutexNameUnknown};
  return m;
}

// Opens f as the inode file of snapshot id, sysFileOpenMutex held; descMutex
// is not held across the read. *used: the item took f.
Errno openSnapshotFileLocked(StripeGroup* sg, int id, LLOpenFile* f, bool* used) {
  *used = false;
  RepDiskAddr da;
  {
    ThMutexHolder h(&sg->descMutex);
    SGSnapData* s = findItem(sg, id);
    if (s == nullptr) return E_NOENT;
    if (s->inodeFileP != nullptr || sg->fsP == nullptr || sg->fsP->inodeFileP == nullptr)
      return E_OK;
    if (!hasAddress(s->snapInodeDA)) return E_SNAP_INODE_FILE;
    da = s->snapInodeDA;
  }
  Errno rc = f->open(INODENUM_INODE_FILE, id, sg->sgDesc.inodeSize, &da);
  ThMutexHolder h(&sg->descMutex);
  SGSnapData* s = findItem(sg, id);
  if (rc == E_OK && s == nullptr) rc = E_NOENT;
  if (rc != E_OK) return rc;
  s->inodeFileP = f;
  *used = true;
  return E_OK;
}

// Makes an inode-file object and runs open(f, &used) on it under
// sysFileOpenMutex; drops it unless open kept it. The objects are made and
// dropped with no ranked mutex held: their loggers take the update
// logger's class mutex.
template <class Open>
Errno openNewSysFile(StripeGroup* sg, Open open) {
  Errno rc = E_OK;
  LLOpenFile* f = new LLOpenFile(sg, nullptr, &rc);
  if (f == nullptr) return E_NOMEM;
  bool used = false;
  if (rc == E_OK) {
    ThMutexHolder serial(&sysFileOpenMutex());
    rc = open(f, &used);
  }
  if (!used) delete f;
  return rc;
}

Errno openSnapshotFile(StripeGroup* sg, int id) {
  return openNewSysFile(sg, [sg, id](LLOpenFile* f, bool* used) -> Errno {
    return openSnapshotFileLocked(sg, id, f, used);
  });
}

}  // namespace

void* FileSystem::operator new(size_t n) noexcept { return sharedAlloc(int(n), mdPermanent, muGeneral); }
void FileSystem::operator delete(void* p) {
  if (p != nullptr) sharedFree(p, muGeneral);
}

namespace {

// The objects whose file systems' last use left cached files on their
// lists, one per file system, taken up again by the next open.
RankedStdMutex<RankKeptFileSystems> keptMutex{"Kept file systems"};
std::vector<FileSystem*> kept;

FileSystem* takeKept(StripeGroup* sg) {
  std::lock_guard g(keptMutex);
  for (auto i = kept.begin(); i != kept.end(); ++i) {
    if ((*i)->sgP != sg) continue;
    FileSystem* fs = *i;
    kept.erase(i);
    return fs;
  }
  return nullptr;
}

void keep(FileSystem* fs) {
  std::lock_guard g(keptMutex);
  kept.push_back(fs);
}

}  // namespace

// Each object counts three files of the shared file cache.
constexpr int32_t FileSystemCacheShare = 3;

FileSystem* FileSystem::newFileSystem(StripeGroup* sg) {
  if (FileSystem* fs = takeKept(sg)) {
    __atomic_store_n(&sg->fsP, fs, __ATOMIC_RELEASE);
    return fs;
  }
  return new FileSystem(sg);
}

FileSystem::FileSystem(StripeGroup* sg) : sgP(sg) {
  syncCond.init(&fsMutex, CondvarNameSyncFS);
  LOGASSERT(__atomic_load_n(&sg->fsP, __ATOMIC_ACQUIRE) == NULL);
  if (globalFS != nullptr) globalFS->fileSystemShare.fetch_add(FileSystemCacheShare);
  __atomic_store_n(&sg->fsP, this, __ATOMIC_RELEASE);
}

FileSystem::~FileSystem() {
  LOGASSERT(openFileHeadP == NULL);
  closeOwnFiles();
  if (globalFS != nullptr) globalFS->fileSystemShare.fetch_sub(FileSystemCacheShare);
  FileSystem* self = this;
  __atomic_compare_exchange_n(&sgP->fsP, &self, static_cast<FileSystem*>(nullptr), false,
                              __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void FileSystem::closeOwnFiles() {
  delete aclFileP;
  aclFileP = nullptr;
  // One at a time, each dropped with descMutex released.
  for (;;) {
    LLOpenFile* f = nullptr;
    {
      ThMutexHolder h(&sgP->descMutex);
      StripeGroupDesc& d = sgP->sgDesc;
      for (int i = 0; i < d.nSGSnapItems && d.snapDataP != nullptr && f == nullptr; i++) {
        f = d.snapDataP[i].inodeFileP;
        d.snapDataP[i].inodeFileP = nullptr;
      }
    }
    if (f == nullptr) break;
    delete f;
  }
  delete inodeFileP;
  inodeFileP = nullptr;
}

Errno FileSystem::aclDataFile(AclDataFile** out) {
  *out = __atomic_load_n(&aclFileP, __ATOMIC_ACQUIRE);
  if (*out != nullptr) return E_OK;
  ThMutexHolder serial(&sysFileOpenMutex());
  if (aclFileP == nullptr) {
    AclDataFile* f = nullptr;
    if (const Errno rc = openAclDataFile(sgP, &f)) return rc;
    __atomic_store_n(&aclFileP, f, __ATOMIC_RELEASE);
    // The module finds ACL records by the file's block size.
    if (sgP->moduleViewP != nullptr)
      __atomic_store_n(&sgP->moduleViewP->aclBlockBytes, f->usableBlockSize(), __ATOMIC_RELEASE);
  }
  *out = aclFileP;
  return E_OK;
}

Errno FileSystem::getObjectRealm(unsigned aclIndex, ext_id_t* realm) {
  *realm = ext_id_t{};
  if (aclIndex == 0) return E_OK;
  AclDataFile* file = nullptr;
  if (Errno rc = aclDataFile(&file)) return rc;
  AclAccess a;
  if (Errno rc = file->retrieveAcl(aclIndex, &a, nullptr)) return rc;
  const AclLocalEndian ale = a.view();
  if (ale.isValid() && ale.version() == AclVersionRealm && ale.fits(offsetof(AclV2HeaderRec, realm), sizeof *realm))
    *realm = ale.realmAt(offsetof(AclV2HeaderRec, realm));
  file->releaseAcl(&a);
  return E_OK;
}

Errno openFileSystemFiles(StripeGroup* sg, int conn) {
  if (Errno rc = mountDirLayout(sg)) {
    printErrnoMsg(conn, rc, sg);
    return rc;
  }
  const Errno rc = openNewSysFile(sg, [sg](LLOpenFile* f, bool* used) -> Errno {
    bool needed = false;
    {
      ThMutexHolder h(&sg->openSGMutex());
      // The allocation manager reads it without openSGMutex.
      // The object sets the pointer itself, made or taken back.
      if (sg->fsP == nullptr && FileSystem::newFileSystem(sg) == nullptr) return E_NOMEM;
      needed = sg->fsP->inodeFileP == nullptr;
    }
    if (!needed) return E_OK;
    // The open takes the log's and the descriptor's mutexes (a failed one
    // the update loggers'), which rank before openSGMutex.
    const Errno opened = f->open(INODENUM_INODE_FILE, SNAPID_ROOT, sg->sgDesc.inodeSize, nullptr);
    if (opened != E_OK) return opened;
    ThMutexHolder h(&sg->openSGMutex());
    ThMutexHolder m(&sg->llMetadataMutex);
    sg->fsP->inodeFileP = f;
    *used = true;
    return E_OK;
  });
  if (rc == E_NOMEM) return rc;
  if (rc != E_OK) {
    if (rc == E_DATA_LOST)
      sgEprintf(conn, OpenMsgSet, 99, "Unable to access vital system metadata. File system corrupted.\n");
    else
      sgEprintf(conn, OpenMsgSet, 98,
                "Unable to access vital system metadata. Too many disks are unavailable.\n");
    return E_SNAP_INODE_FILE;
  }
  return openSnapshotFiles(sg);
}

namespace {

// The cached files outlive the use, but nothing of them may point at the
// inode file or the log, which go now. Their blocks go first: a block's
// write may change the inode, which follows.
void releaseFilesFromUse(FileSystem* fs) {
  FileListIterator it(fs);
  while (OpenFile* f = it.getNextAndHold()) {
    if (fileInodeCalls.releaseBlocksFromLog != nullptr) fileInodeCalls.releaseBlocksFromLog(f);
    f->metadata.outliveFileSystemUse();
    FileListIterator::letGo(f);
  }
}

}  // namespace

void closeFileSystemFiles(StripeGroup* sg) {
  FileSystem* fs = sg->fsP;
  if (fs == nullptr) return;
  releaseFilesFromUse(fs);
  // Detached first: no reader finds an object being closed.
  __atomic_store_n(&sg->fsP, static_cast<FileSystem*>(nullptr), __ATOMIC_RELEASE);
  // The object keeps the list of the files still cached, its own files
  // closed, for the next open.
  if (fs->hasFiles()) {
    fs->closeOwnFiles();
    keep(fs);
    return;
  }
  delete fs;
}

void dropFileSystemFiles(StripeGroup* sg) {
  if (FileSystem* fs = takeKept(sg)) {
    {
      FileListIterator it(fs);
      while (OpenFile* f = it.getNextAndHold()) {
        (void)RemoveOpenFile(f, FINAL_CHANCE);
        FileListIterator::letGo(f);
      }
    }
    // A file that could not go keeps its object, which stays listed.
    if (fs->hasFiles()) {
      consprintf(stderr, "File system %s: %d cached files could not be removed\n", sg->nameP, fs->countFiles());
      keep(fs);
    } else {
      delete fs;
    }
  }
  if (SharedHashTab* t = SharedHashTab::ofClass(ocFile)) t->removeAllCompacted(sg, -1, 1);
}

int getNextSnapshotId(StripeGroup* sg, int id, uint32_t* beingDeleted) {
  if (beingDeleted != nullptr) *beingDeleted = 0;
  if (id == 0) return -1;
  ThMutexHolder h(&sg->descMutex);
  StripeGroupDesc& d = sg->sgDesc;
  int at = -1;
  for (int i = 0; i < d.nSGSnapItems && d.snapDataP != nullptr; i++)
    if (d.snapDataP[i].snapId == id) at = i;
  if (at < 0) return -1;
  for (int i = at + 1; i < d.nSGSnapItems; i++) {
    const SGSnapData& s = d.snapDataP[i];
    if (!usable(s)) continue;
    if (beingDeleted != nullptr && s.snapStatus == SnapBeingEmptied) *beingDeleted = 1;
    return s.snapId;
  }
  return 0;
}

int getPrevSnapshotId(StripeGroup* sg, int id, uint32_t* beingDeleted) {
  if (beingDeleted != nullptr) *beingDeleted = 0;
  ThMutexHolder h(&sg->descMutex);
  StripeGroupDesc& d = sg->sgDesc;
  if (d.nSGSnapItems <= 0 || d.snapDataP == nullptr) return -1;
  int from = d.nSGSnapItems - 1;
  if (id != 0) {
    from = -2;
    for (int i = 0; i < d.nSGSnapItems; i++)
      if (d.snapDataP[i].snapId == id) from = i - 1;
    if (from == -2) return -1;
  }
  for (int i = from; i >= 0; i--) {
    const SGSnapData& s = d.snapDataP[i];
    if (!usable(s)) continue;
    if (beingDeleted != nullptr && s.snapStatus == SnapBeingEmptied) *beingDeleted = 1;
    return s.snapId;
  }
  return -1;
}

LLOpenFile* getSnapshotFileP(StripeGroup* sg, int id, int open, Errno* err) {
  if (err != nullptr) *err = E_OK;
  if (id == 0) return sg->fsP != nullptr ? sg->fsP->inodeFileP : nullptr;
  Errno rc = E_OK;
  if (open) rc = openSnapshotFile(sg, id);
  LLOpenFile* f = nullptr;
  {
    ThMutexHolder h(&sg->descMutex);
    if (SGSnapData* s = findItem(sg, id)) f = s->inodeFileP;
  }
  // No such item is no inode file to be had.
  if (f == nullptr && open && err != nullptr)
    *err = rc != E_OK && rc != E_NOENT ? rc : Errno(E_SNAP_INODE_FILE);
  return f;
}

Errno openSnapshotFiles(StripeGroup* sg) {
  // One item at a time: the table may change while a file is read.
  for (int done = 0;;) {
    int id = -1;
    {
      ThMutexHolder h(&sg->descMutex);
      StripeGroupDesc& d = sg->sgDesc;
      for (int i = done; i < d.nSGSnapItems && d.snapDataP != nullptr && id < 0; i++, done++)
        if (d.snapDataP[i].inodeFileP == nullptr && hasAddress(d.snapDataP[i].snapInodeDA))
          id = d.snapDataP[i].snapId;
    }
    if (id < 0) return E_OK;
    const Errno rc = openSnapshotFile(sg, id);
    if (rc != E_OK && rc != E_NOENT) return rc;
  }
}

void QVSDumpLLFiles() {
  // The table is only pinned: the lock bracket's mutex ranks below it.
  StripeGroup* held[MAX_STRIPE_GROUPS];
  const int n = StripeGroupCfg::pinSGTable(held);
  for (int i = 0; i < n; i++) {
    StripeGroup* sg = held[i];
    ThMutexHolder o(&sg->openSGMutex());
    if (sg->fsP == nullptr) continue;
    dprintf("\nFile system %s:\n", sg->getFullName());
    sg->llLockSync.dump();
    dprintf("  llLockMask %d\n", sg->getLlLockMask());
    if (LLOpenFile* f = sg->fsP->inodeFileP) f->dump(INODENUM_INODE_FILE);
    ThMutexHolder d(&sg->descMutex);
    StripeGroupDesc& desc = sg->sgDesc;
    for (int k = 0; k < desc.nSGSnapItems && desc.snapDataP != nullptr; k++)
      if (LLOpenFile* f = desc.snapDataP[k].inodeFileP) f->dump(INODENUM_INODE_FILE);
  }
  StripeGroupCfg::unpinSGTable(held, n);
}
