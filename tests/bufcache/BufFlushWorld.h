#pragma once
// The cached-block fixture with what writing and disk space need: a block's
// buffer filled as a write leaves it, the file's flush flag held by another
// thread, a disk taken out, and the file made one whose metanode is node 2,
// a fake that records the inode flags it is asked to force.

#include <pthread.h>

#include "BufWorld.h"

namespace {

struct ForcedFlags {
  uint32_t mask = 0;
  int calls = 0;
};
ForcedFlags* forcedFlags = nullptr;

Errno fakeForceFlags(OpenFile*, NodeAddr, uint32_t mask, unsigned) {
  forcedFlags->mask |= mask;
  forcedFlags->calls++;
  return E_OK;
}

// A byte of the new contents a test writes: never one of content()'s.
inline std::string newBytes(int64_t b, int off, int len) {
  std::string s(size_t(len), '\0');
  for (int i = 0; i < len; i++) s[size_t(i)] = char(0x80 | ((b * 13 + off + i) % 97));
  return s;
}

// New blocks on disk 2 alone: one replica, or two a block apart (the log
// lies on disk 1, which stays up when disk 2 goes down).
template <int Replicas>
Errno allocOnDisk2(OpenFile*, FileAllocator*, int, fsDiskAddr* out, int nSubblocks) {
  *out = fsDiskAddr{};
  for (int k = 0; k < Replicas; k++) {
    out->append(DiskAddr96::make(2, uint64_t(fakeData->next)));
    fakeData->next += BwBlockSectors;
  }
  out->nSubblocks = uint8_t(nSubblocks);
  fakeData->allocated.push_back(*out);
  return E_OK;
}

class BufFlushWorld : public BufWorld {
 protected:
  void SetUp() override {
    BufWorld::SetUp();
    if (HasFatalFailure()) return;
    forcedFlags = new ForcedFlags;
    savedMnode_ = metanodeCalls;
    metanodeCalls.forceInodeFlags = fakeForceFlags;
  }
  void TearDown() override {
    for (int i = 0; i < BwDisks; i++) rec(sg_, i).availability = AvailOK;
    cfgValues.clusterType = CLUSTER_SINGLE;
    if (f_ != nullptr && f_->inodeFlushFlag) {
      f_->inodeFlushFlag = 0;
      f_->inodeFlushHolder = 0;
    }
    sg_->setQuotaClient(nullptr);
    metanodeCalls = savedMnode_;
    delete forcedFlags;
    forcedFlags = nullptr;
    BufWorld::TearDown();
  }

  // The block's buffer holds block bytes [off, off + len) as a write left
  // them (newBytes), initialised up to their end; a full-block buffer
  // unless small, which holds just the window at blockOffset off.
  void give(BufferDesc* d, int off, int len, bool small = false) {
    ASSERT_EQ(d->dataBufP, nullptr);
    const int size = small ? (len + BwSector - 1) / BwSector * BwSector : BwBlock;
    d->dataBufP = bufmgr::newBuffer(size, BufData, bufmgr::StealDataBuffer, d, 0, 8);
    ASSERT_NE(d->dataBufP, nullptr);
    d->blockOffset = small ? off : 0;
    d->bufferOffset = small ? 0 : off;
    d->validBufferLength = len;
    d->initDataLength = off + len;
    d->dataValid = 1;
    memcpy(d->dataBufP->getDataP() + d->bufferOffset, newBytes(d->blockNum(), off, len).data(), size_t(len));
  }
  void dirty(BufferDesc* d, int off, int len, bool small = false) {
    give(d, off, len, small);
    d->markDirty();
  }

  // The file's flush flag held by a thread that is not this one.
  void flagHeldElsewhere(OpenFile* f) {
    ASSERT_EQ(f->AcquireFlushFlag(0, 1), E_OK);
    f->inodeFlushHolder = uint64_t(pthread_self()) + 1;
  }
  void flagFree(OpenFile* f) {
    if (f->inodeFlushFlag) f->ReleaseFlushFlag(0);
  }
  void flagHere(OpenFile* f) { ASSERT_EQ(f->AcquireFlushFlag(0, 1), E_OK); }

  // The file's metanode is node 2 (its flags are forced there).
  void remoteMetanode(OpenFile* f) {
    cfgValues.clusterType = CLUSTER_LC;
    f->mnodeLk.effToken = lmNL;
    f->mnodeLk.mnodeAddr = NodeAddr(2u);
    f->mnodeLk.mnodeFailPanicCount = 0;
  }
  void localMetanode() { cfgValues.clusterType = CLUSTER_SINGLE; }

  void diskDown(int disk) { rec(sg_, disk - 1).availability = AvailUnavailable; }

  // Replica r of a holds bytes (len from the block's offset off).
  std::string onDisk(const RepDiskAddr& a, int r, int off, int len) {
    const std::string s = readReplica(a, r, (off + len + BwSector - 1) / BwSector);
    return s.substr(size_t(off), size_t(len));
  }

  static bool same(const fsDiskAddr& a, const fsDiskAddr& b) {
    return a.nSubblocks == b.nSubblocks && a.compAddr(b);
  }
  // The frees of a since the test began, with the LSN each was given.
  std::vector<long long> freesOf(const fsDiskAddr& a) const {
    std::vector<long long> out;
    for (size_t i = 0; i < fake->freed.size(); i++)
      if (fake->freed[i].compAddr(a)) out.push_back(fake->freedLsn[i]);
    return out;
  }

 private:
  MetanodeCalls savedMnode_{};
};

}  // namespace
