// dfkernel: the module's Data fetch for file data in a process of a running
// node, on the daemon's segment as the module maps it.
//   dfkernel SG W0 W1 INODE
// locks the regular file INODE of the file system at SG (whose id's words in
// key order are W0 and W1) for writing, fetches a block of it for a write
// and one past its end for a read, and sends records no module would: a
// file that is none, an instance that is none, a block past the largest
// file, a byte range outside its block. Exits 0 when every step went as the
// daemon must answer it, else with the number of the first step that did
// not.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "bufcache/BufferDesc.h"
#include "fs/FileIds.h"
#include "kernext/kxBufferLock.h"
#include "kernext/kxFileLock.h"
#include "kernext/kxShHash.h"
#include "kernext/vlexMount.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/ObjTypes.h"
#include "lockmgr/SharedHashTab.h"
#include "openfile/OpenFile.h"
#include "tests/vlexd/ActAsModule.h"

using namespace kext;

namespace {

constexpr uint32_t RootInode = 3;

int32_t holds(const CacheObj* o) { return __atomic_load_n(&o->holdCount, __ATOMIC_ACQUIRE); }

// The descriptor of the block req names, held; its mutex given up.
BufferDesc* descriptorOf(const LocalFileId& lfid, const BufferReq& req) {
  CacheObj* o = nullptr;
  const ObjKey key = BufferDesc::keyOf(lfid.hashKey1, lfid.inodeNum, req.block);
  if (SharedHashTab::ofClass(ocData)->lookupAndHold(&o, key, lfid.sg, LO_CREAT) != E_OK) return nullptr;
  o->objMutex.release();
  return static_cast<BufferDesc*>(o);
}

void dropHold(BufferDesc* d) {
  if (d->objMutex.kAcquire() == E_OK) d->cacheObjReleM();
}

// What a fetch of req must leave for the module's coverage test (B: the
// file's bytes per block): valid data from the block's start covering the
// request, initialised up to its end at least.
bool covers(const BufferDesc* d, const BufferReq& req, int64_t B) {
  const int64_t start = req.block * B;
  return d->dataValid && d->dataBufP != nullptr && d->blockOffset + d->bufferOffset == 0 &&
         req.offset + req.length <= start + d->validBufferLength &&
         req.offset + req.length <= start + d->initDataLength;
}

int run(orvoVfsData_t* vfs, uint32_t ino) {
  if (SharedHashTab::ofClass(ocData) == nullptr) return 10;
  const FileUID uid{0, ino, AnyGeneration};
  OpenFile* of = nullptr;
  WhatLocked wl;
  if (lockFile(nullptr, vfs, 2, uid, lmWF, &of, &wl, 0) != E_OK || of == nullptr) return 11;
  LocalFileId lfid;
  if (localFileIdOf(of, &lfid) != E_OK) return 12;
  const int64_t B = of->metadata.getDataBytesPerFileBlock();
  if (B <= 0) return 13;

  // A write inside block 1 of the empty file: the block gets a full block
  // of space and valid data, handed over in xw.
  const BufferReq write{BufReqWrite, 0, nullptr, of, 1, B + 100, 200, 3};
  BufferDesc* d = descriptorOf(lfid, write);
  if (d == nullptr) return 14;
  Errno rc = kShHashFetch(nullptr, d, otData, lmXW, 0, &write, int(sizeof write), 0);
  if (rc != E_OK) {
    fprintf(stderr, "dfkernel: write fetch: %d\n", rc);
    return 15;
  }
  if (!covers(d, write, B) || d->assigned.nReplicas == 0 || d->assigned.isBroken() ||
      d->assigned.nSubblocks != of->metadata.subblocksPerFileBlock)
    return 16;
  d->lk.unlock_vfs(d, lmXW);
  dropHold(d);

  // A read of block 5, past the end of file and without space: the whole
  // block valid and initialised, handed over in ro.
  const BufferReq read{BufReqRead, 0, nullptr, of, 5, 5 * B + 10, int32_t(B - 10), 7};
  d = descriptorOf(lfid, read);
  if (d == nullptr) return 19;
  rc = kShHashFetch(nullptr, d, otData, lmRO, 0, &read, int(sizeof read), 0);
  if (rc != E_OK) {
    fprintf(stderr, "dfkernel: read fetch: %d\n", rc);
    return 20;
  }
  if (!covers(d, read, B) || d->initDataLength != B) return 21;
  d->lk.unlock_vfs(d, lmRO);
  dropHold(d);

  // Records no module sends: 22, no hold taken on the descriptor and its
  // lock free.
  OpenFile* root = nullptr;
  WhatLocked rootWl;
  if (lockFile(nullptr, vfs, 1, FileUID{0, RootInode, AnyGeneration}, lmRO, &root, &rootWl, 0) != E_OK) return 22;
  auto* notAnInstance = reinterpret_cast<OpenInstance*>(of);
  const struct {
    BufferReq req;
    const char* row;
  } hostile[] = {
      {{BufReqRead, 0, nullptr, nullptr, 0, 0, 10, 7}, "no file"},
      {{BufReqWrite, 0, nullptr, root, 0, 0, 10, 3}, "another file than the block's"},
      {{BufReqReadInst, 0, reinterpret_cast<OpenInstance*>(0x1000), nullptr, 0, 0, 10, 7}, "an instance outside"},
      {{BufReqWriteInst, 0, notAnInstance, nullptr, 0, 0, 10, 3}, "a file as its instance"},
      {{BufReqRead, 0, nullptr, of, -1, -B, 10, 7}, "a negative block"},
      {{BufReqWrite, 0, nullptr, of, INT64_MAX / B, 0, 10, 3}, "a block past the largest file"},
      {{BufReqRead, 0, nullptr, of, 2, 2 * B - 1, 10, 7}, "a start before the block"},
      {{BufReqWrite, 0, nullptr, of, 2, 3 * B - 5, 10, 3}, "an end past the block"},
      {{BufReqWrite, 0, nullptr, of, 2, 2 * B, 0, 3}, "no bytes"},
      {{BufReqRead, 0, nullptr, of, 2, 2 * B, -10, 7}, "a negative length"},
      {{BufReqWrite, 0, nullptr, of, 2, 2 * B, int32_t(B + 1), 3}, "more than a block"},
  };
  int step = 30;
  for (const auto& h : hostile) {
    step++;
    // Every record names a block of the file's own.
    BufferDesc* hd = descriptorOf(lfid, h.req);
    if (hd == nullptr) return step;
    const int32_t before = holds(hd);
    const LockModeEnum mode = h.req.kind == BufReqWrite || h.req.kind == BufReqWriteInst ? lmXW : lmRO;
    rc = kShHashFetch(nullptr, hd, otData, int16_t(mode), 0, &h.req, int(sizeof h.req), 0);
    // The daemon's own work on the file (a flush, the file cleaner) may hold
    // or lock the block for a moment: what the refusal must not leave is a
    // hold or lock that stays.
    for (int polls = 1; holds(hd) > before || hd->lk.lock_state != 0; polls++) {
      if (polls % 10000 == 0)
        fprintf(stderr, "dfkernel: %s: holds %d then %d, lock state %#llx, still waiting\n", h.row, before,
                holds(hd), static_cast<unsigned long long>(hd->lk.lock_state));
      usleep(1000);
    }
    const int32_t after = holds(hd);
    const auto state = hd->lk.lock_state;
    dropHold(hd);
    if (rc != E_INVAL || after > before || state != 0) {
      fprintf(stderr, "dfkernel: %s: %d, holds %d then %d, lock state %#llx\n", h.row, rc, before, after,
              static_cast<unsigned long long>(state));
      return step;
    }
  }

  // The root directory is no regular file: its data blocks are not served
  // as file data.
  LocalFileId rootId;
  if (localFileIdOf(root, &rootId) != E_OK) return 50;
  const BufferReq dirAsData{BufReqRead, 0, nullptr, root, 0, 0, 10, 7};
  d = descriptorOf(rootId, dirAsData);
  if (d == nullptr) return 51;
  rc = kShHashFetch(nullptr, d, otData, lmRO, 0, &dirAsData, int(sizeof dirAsData), 0);
  dropHold(d);
  if (rc != E_INVAL) return 52;
  unlockFile(root, rootWl);
  unlockFile(of, wl);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return vfsProgramMain(argc, argv, "dfkernel", run); }
