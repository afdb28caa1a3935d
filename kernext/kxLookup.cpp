// The lookup path of the module: the directory's search permission, the
// name's hashed block by the levels of the blocks' headers, the block and
// its overflow chain searched one block at a time, and the found file's
// attributes fetched under its own lock once the directory's are given
// back.

#include "kernext/kxLookup.h"

#include <cstring>
#include <sys/stat.h>

#include "classes/basic/ErrnoConv.h"
#include "dir/Direct.h"
#include "fs/DirBlockFormat.h"
#include "kernext/KernelOperation.h"
#include "kernext/kxAccess.h"
#include "kernext/kxDirLevel.h"
#include "kernext/kxFileLock.h"
#include "kernext/kxMetaBlock.h"
#include "kernext/vlexMount.h"
#include "kernext/vlexNode.h"
#include "lockmgr/BRLock.h"
#include "openfile/OpenFile.h"
#include "platform/cxi/cxiVattr.h"

namespace kext {

namespace {

constexpr unsigned SearchAccess = 1;  // execute: search a directory
constexpr unsigned SearchNfs4Mask = 0x20;
constexpr int GrownRetries = 4;       // the directory grew under the search: read its size again

// The level walk's view over the directory's blocks, each read in place.
struct SearchProbe {
  KernelOperation* op;
  OpenFile* of;
  const DirFacts* f;
  Dirblock* blk;
  Direct* d;
  bool rangeLocked = false;
  void* rangeHandle = nullptr;

  static Errno access(void* ctx, int64_t b, int* headerLevel) {
    auto* p = static_cast<SearchProbe*>(ctx);
    if (Errno rc = p->blk->daccess(p->op, p->of, p->f->lfid, b, p->d)) return rc;
    *headerLevel = p->d->hashTreeLevel();
    return E_OK;
  }
  // Without this node's byte-range token the buffer locks alone keep the
  // blocks' writers off, one block at a time.
  static Errno lockWholeFile(void* ctx) {
    auto* p = static_cast<SearchProbe*>(ctx);
    if (p->rangeLocked) return E_OK;
    const Errno rc = p->of->brl.brLock(WholeFile, brRO, &p->rangeHandle, 0, 0, nullptr);
    if (rc == E_NOSYS) return E_OK;
    if (rc == E_OK) p->rangeLocked = true;
    return rc;
  }
  ~SearchProbe() {
    if (rangeLocked) of->brl.brUnlock(WholeFile, brRO, rangeHandle);
  }
  static constexpr ByteRange WholeFile{0, ByteRangeInf};
};

Errno searchOnce(KernelOperation* op, OpenFile* of, const DirFacts& f, const char* name, uint32_t hash,
                 FileUID* out, unsigned* modeType) {
  Dirblock blk;
  Direct d;
  SearchProbe probe{op, of, &f, &blk, &d};
  int64_t b = 0;
  int level = 0;
  bool whole = false;
  Errno rc = kxDirHashedBlock(hashExternal(hash), f.lastBlock, f.maxLevel,
                              DirLevelProbe{&probe, &SearchProbe::access, &SearchProbe::lockWholeFile}, &b, &level,
                              &whole);
  if (rc != E_OK) return rc;
  // The chain from the hashed block: each block once at most.
  for (int64_t steps = 0; steps <= f.lastBlock + 1; steps++) {
    if ((rc = blk.daccess(op, of, f.lfid, b, &d)) != E_OK) return rc == E_NO_BLOCK_ADDR ? E_METADATA : rc;
    int64_t next = -1;
    rc = d.dsearch(name, hash, out, modeType, &next);
    if (rc != E_NOENT) return rc;
    if (next == -1) return E_NOENT;
    if (next <= 0 || next > f.lastBlock) return E_METADATA;
    b = next;
  }
  return E_METADATA;
}

// The caller's search permission on a locked directory.
Errno searchAllowed(KernelOperation* op, orvoVfsData_t* vfs, OpenFile* of, ext_cred_t* cred) {
  return kxFileAccess(op, vfs, of, SearchAccess, SearchNfs4Mask, cred);
}

void failedLookup(orvoNode_t** node, cxiVattr_t* va) {
  *node = nullptr;
  *va = cxiVattr_t{};
  va->inodeNum = 0xFFFFFFFF;
}

}  // namespace

Errno DirSearch(KernelOperation* op, OpenFile* of, const char* name, FileUID* out, unsigned* modeType) {
  const uint32_t hash = foldName(name);
  Errno rc = E_AGAIN;
  for (int i = 0; i < GrownRetries && rc == E_AGAIN; i++) {
    // The size is read again each time: a grown directory has more blocks.
    DirFacts f;
    if ((rc = dirFactsOf(of, &f)) != E_OK) return rc;
    if (f.gone) return E_NOENT;
    rc = searchOnce(op, of, f, name, hash, out, modeType);
  }
  return rc == E_AGAIN ? E_METADATA : rc;
}

Errno LookupFile(KernelOperation* op, orvoVfsData_t* vfs, const FileUID& dir, const char* name,
                 ext_cred_t* cred, FileUID* out, unsigned* modeType) {
  OpenFile* of = nullptr;
  WhatLocked wl;
  Errno rc = lockFile(op, vfs, 1, dir, lmRF, &of, &wl, 0);
  if (rc != E_OK) return rc;
  DirFacts f;
  rc = dirFactsOf(of, &f);
  if (rc == E_OK) rc = searchAllowed(op, vfs, of, cred);
  if (rc == E_OK) {
    if (std::strcmp(name, ".") == 0) {
      *out = f.uid;
      *modeType = S_IFDIR >> 12;
    } else {
      rc = DirSearch(op, of, name, out, modeType);
    }
  }
  if (rc != E_DAEMON_DEATH) unlockFile(of, wl);
  return rc;
}

Errno orvoLookup(orvoVfsData_t* vfs, orvoNode_t* dir, const char* name, ext_cred_t* cred, orvoNode_t** node,
                 cxiVattr_t* va) {
  failedLookup(node, va);
  const size_t len = name ? strnlen(name, MAX_DIR_NAME + 1) : 0;
  if (len > size_t(MAX_DIR_NAME)) return E_NAMETOOLONG;
  if (len == 0) return E_NOENT;
  if (!vfs->fullyMounted()) return E_STALE;
  if (dir != nullptr && cxiNodeTypeOf(&dir->layer) != CXI_NODE_DIR) return E_NOTDIR;
  KernelOperation op;
  if (Errno rc = op.holdDaemonSeg(vfs, 1)) return VorleToUlmoErrno(rc);
  // The blocks and the file may have to be fetched: no pages stay declared.
  op.resetPageUsage();
  FileUID found{};
  unsigned modeType = 0;
  Errno rc = LookupFile(&op, vfs, dir ? dir->fileId() : MountRootDirectory, name, cred, &found, &modeType);
  if (rc != E_OK) return VorleToUlmoErrno(rc);
  rc = NodeOfFile(&op, vfs, found, node, va);
  if (rc != E_OK) failedLookup(node, va);
  return VorleToUlmoErrno(rc);
}

Errno NodeOfFile(KernelOperation* op, orvoVfsData_t* vfs, const FileUID& fid, orvoNode_t** node,
                 cxiVattr_t* va) {
  // The file's node from the node cache, with its attributes read under
  // the file's own lock (the daemon asked for the file when this node
  // lacks it).
  void* os = nullptr;
  orvoNode_t* n = nullptr;
  if (Errno rc = orvoNode_t::findOrCreateWithAttrs(op, vfs, fid, &os, &n, nullptr, va)) return rc;
  *node = n;
  return E_OK;
}

Errno orvoRele(orvoVfsData_t* vfs, orvoNode_t* node) {
  KernelOperation op;
  return node->rele(&op, vfs, node->layer.osNode, 1);
}

}  // namespace kext
