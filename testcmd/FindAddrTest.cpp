// The debug console's file-id search of one sector range through named
// files: the range loaded into the manager data as a lookup loads it, the
// files walked one by one, and the range data dropped again.

#include "testcmd/FindAddrTest.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "classes/basic/DumpOutput.h"
#include "fs/SGAllocMap.h"
#include "ialloc/SGInodeMap.h"
#include "lockmgr/LockModes.h"
#include "openfile/FSOperation.h"
#include "inode/FileSystem.h"
#include "inode/LLOpenFile.h"
#include "openfile/OpenFile.h"
#include "stripe/BrokenAddrMsg.h"
#include "stripe/StripeGroup.h"
#include "testcmd/InodeTest.h"
#include "testcmd/LLFileTest.h"

namespace {

// The files one command walks at most.
constexpr int MaxFiles = 64;

// A report's records printed as the file-id command's master prints them.
Errno printReport(void*, NodeAddr, StripeGroup*, int count, const char* recs, int len) {
  forEachBrokenAddrEntry(count, recs, len, [](const BrokenAddrInodeRec& r, const BrokenAddrEntryRec&,
                                              const RepDiskAddr& a) {
    if (a.isBroken()) dprintf("%lld %lld %d\n", static_cast<long long>(r.inode), -1LL, r.snapId);
    for (int i = 0; !a.isBroken() && i < a.nReplicas && i < MAX_REPLICAS; i++)
      dprintf("%lld %lld %d\n", static_cast<long long>(r.inode), static_cast<long long>(a.addrs[i].getSector()),
              r.snapId);
  });
  return E_OK;
}

LLOpenFile* systemFile(StripeGroup* sg, int ino) {
  FileSystem* fs = sg->fsP;
  if (fs == nullptr) return nullptr;
  switch (ino) {
    case INODENUM_INODE_FILE: return fs->inodeFileP;
    case INODENUM_ALLOC_FILE: return fs->allocMapP != nullptr ? fs->allocMapP->allocMapFile : nullptr;
    case INODENUM_IALLOC_FILE: return fs->inodeMapP != nullptr ? fs->inodeMapP->llFileP : nullptr;
    default: return nullptr;
  }
}

// A system file walked: the one the file system holds open, else one
// opened for the walk from its inode.
Errno walkSystemFile(StripeGroup* sg, int ino, int client) {
  // The matches go to the connection itself: what was printed before them
  // goes first.
  dprintfFlush();
  if (LLOpenFile* f = systemFile(sg, ino)) return f->traverseIndBlock(0, nullptr, nullptr, client);
  if (ino == INODENUM_INODE_FILE || sg->fsP == nullptr || sg->fsP->inodeFileP == nullptr) return E_NOENT;
  Errno rc = E_OK;
  std::unique_ptr<LLOpenFile> f(new LLOpenFile(sg, sg->fsP->inodeFileP, &rc));
  if (f == nullptr) return E_NOMEM;
  if (rc == E_OK) rc = f->open(ino, SNAPID_ROOT, -1, nullptr);
  if (rc == E_OK) rc = f->traverseIndBlock(0, nullptr, nullptr, client);
  return rc;
}

Errno walkUserFile(StripeGroup* sg, uint32_t ino) {
  OpenFile* f = nullptr;
  FSOperation op;
  Errno rc = op.createLockedFile(sg, FileUID{0, ino, 0}, 2, lmRO, &f, nullptr, 0);
  if (rc != E_OK) return rc;
  rc = f->metadata.getInode(0xFFFFFFFF, 0, nullptr);
  // Only the metanode reads the file's indirect blocks.
  if (rc == E_OK && f->metadata.inode.indirectionLevel() > INDIRECTION_DIRECT &&
      !f->mnodeStatusIs(BECOMING_MN | ACTIVE_MN))
    rc = E_INVAL;
  if (rc == E_OK) {
    BrokenAddrMsg report(BrokenAddrMsg::DefaultSize, NodeAddr(), sg, printReport, nullptr);
    rc = f->metadata.traverseIndBlock(0, &op, nullptr, &report);
    (void)report.sendReport();
  }
  endTestInodeRead(f);
  op.relFileLock();
  return rc;
}

}  // namespace

bool runFindAddrTest(const char* rest) {
  char name[SG_NAME_MAX] = "";
  int disk = 0, used = 0;
  long long sector = -1, nSectors = 0;
  if (sscanf(rest, " %255s %d %lld %lld%n", name, &disk, &sector, &nSectors, &used) != 4 || sector < 0 ||
      nSectors < 1 || sector > INT64_MAX - nSectors) {
    dprintf("usage: test findaddr sgname disk sector nSectors [broken] [s]inode...\n");
    return false;
  }
  const char* p = rest + used;
  bool wantBroken = false;
  if (int n = 0; sscanf(p, " broken%n", &n) == 0 && n > 0) {
    wantBroken = true;
    p += n;
  }
  StripeGroup* sg = nullptr;
  const Errno urc = useTestFs(name, &sg);
  if (sg == nullptr) return true;
  SGMgrData& mgr = sg->sgMgrData;
  Errno rc = urc;
  if (rc == E_OK) rc = mgr.createFIDUDiskAddrList(sg->sgDesc.nDiskDataItems);
  if (rc == E_OK) {
    FIDUDiskAddr* e = mgr.getFIDUReference(disk);
    rc = e == nullptr ? Errno(E_INVAL) : e->rangeTree->addRange(sector, sector + nSectors - 1);
    if (rc != E_OK) mgr.destroyFIDUDiskAddrList();
  }
  if (rc != E_OK) {
    dprintf("findaddr %s: err %d\n", name, rc);
    sg->EndUse();
    return true;
  }
  mgr.fiduWantBroken = wantBroken;
  DumpBuffer* top = threadDumpBuffer();
  const int client = top != nullptr ? top->connection : -1;
  const int nInodes =
      sg->fsP != nullptr && sg->fsP->inodeFileP != nullptr ? int(sg->fsP->inodeFileP->fileSize() / sg->sgDesc.inodeSize) : 0;
  int files = 0;
  for (int n = 0; files < MaxFiles; p += n, files++) {
    int ino = -1;
    char sys[2] = "";
    n = 0;
    if (sscanf(p, " %1[s]%d%n", sys, &ino, &n) != 2 && sscanf(p, " %d%n", &ino, &n) != 1) break;
    if (ino < 0 || ino >= nInodes) {
      dprintf("findaddr %d: err %d\n", ino, E_INVAL);
      continue;
    }
    const Errno frc = sys[0] == 's' || ino <= INODENUM_IALLOC_FILE ? walkSystemFile(sg, ino, client)
                                                                  : walkUserFile(sg, uint32_t(ino));
    dprintf("findaddr %d: err %d\n", ino, frc);
  }
  mgr.fiduWantBroken = 0;
  mgr.destroyFIDUDiskAddrList();
  sg->EndUse();
  return true;
}
