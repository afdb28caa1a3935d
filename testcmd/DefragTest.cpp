// The debug console's defragmentation of one file and its attribute
// record: the file opened as a per-file step opens it, its addresses taken
// before and after the pass, the differences printed.

#include "testcmd/DefragTest.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "fs/AllocOpen.h"
#include "fs/InodeFormat.h"
#include "openfile/FSOperation.h"
#include "inode/filedata/FileStepOpen.h"
#include "inode/IndBlockDesc.h"
#include "inode/InodeAttrRecord.h"
#include "openfile/OpenFile.h"
#include "stripe/DefragData.h"
#include "stripe/StripeGroup.h"
#include "testcmd/LLFileTest.h"

namespace {

constexpr int ConsoleErr = 2;
// The file's purpose as the step opens it.
constexpr int OpenForStep = 2;
// A candidate state of the file other than indirect blocks only.
constexpr int32_t DataAndIndirect = 1;
// The data blocks compared at most; a larger file's later blocks move
// unlisted.
constexpr int64_t MaxListedBlocks = 4096;

}  // namespace

// Two replicas at disk 3 sector 1024 and disk 5 sector 2048 give "3:1024,5:2048". The special
// forms are answered before any replica is read.
std::string addrText(const fsDiskAddr& a) {
  if (a.isNULL()) return "NULL";
  if (a.isBroken()) return "broken";
  if (a.isDITTO()) return "DITTO";
  std::string s;
  for (int r = 0; r < a.nReplicas && r < MAX_REPLICAS; r++) {
    // Enough for the longest piece: a comma, 11 characters of disk number, a colon, 20 digits of
    // sector and the terminator make 34.
    char one[48];
    snprintf(one, sizeof one, "%s%d:%llu", r > 0 ? "," : "", a.addrs[r].getDiskNum(),
             static_cast<unsigned long long>(a.addrs[r].getSector()));
    s += one;
  }
  return s;
}

namespace {

struct IndEntry {
  int level;
  int64_t index;
  fsDiskAddr addr;
};

// The file's block addresses: its data blocks up to the listed limit, and
// its indirect blocks below the inode on the metanode.
struct Addresses {
  std::vector<fsDiskAddr> data;
  std::vector<IndEntry> ind;
};
// Appends to out, so the caller passes an empty one; after an error it holds only what was read up
// to then. The inode must have been read first, as the indirect walk takes its depth from it.
Errno takeAddresses(OpenFile* f, Addresses* out) {
  FileMetadata& m = f->metadata;
  int64_t last;
  {
    // The holder ends with this block, before the address lookups begin.
    AVPHolder a;
    last = m.lastDataBlock;
  }
  for (int64_t b = 0; b <= last && b < MaxListedBlocks; b++) {
    fsDiskAddr a;
    const Errno rc = m.retrieveDataBlockDiskAddr(b, nullptr, &a, nullptr, 0);
    // A block without an address is still pushed, which keeps data[b] the entry of block b.
    if (rc != E_OK && rc != E_NO_BLOCK_ADDR) return rc;
    out->data.push_back(a);
  }
  // On a node that is neither the metanode nor becoming it, the indirect list stays empty and the
  // call still succeeds, so no indirect moves are printed.
  if (!f->mnodeStatusIs(BECOMING_MN | ACTIVE_MN)) return E_OK;
  for (int level = INDLEV_LEAF; level < m.inode.indirectionLevel(); level++) {
    // Each search starts one past the last index found. With blocks at 0 and 5 the calls ask from
    // 0, 1 and 6, and the last gets null, which ends the level.
    for (int64_t next = 0;;) {
      indBlockDesc* d = nullptr;
      if (Errno rc = m.accessNextIndBlock(level, next, 1, &d)) return rc;
      if (d == nullptr) break;
      next = d->getIndex() + 1;
      // The address is copied out before the descriptor is released, after which d is not touched.
      out->ind.push_back({level, d->getIndex(), d->assignedIndDA});
      m.releaseIndirectBlock(d);
    }
  }
  return E_OK;
}

// The size counts too: an address with the same location but another number of subblocks is
// reported as changed.
bool same(const fsDiskAddr& a, const fsDiskAddr& b) { return a.nSubblocks == b.nSubblocks && a.compAddr(b); }

// Only blocks present in both lists are compared, so one gained or lost during the pass prints
// nothing. Indirect blocks are paired by level and index, not by position in the list.
void printMoves(const Addresses& before, const Addresses& after) {
  for (size_t b = 0; b < before.data.size() && b < after.data.size(); b++)
    if (!same(before.data[b], after.data[b]))
      dprintf("block %zu: %s -> %s\n", b, addrText(before.data[b]).c_str(), addrText(after.data[b]).c_str());
  for (const IndEntry& x : before.ind)
    for (const IndEntry& y : after.ind)
      if (x.level == y.level && x.index == y.index && !same(x.addr, y.addr))
        dprintf("indirect %d %lld: %s -> %s\n", x.level, static_cast<long long>(x.index),
                addrText(x.addr).c_str(), addrText(y.addr).c_str());
}

// The file's inode read; only a live user file is worked on.
Errno readUserInode(OpenFile* f) {
  FileMetadata& m = f->metadata;
  if (Errno rc = m.getInode(0xFFFFFFFF, FileMetadata::GI_NO_STATS, nullptr)) return rc;
  return m.inode.status() == InodeUserFile ? Errno(E_OK) : Errno(E_NOENT);
}

// "d[,d...]" into the pass's table of nDisks slots.
bool parseDisks(const char* list, int nDisks, std::vector<int32_t>* pass) {
  // Slots not named stay -1 and named ones become 0: "0,2" with 4 disks gives 0, -1, 0, -1. Naming
  // a disk twice changes nothing.
  pass->assign(size_t(nDisks), -1);
  const char* p = list;
  while (*p != '\0') {
    char* end = nullptr;
    const long d = strtol(p, &end, 10);
    // Refuses an empty item as in "0,,2", a negative or too large number, and trailing text as in
    // "1x". pass may be partly filled by then.
    if (end == p || d < 0 || d >= nDisks || (*end != ',' && *end != '\0')) return false;
    (*pass)[size_t(d)] = 0;
    p = *end == ',' ? end + 1 : end;
  }
  return true;
}

}  // namespace

bool runDefragTest(const char* rest) {
  char name[SG_NAME_MAX] = "";
  char disks[256] = "";
  char opt[8] = "";
  int ino = -1;
  // Each width leaves a byte for the terminator, so SG_NAME_MAX must be at least 256.
  const int got = sscanf(rest, " %255s %d %255s %7s", name, &ino, disks, opt);
  if (got < 3 || ino < 0 || (got == 4 && strcmp(opt, "ind") != 0)) {
    dprintf("usage: test defrag sgname inode disk[,disk...] [ind]\n");
    return false;
  }
  StripeGroup* sg = nullptr;
  Errno rc = useTestFs(name, &sg);
  // The line was well formed, hence true. When sg is set but rc is an error, the steps below are
  // skipped and control still reaches EndUse.
  if (sg == nullptr) return true;
  defragData dd;
  dd.sgP = sg;
  dd.curIno = ino;
  dd.curInoFragm = got == 4 ? DEFRAG_IND_ONLY : DataAndIndirect;
  if (rc == E_OK && !parseDisks(disks, sg->sgDesc.nDiskDataItems, &dd.diskPass)) {
    dprintf("defrag %s: no such disk in \"%s\"\n", name, disks);
    rc = E_INVAL;
  }
  if (rc == E_OK) rc = openForAllocation(sg, ConsoleErr);
  if (rc == E_OK) {
    rc = runFileStep(sg, FileUID{0, uint32_t(ino), 0}, OpenForStep, [&](FSOperation& op, OpenFile* f) {
      Addresses before, after;
      Errno e = readUserInode(f);
      if (e == E_OK) e = takeAddresses(f, &before);
      // Without a full list from before there is nothing to compare, so the step ends before the
      // pass moves a block.
      if (e != E_OK) return e;
      e = f->metadata.defragFile(&op, &dd);
      // Listed even when the pass failed, to show blocks it moved before the error. A failure of
      // this second listing only drops the output; the step's result stays that of defragFile.
      if (takeAddresses(f, &after) == E_OK) printMoves(before, after);
      return e;
    });
  }
  // rc is the first error of any stage, so it can come from before the pass.
  dprintf("defragFile returns %d\n", rc);
  sg->EndUse();
  return true;
}

bool runIattrTest(const char* rest) {
  char name[SG_NAME_MAX] = "";
  int ino = -1;
  if (sscanf(rest, " %255s %d", name, &ino) != 2 || ino < 0) {
    dprintf("usage: test iattr sgname inode\n");
    return false;
  }
  StripeGroup* sg = nullptr;
  Errno rc = useTestFs(name, &sg);
  if (sg == nullptr) return true;
  // The record lives outside the step: it is filled while the file is open and printed after the
  // step has ended.
  orvo_iattr r{};
  if (rc == E_OK) {
    rc = runFileStep(sg, FileUID{0, uint32_t(ino), 0}, OpenForStep, [&](FSOperation&, OpenFile* f) {
      const Errno e = readUserInode(f);
      if (e == E_OK) f->metadata.cachedInode2iattr(reinterpret_cast<char*>(&r), int(sizeof r));
      return e;
    });
  }
  // After an error only the closing line with its code is printed, never a record of zeros.
  if (rc == E_OK) {
    dprintf("version %u\nlength %u\nmode 0%o\nuid %u\ngid %u\ninode %u\ngeneration 0x%x\nnlink %u\n"
            "flags 0x%04x\natime %u.%09u\nmtime %u.%09u\nctime %u.%09u\nrdev 0x%x\nacl %u\n"
            "modsnapid %d\n",
            r.version, r.recordLength, r.mode, r.uid, r.gid, r.inode, r.generation, unsigned(r.nlink),
            unsigned(r.flags), r.atime[0], r.atime[1], r.mtime[0], r.mtime[1], r.ctime[0], r.ctime[1], r.rdev,
            r.hasAccessAcl, r.fileModifiedSnapId);
  }
  dprintf("iattr %s %d: err %d\n", name, ino, rc);
  sg->EndUse();
  return true;
}
