// "llfile sgname inode fuzz SEED ROUNDS": the decoders of a system file's
// stored metadata over mutated images, on the disks. A scratch file of 35
// blocks (a level-2 tree) is laid down; each round damages one thing on
// disk, on one replica or on both, and puts it back afterwards:
//
//   inode     the file's inode record, its checksum left stale, switched
//             off (66) or made to match; a new object opens the file and
//             looks blocks up and reads one
//   indirect  the level-1 indirect block; the file opened and blocks
//             looked up through it
//   records   a block of 16 inode images, some damaged, read with the
//             per-record check and repair from the other replica
//   sync      the inode made a DIRECT one of a few blocks, its checksum
//             made to match, with an address past its size, a size not in
//             whole blocks, a block code past a full block, or sound; a new
//             object opens it, syncs it, and appends a block, removes it
//             and syncs again
//
// After them as many rounds of the service 5 messages: a well-formed body
// of each type, a few bytes changed, cut or added, through its decoder in
// either byte order ("messages").
//
// Every round must end with a code (and the damage logged), never a stop or
// a read outside its buffers. The counts of each outcome are printed.

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "disk/Buffer.h"
#include "disk/Disk.h"
#include "fs/inodcksm.h"
#include "fs/llalloc.h"
#include "inode/LLMsgs.h"
#include "inode/LLOpenFile.h"
#include "platform/cxi/cxiDiskIO.h"
#include "stripe/StripeGroup.h"
#include "testcmd/LLFileTest.h"

namespace {

constexpr int FileBlocks = 35;
constexpr int ImagesPerBlock = 16;

struct Place {
  RepDiskAddr at;
  int bytes = 0;
  std::string good[MAX_REPLICAS];
};

class Fuzz {
 public:
  Fuzz(StripeGroup* sg, LLOpenFile* inodeFile, int ino, uint32_t seed)
      : sg_(sg), inodeFile_(inodeFile), ino_(ino), rng_(seed) {}

  Errno setUp(LLAllocMap* map) {
    mapP_ = map;
    Errno rc = E_OK;
    std::unique_ptr<LLOpenFile> f(new LLOpenFile(sg_, inodeFile_, &rc));
    if (f == nullptr) return E_NOMEM;
    if (rc != E_OK) return rc;
    const int r = sg_->sgDesc.defaultMetadataReplicas;
    if ((rc = f->create(ino_, SNAPID_ROOT, map, 1, r, r, INDIRECTION_DIRECT, -1))) return rc;
    f->recordSize = LLOpenFile::effBlockSize(sg_->sgDesc.subblockSize, 1);
    f->recordSectors = f->recordSize / sg_->sgDesc.sectorSize;
    f->recordsPerBlock = 1;
    blockBytes_ = f->dataBytesPerFileBlock;
    std::unique_ptr<Buffer> buf(Buffer::newBuffer(blockBytes_, BufLLData));
    if (buf == nullptr) return E_NOMEM;
    // Block 0 holds inode images, the others a byte each.
    const int inodeSize = sg_->sgDesc.inodeSize;
    for (int b = 0; b < FileBlocks; b++) {
      memset(buf->getDataP(), b, size_t(blockBytes_));
      if (b == 0)
        for (int i = 0; i < ImagesPerBlock && (i + 1) * inodeSize <= blockBytes_; i++)
          f->getInode(buf->getDataP() + i * inodeSize);
      if ((rc = f->append(buf.get(), nullptr))) return rc;
    }
    if ((rc = f->sync())) return rc;
    inode_.at = f->cachedRec.recDA;
    inode_.bytes = f->cachedRec.nSectors * sg_->sgDesc.sectorSize;
    leaf_.at.getFromArray(f->pseudoPtrs(), 0, f->metaReplicas, f->addrWidth());
    leaf_.bytes = sg_->sgDesc.indirectBlockSize;
    if ((rc = f->getBlockAddr(0, &images_.at, GbaMayWait))) return rc;
    images_.bytes = blockBytes_;
    for (Place* p : {&inode_, &leaf_, &images_})
      if ((rc = keep(p))) return rc;
    return E_OK;
  }

  void run(int rounds) {
    for (int i = 0; i < rounds; i++) {
      switch (rng_() % 4) {
        case 0: inodeRound(); break;
        case 1: indirectRound(); break;
        case 2: syncRound(); break;
        default: recordsRound(); break;
      }
    }
    for (Place* p : {&inode_, &leaf_, &images_}) putBack(*p);
    for (int i = 0; i < rounds; i++) messageRound();
  }

  void print(uint32_t seed, int rounds) const {
    dprintf("llfile fuzz seed %u rounds %d\n", seed, rounds);
    for (const auto& [what, byCode] : counts_) {
      dprintf("  %s:", what.c_str());
      for (const auto& [code, n] : byCode) dprintf(" %d:%d", code, n);
      dprintf("\n");
    }
  }

 private:
  // A well-formed message of type t in this node's order: small counts,
  // an image of the file system's inode size.
  std::vector<char> wellFormed(uint8_t t) {
    const uint32_t n = rng_() % 4;
    const bool range = rng_() % 2 == 0;
    const size_t inodeBytes = size_t(sg_->sgDesc.inodeSize);
    size_t extra = 0;
    switch (t) {
      case llMsgIndBlockUpdate: extra = n * sizeof(LLAddrUpdate); break;
      case llMsgFailureUpdate: extra = inodeBytes + n * sizeof(LLAddrUpdate) + 4; break;
      case llMsgLockRangeOrSet: extra = 4 * size_t(range ? 2 : n); break;
    }
    std::vector<char> b(size_t(llMsgFixedBytes(t)) + extra, 0);
    auto put = [&](size_t off, uint32_t v) { memcpy(b.data() + off, &v, 4); };
    switch (t) {
      case llMsgIndBlockUpdate: put(offsetof(LLMsgIndBlockUpdate, nEntries), n); break;
      case llMsgFailureUpdate:
        put(offsetof(LLMsgFailureUpdate, nUpdates), n);
        put(offsetof(LLMsgFailureUpdate, inodeLength), uint32_t(inodeBytes));
        break;
      case llMsgLockRangeOrSet:
        put(offsetof(LLMsgLockRangeOrSet, setSize), range ? uint32_t(-1) : n);
        break;
    }
    return b;
  }

  void messageRound() {
    const uint8_t t = uint8_t(rng_() % LL_NTYPES);
    std::vector<char> b = wellFormed(t);
    switch (rng_() % 3) {
      case 0:
        for (int k = 0, m = 1 + int(rng_() % 4); k < m && !b.empty(); k++)
          b[rng_() % b.size()] = char(rng_());
        break;
      case 1: b.resize(rng_() % (b.size() + 1)); break;
      default: b.resize(b.size() + 1 + rng_() % 64, char(rng_())); break;
    }
    // Exactly its bytes, so that a read past them is seen by the sanitizers.
    std::unique_ptr<char[]> body(new char[b.size() + 1]);
    if (!b.empty()) memcpy(body.get(), b.data(), b.size());
    LLPeer peer;
    peer.swap = rng_() % 2 == 0;
    peer.version = LLFailureTrailerVersion + 1;
    peer.clusterIndex = int32_t(rng_() % 3) - 1;
    counts_["messages"][llImportMsg(t, body.get(), int(b.size()), peer, nullptr)]++;
  }

  Disk* diskOf(const DiskAddr96& a) const {
    const int slot = SGDescriptor::diskIndexOf(a);
    return sg_->disk(slot);
  }

  bool xfer(const DiskAddr96& a, CxiXfer op, char* data, int len) const {
    Disk* d = diskOf(a);
    int64_t off = 0;
    return d != nullptr && cxiSectorOffset(int64_t(a.getSector()), sg_->sgDesc.sectorSize, len, &off) &&
           cxiDiskXfer(d->fd, d->devId, op, data, len, off) == len;
  }

  Errno keep(Place* p) const {
    if (p->at.nReplicas < 1 || p->at.isBroken()) return E_METADATA;
    for (int k = 0; k < p->at.nReplicas && k < MAX_REPLICAS; k++) {
      p->good[k].assign(size_t(p->bytes), '\0');
      if (!xfer(p->at.addrs[k], CxiXfer::Read, p->good[k].data(), p->bytes)) return E_IO;
    }
    return E_OK;
  }

  void putBack(const Place& p) const {
    for (int k = 0; k < p.at.nReplicas && k < MAX_REPLICAS; k++) {
      std::string s = p.good[k];
      xfer(p.at.addrs[k], CxiXfer::Write, s.data(), p.bytes);
    }
  }

  // The damaged image on one replica or on both.
  void place(const Place& p, std::string bad) {
    const int n = p.at.nReplicas;
    const int only = n > 1 && rng_() % 2 ? int(rng_() % uint32_t(n)) : -1;
    for (int k = 0; k < n && k < MAX_REPLICAS; k++)
      if (only < 0 || only == k) xfer(p.at.addrs[k], CxiXfer::Write, bad.data(), p.bytes);
  }

  void flip(std::string* s, int from, int to) {
    for (int k = 0, n = 1 + int(rng_() % 6); k < n; k++)
      (*s)[size_t(from + int(rng_() % uint32_t(to - from)))] = char(rng_());
  }

  void count(const char* what, Errno rc) { counts_[what][rc]++; }

  // Opens the file and looks up blocks through whatever it decoded.
  void openAndLook(const char* what) {
    Errno rc = E_OK;
    std::unique_ptr<LLOpenFile> g(new LLOpenFile(sg_, inodeFile_, &rc));
    if (g == nullptr) return;
    if (rc == E_OK) rc = g->open(ino_, SNAPID_ROOT, -1, nullptr);
    count(what, rc);
    if (rc != E_OK) return;
    const int64_t n = g->dataBytesPerFileBlock > 0 ? g->fileSize() / g->dataBytesPerFileBlock : 0;
    const std::string lookups = std::string(what) + " lookups";
    for (const int64_t b : {int64_t(0), int64_t(33), int64_t(34), n > 0 ? int64_t(rng_() % uint64_t(n)) : 0}) {
      RepDiskAddr da;
      count(lookups.c_str(), g->getBlockAddr(b, &da, GbaMayWait));
    }
    if (n > 0 && g->dataBytesPerFileBlock <= (1 << 20)) {
      std::unique_ptr<Buffer> buf(Buffer::newBuffer(g->dataBytesPerFileBlock, BufLLData));
      if (buf != nullptr)
        count((std::string(what) + " reads").c_str(),
              g->readBlock(int64_t(rng_() % uint64_t(n)), buf.get(), LLReadLock, nullptr, nullptr));
    }
  }

  void inodeRound() {
    std::string bad = inode_.good[0];
    const int inodeSize = sg_->sgDesc.inodeSize;
    // The header's fields most of the time, the pointers otherwise.
    if (rng_() % 4 != 0)
      flip(&bad, 0, int(sizeof(InodeHeaderRec)));
    else
      flip(&bad, int(sizeof(InodeHeaderRec)), inodeSize);
    auto* h = reinterpret_cast<InodeHeaderRec*>(bad.data());
    switch (rng_() % 3) {
      case 0: break;  // stale
      case 1: h->checksum.set(INODE_NO_CHECKSUM); break;
      default: h->checksum.set(Inode::checksumOf(bad.data(), inodeSize)); break;
    }
    place(inode_, bad);
    openAndLook("inode");
    putBack(inode_);
  }

  // A stored inode the writes could not keep is refused at the open; one
  // that opens is synced and grown and shrunk without a stop.
  void syncRound() {
    std::string bad = inode_.good[0];
    const int inodeSize = sg_->sgDesc.inodeSize;
    const int width = sg_->sgDesc.diskAddrSize;
    auto* h = reinterpret_cast<InodeHeaderRec*>(bad.data());
    const int replicas = h->maxDataReplicas > 0 ? h->maxDataReplicas : 1;
    const int slots = Inode::pointerEntries(inodeSize, width);
    const int blocks = int(rng_() % uint32_t(slots / replicas > 3 ? 3 : slots / replicas));
    h->levelStatus = uint8_t((h->levelStatus & InodeHeaderRec::InodeStatusMask) |
                             (INDIRECTION_DIRECT << InodeHeaderRec::InodeLevelShift));
    int64_t size = int64_t(blocks) * blockBytes_;
    DiskAddrContainer c;
    c.init(const_cast<char*>(Inode::getVar(bad.data(), width)), width, slots);
    for (int i = blocks * replicas; i < slots; i++) c.setDA(i, realInvDiskAddr96);
    const char* what = "sync sound";
    switch (rng_() % 4) {
      case 0: {
        // A stray address: a pointer copied past the last block's replicas.
        const int at = blocks * replicas + int(rng_() % uint32_t(slots - blocks * replicas));
        c.setDA(at, c[0] == realInvDiskAddr96 ? inode_.at.addrs[0] : c[0]);
        what = "sync stray";
        break;
      }
      case 1:
        size += 1 + int64_t(rng_() % uint32_t(blockBytes_ - 1));
        what = "sync partial";
        break;
      case 2:
        h->blockCodeFlags = uint8_t((h->blockCodeFlags & InodeHeaderRec::InodeFlagsMask) |
                                    ((6 + rng_() % 2) << InodeHeaderRec::InodeBlockCodeShift));
        what = "sync code";
        break;
      default: break;
    }
    h->fileSize.set(uint64_t(size));
    h->nFullBlocks.set(uint64_t(blocks) * uint64_t(replicas));
    h->checksum.set(Inode::checksumOf(bad.data(), inodeSize));
    // On every replica: the open must find it whichever it reads.
    for (int k = 0; k < inode_.at.nReplicas && k < MAX_REPLICAS; k++)
      xfer(inode_.at.addrs[k], CxiXfer::Write, bad.data(), inode_.bytes);
    Errno rc = E_OK;
    std::unique_ptr<LLOpenFile> g(new LLOpenFile(sg_, inodeFile_, &rc));
    if (g != nullptr && rc == E_OK) rc = g->open(ino_, SNAPID_ROOT, -1, nullptr);
    count(what, rc);
    if (g != nullptr && rc == E_OK) {
      count("sync", g->sync());
      std::unique_ptr<Buffer> buf(Buffer::newBuffer(g->dataBytesPerFileBlock, BufLLData));
      if (buf != nullptr && g->useAllocator(mapP_) == E_OK) {
        memset(buf->getDataP(), 0x5A, size_t(g->dataBytesPerFileBlock));
        Errno grow = g->append(buf.get(), nullptr);
        if (grow == E_OK) grow = g->trunc();
        if (grow == E_OK) grow = g->sync();
        count("sync append", grow);
      }
    }
    putBack(inode_);
  }

  void indirectRound() {
    std::string bad = leaf_.good[0];
    if (rng_() % 2 != 0)
      flip(&bad, 0, IndirectBlockHeaderLen);
    else
      flip(&bad, IndirectBlockHeaderLen, leaf_.bytes);
    place(leaf_, bad);
    openAndLook("indirect");
    putBack(leaf_);
  }

  void recordsRound() {
    const int inodeSize = sg_->sgDesc.inodeSize;
    const int n = images_.bytes / inodeSize < ImagesPerBlock ? images_.bytes / inodeSize : ImagesPerBlock;
    std::string bad[MAX_REPLICAS];
    for (int k = 0; k < images_.at.nReplicas && k < MAX_REPLICAS; k++) {
      bad[k] = images_.good[k];
      for (int j = 0, m = int(rng_() % uint32_t(n + 1)); j < m; j++) {
        const int i = int(rng_() % uint32_t(n));
        flip(&bad[k], i * inodeSize, (i + 1) * inodeSize);
      }
      xfer(images_.at.addrs[k], CxiXfer::Write, bad[k].data(), images_.bytes);
    }
    Errno rc = E_OK;
    std::unique_ptr<LLOpenFile> g(new LLOpenFile(sg_, inodeFile_, &rc));
    std::unique_ptr<Buffer> buf(Buffer::newBuffer(images_.bytes, BufLLData));
    if (g != nullptr && rc == E_OK) rc = g->open(ino_, SNAPID_ROOT, -1, nullptr);
    if (g != nullptr && buf != nullptr && rc == E_OK) {
      int32_t size = inodeSize;
      const LLValidateInfo info{uint32_t(n), uint32_t(inodeSize), Inode::validateInodeCB, &size};
      count("records", g->readAndValidateBlock(images_.at, buf.get(), info));
    }
    putBack(images_);
  }

  StripeGroup* sg_;
  LLOpenFile* inodeFile_;
  int ino_;
  std::mt19937 rng_;
  int blockBytes_ = 0;
  LLAllocMap* mapP_ = nullptr;
  Place inode_, leaf_, images_;
  std::map<std::string, std::map<int, int>> counts_;
};

}  // namespace

void runLLFileFuzz(StripeGroup* sg, LLOpenFile* inodeFile, int ino, uint32_t seed, int rounds) {
  Errno mapErr = E_OK;
  const StripeGroupDesc& d = sg->sgDesc;
  LLAllocMap map(d.nDiskDataItems, DiskAllocInfo::ChunkSize, d.subblockSize / d.sectorSize, &mapErr);
  Fuzz fz(sg, inodeFile, ino, seed);
  const Errno rc = mapErr != E_OK ? mapErr : (llScratchExtents(sg, &map), fz.setUp(&map));
  if (rc != E_OK) {
    dprintf("llfile fuzz: err %d\n", rc);
    return;
  }
  fz.run(rounds);
  fz.print(seed, rounds);
}
