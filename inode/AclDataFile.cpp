// Records of the ACL data file: a stored ACL found and held by its id, and
// a new ACL stored once, in the smallest free run of the lowest block that
// has room, or in a new last block. The mutex keeps this node's stores and
// reads of a block apart, so that a read never sees half a store.

#include "inode/AclDataFile.h"

#include <bit>
#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "fs/AclCheck.h"

namespace {

// Turns an ACL id into a block and offset and back, and walks whole blocks to place or share a
// record. A store checks and converts the ACL, then scans the blocks under the mutex for an equal
// record while remembering one free run, and writes only when no equal record turns up. Access
// checks go through parsed copies in lock-free bucket lists, filled from a retrieved record on the
// first miss and freed with the object.
constexpr int HdrLen = int(sizeof(AclRecordHdrRec));

int firstRecord(int64_t b) { return b == 0 ? int(sizeof(AclFileHeaderRec)) : 0; }

const AclRecordHdrRec* recAt(const uint8_t* blk, int off) { return reinterpret_cast<const AclRecordHdrRec*>(blk + off); }

bool hostLittle() { return std::endian::native == std::endian::little; }

// The product wraps at 32 bits and the shift keeps its top 12, so the result is 0 to 4095 and must
// stay in step with ParsedBuckets.
unsigned parsedBucket(unsigned aclId) { return (aclId * 2654435761u) >> 20; }

}  // namespace

// Each unit gets its own distance to the end: a run from 32 to 80 is marked 48, 32, 16. An id that
// points into the middle of a run thus still meets a free mark. With from equal to to, nothing is
// written.
void aclMarkFreeRun(uint8_t* blk, int from, int to) {
  for (int u = from; u + AclUnit <= to; u += AclUnit) {
    auto* m = reinterpret_cast<AclFreeMarkRec*>(blk + u);
    memset(m, 0, sizeof *m);
    m->flags.set(AclRecFree);
    m->runBytes.set(uint32_t(to - u));
  }
}

AclDataFile::AclDataFile(std::unique_ptr<AclFileBlocks> blocks, bool storedLittle)
    : blocks_(std::move(blocks)), otherOrder_(storedLittle != hostLittle()) {}

Errno AclDataFile::retrieveAcl(unsigned aclId, AclAccess* access, FSOperation*) {
  releaseAcl(access);
  const int bs = blocks_->blockSize();
  const int usable = usableBlockSize();
  // Widened before multiplying, as a 32-bit id times 16 can pass 32 bits. With blocks of 262144
  // bytes, id 16386 is byte 262176: block 1, offset 32.
  const int64_t byte = int64_t(aclId) * AclUnit;
  const int64_t b = byte / bs;
  const int off = int(byte - b * bs);
  if (aclId == 0 || b >= blocks_->nBlocks() || off < firstRecord(b) || off + HdrLen > usable) return E_METADATA;
  access->block.resize(size_t(bs));
  Errno rc;
  {
    ThMutexHolder g(&storeMutex_);
    rc = blocks_->readBlock(b, access->block.data());
  }
  if (rc != E_OK) {
    releaseAcl(access);
    return rc;
  }
  int len = 0;
  uint16_t flags = 0;
  if ((rc = aclRecordCheck(access->block.data() + off, usable - off, &len, &flags)) != E_OK) {
    releaseAcl(access);
    return rc;
  }
  access->dataLen = len;
  // Points into access->block, so it holds only until releaseAcl or the next retrieveAcl on the
  // same access.
  access->aclP = access->block.data() + off + HdrLen;
  access->otherOrder = otherOrder_ ? 1 : 0;
  access->unreferenced = (flags & AclRecUnref) ? 1 : 0;
  return E_OK;
}

AclDataFile::~AclDataFile() {
  for (std::atomic<ParsedAcl*>& b : parsed_)
    for (ParsedAcl* p = b.load(); p != nullptr;) {
      ParsedAcl* next = p->next;
      delete p;
      p = next;
    }
}

Errno AclDataFile::parsedAcl(unsigned aclId, const ParsedAcl** out) {
  *out = nullptr;
  std::atomic<ParsedAcl*>& bucket = parsed_[parsedBucket(aclId)];
  // Acquire pairs with the release in the exchange below, so a reader that sees an entry also sees
  // its contents and next pointer.
  ParsedAcl* head = bucket.load(std::memory_order_acquire);
  for (const ParsedAcl* p = head; p != nullptr; p = p->next)
    if (p->index == aclId) {
      *out = p;
      return E_OK;
    }
  AclAccess a;
  if (Errno rc = retrieveAcl(aclId, &a, nullptr)) return rc;
  std::unique_ptr<ParsedAcl> mine;
  // Parsed before releaseAcl, since the view reads the block copy that the release frees. Validity
  // is kept apart so that a null result can be told as E_NOMEM.
  if (a.view().isValid()) mine = ParsedAcl::parse(a.view(), aclId);
  const bool valid = a.view().isValid();
  releaseAcl(&a);
  if (!valid) return E_METADATA;
  if (mine == nullptr) return E_NOMEM;
  // A racing reader may have pushed the same id: the first copy stays.
  for (;;) {
    mine->next = head;
    // A failed exchange reloads head, so the list is searched again for the id before the next
    // try. On success the list owns the entry.
    if (bucket.compare_exchange_weak(head, mine.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
      *out = mine.release();
      return E_OK;
    }
    for (const ParsedAcl* p = head; p != nullptr; p = p->next)
      if (p->index == aclId) {
        *out = p;
        return E_OK;
      }
  }
}

void AclDataFile::releaseAcl(AclAccess* access) {
  access->dataLen = 0;
  access->aclP = nullptr;
  access->otherOrder = 0;
  access->unreferenced = 0;
  // Swapping with an empty vector gives the memory back, which clear() would not.
  std::vector<uint8_t>().swap(access->block);
}

Errno AclDataFile::checkHeader(const uint8_t* blk0) const {
  const auto* h = reinterpret_cast<const AclFileHeaderRec*>(blk0);
  if (h->magic.get() != AclFileMagic) return E_METADATA;
  if (h->version.get() != AclFileVersion) return E_SGDESC_INCOMPATIBLE;
  return E_OK;
}

void aclFormatBlock(uint8_t* blk, int blockSize, int64_t b) {
  memset(blk, 0, size_t(blockSize));
  if (b == 0) {
    auto* h = reinterpret_cast<AclFileHeaderRec*>(blk);
    h->magic.set(AclFileMagic);
    h->version.set(AclFileVersion);
  }
  aclMarkFreeRun(blk, firstRecord(b), blockSize & ~(AclUnit - 1));
}

Errno AclDataFile::scanBlock(int64_t b, const uint8_t* blk, const uint8_t* data, int len, uint32_t hash, int need,
                             int* dup, Place* fit) const {
  const int usable = usableBlockSize();
  *dup = -1;
  for (int off = firstRecord(b); off < usable;) {
    const AclRecordHdrRec* r = recAt(blk, off);
    int item;
    if (r->flags.get() & AclRecFree) {
      const uint32_t run = reinterpret_cast<const AclFreeMarkRec*>(r)->runBytes.get();
      // Compared unsigned, before the cast, so a huge run cannot turn into a negative int. The
      // next test also refuses a run of 0, on which the walk would never advance.
      if (run > uint32_t(usable - off)) return E_METADATA;
      item = int(run);
      if (item < AclUnit || item % AclUnit != 0 || item > usable - off) return E_METADATA;
      // The lowest block with room, and its smallest run that fits.
      if (item >= need && (fit->block < 0 || (fit->block == b && item < fit->run))) *fit = Place{b, off, item};
    } else {
      const int dl = r->dataLen.get();
      item = aclRecordSize(dl);
      if (dl > AclMaxLength || item > usable - off) return E_METADATA;
      // Length and hash only spare the compare; the bytes decide. An unreferenced record matches
      // too, and storeAcl takes it back into use.
      if (dl == len && r->hashVal.get() == hash && memcmp(blk + off + HdrLen, data, size_t(len)) == 0) {
        *dup = off;
        return E_OK;
      }
    }
    off += item;
  }
  return E_OK;
}

Errno AclDataFile::storeAcl(int aclLength, const void* acl, unsigned* aclId) {
  *aclId = 0;
  if (acl == nullptr || aclLength < int(sizeof(AclHeaderRec)) || aclLength > AclMaxLength) return E_INVAL;
  std::vector<uint8_t> data(static_cast<const uint8_t*>(acl), static_cast<const uint8_t*>(acl) + aclLength);
  if (rd32(data.data()) != uint32_t(aclLength)) return E_INVAL;
  // In the stored order; a record that does not convert is not an ACL.
  std::vector<uint8_t> check(data);
  // The conversion both proves the ACL well formed and leaves its other byte order in check, which
  // is swapped in when the file stores that order.
  if (byteSwapAcl(check.data(), nullptr, aclLength) != 0) return E_INVAL;
  if (otherOrder_) data.swap(check);
  const uint32_t hash = hashAcl(aclLength, reinterpret_cast<const char*>(data.data()));
  const int need = aclRecordSize(aclLength);
  const int bs = blocks_->blockSize();
  if (need > usableBlockSize() - int(sizeof(AclFileHeaderRec))) return E_INVAL;

  // Held from the scan to the write, otherwise two stores could pick the same run or store one ACL
  // twice.
  ThMutexHolder g(&storeMutex_);
  const int64_t n = blocks_->nBlocks();
  std::vector<uint8_t> blk(static_cast<size_t>(bs)), chosen;
  Place fit;
  for (int64_t b = 0; b < n; b++) {
    if (Errno rc = blocks_->readBlock(b, blk.data())) return rc;
    if (b == 0)
      if (Errno rc = checkHeader(blk.data())) return rc;
    int dup = -1;
    const int64_t before = fit.block;
    if (Errno rc = scanBlock(b, blk.data(), data.data(), aclLength, hash, need, &dup, &fit)) return rc;
    if (dup >= 0) {
      auto* r = reinterpret_cast<AclRecordHdrRec*>(blk.data() + dup);
      // Taken into use again before a collection drops it.
      if (r->flags.get() & AclRecUnref) {
        r->flags.set(uint16_t(r->flags.get() & ~AclRecUnref));
        if (Errno rc = blocks_->writeBlock(b, blk.data())) return rc;
      }
      *aclId = unsigned((b * bs + dup) / AclUnit);
      return E_OK;
    }
    // The block is copied when it first offers a run, because the scan goes on through later
    // blocks for a duplicate and reuses blk.
    if (fit.block == b && before != b) chosen = blk;
  }
  bool append = false;
  if (fit.block < 0) {
    // Keeps each byte offset below 2^36, so that offset / 16 fits the 32-bit id.
    if ((n + 1) * int64_t(bs) >= AclFileMaxBytes) return E_FBIG;
    chosen.assign(size_t(bs), 0);
    aclFormatBlock(chosen.data(), blocks_->blockSize(), n);
    fit = Place{n, firstRecord(n), usableBlockSize() - firstRecord(n)};
    append = true;
  }
  uint8_t* p = chosen.data() + fit.offset;
  memset(p, 0, size_t(need));
  auto* r = reinterpret_cast<AclRecordHdrRec*>(p);
  r->flags.set(0);
  r->dataLen.set(uint16_t(aclLength));
  r->hashVal.set(hash);
  memcpy(p + HdrLen, data.data(), size_t(aclLength));
  // The rest of the run is marked anew: 48 bytes taken from a run of 96 leave marks of 48, 32 and
  // 16.
  aclMarkFreeRun(chosen.data(), fit.offset + need, fit.offset + fit.run);
  const Errno rc = append ? blocks_->appendBlock(chosen.data()) : blocks_->writeBlock(fit.block, chosen.data());
  if (rc != E_OK) return rc;
  *aclId = unsigned((fit.block * bs + fit.offset) / AclUnit);
  return E_OK;
}
