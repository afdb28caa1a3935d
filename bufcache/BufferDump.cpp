// "dump buffers": the block descriptors of each file system's cached
// files, read without their locks (a snapshot for a developer).

#include <cstdint>

#include "bufmgr/Buffer.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/DumpSections.h"
#include "lockmgr/SharedHashTab.h"
#include "bufcache/BufferDesc.h"
#include "bufcache/InodePrefetch.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"

namespace {

// Goes through uintptr_t so that a pointer becomes an unsigned long, the type the %lX conversions
// here expect.
unsigned long addr(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

// The logger's marks: what a block's write bracket has logged and done.
void dumpLogger(const UpdateLogger& u, const char* prefix) {
  dprintf("%supdate logger: firstUpdateLsn 0x%llX lastUpdateLsn 0x%llX doneLsn 0x%llX\n", prefix,
          static_cast<unsigned long long>(u.firstUpdateLsn), static_cast<unsigned long long>(u.lastUpdateLsn),
          static_cast<unsigned long long>(u.doneLsn));
}

// The cached files of sg that have descriptors, under the file table's
// mutex so that the chains stay put while they are walked.
void dumpFileSystem(StripeGroup* sg) {
  // The heading goes out before the table is looked up, so a file system with no cached files
  // still shows its name.
  dprintf("\nBuffers for stripe group %s:\n", sg->getFullName());
  SharedHashTab* t = SharedHashTab::ofClass(ocFile);
  if (t == nullptr) return;
  ThMutexHolder h(&t->tabMutex);
  for (int b = 0; b < t->nBuckets; b++) {
    for (BaseCacheObj* o = t->buckets[b]; o != nullptr; o = o->hashNextP) {
      // The class test must come before the cast below, which is only valid for an object of class
      // ocFile.
      if (o->isCompacted() || o->sgP != sg || o->objClass() != ocFile) continue;
      auto* f = static_cast<OpenFile*>(static_cast<CacheObj*>(o));
      if (f->bufDescHeadP == nullptr) continue;
      char key[ObjKeyTextSize];
      dprintf("\nOpenFile: ");
      dprintf("key %s, addr 0x%08lX\n", objKeyToString(f->key, key, sizeof key), addr(f));
      for (const BufferDesc* d = f->bufDescHeadP; d != nullptr; d = d->nextInFileP) d->xcdb();
    }
  }
}

// The request is ignored: the section takes no arguments and dumps every file system in the pinned
// table.
void dumpBuffers(const DumpRequest&) { QVSDumpBuffers(); }

}  // namespace

void BufferDesc::xcdb() const {
  dprintf("  BufferDesc: ");
  CacheObj::dump("  ", 0);
  // dataDirty and ioState are atomics, so each is loaded and cast to int before it can go through
  // the variable arguments.
  dprintf("    addrValid %d dataValid %d addrDirty %d synchedStale %d dataDirty %d ioState %d smallBufferUse %d\n",
          addrValid, dataValid, addrDirty, synchedStale, int(dataDirty.load()), int(ioState.load()),
          smallBufferUse);
  dprintf("    mapped %d mmapNeedFlush %d of.mmapDataP 0x%lX\n", mapped, mmapNeedFlush, 0ul);
  dprintf("    prefetched %d writebehind %d ownerInstP 0x%lX (0x%lX)\n", prefetched, writebehind,
          addr(ownerInstP), addr(ownerInstP));
  // The record exists only once lookupAndAddDSBlockM has allocated it; other blocks print nothing
  // here.
  if (const DSPrefetchBufState* s = dsPrefetchBufState) {
    dprintf("    dsPrefetchBufState at 0x%lX (0x%lX):\n", addr(s), addr(s));
    // The count is read without a lock, so it is clamped to the array: -3 prints no entries, and
    // MaxBlocks + 5 prints MaxBlocks.
    const int n = s->count < 0 ? 0 : s->count > DSPrefetchBufState::MaxBlocks ? DSPrefetchBufState::MaxBlocks : s->count;
    // Slot order is not age order once the record is full, since a new block then overwrites the
    // slot of its number modulo MaxBlocks.
    for (int i = 0; i < n; i++) dprintf("      %d: block %lld\n", i, static_cast<long long>(s->blocks[i]));
  }
  // The nanoseconds are padded to nine digits to read as a fraction: 5 seconds and 1234
  // nanoseconds print as 5.000001234.
  dprintf("    accessTime %u.%09d data block %lld\n", accessTime.seconds, int(accessTime.nanoseconds),
          static_cast<long long>(bufferdataBlockNum));
  // blockOffset plus bufferOffset is where the valid window starts in the block; fetchForKernel
  // takes a sum of 0 as a window from the block's start.
  dprintf("    blockOffset %d bufferOffset %d validBufferLength %d initDataLength %d\n", blockOffset,
          bufferOffset, validBufferLength, initDataLength);
  assigned.dump("    assigned disk addr:");
  synched.dump("    synched disk addr:");
  dprintf("    dataBufP 0x%08lX (0x%08lX) dataAddr 0x%08lX bufLen %d\n", addr(dataBufP), addr(dataBufP),
          addr(dataBufP != nullptr ? dataBufP->getDataP() : nullptr),
          dataBufP != nullptr ? dataBufP->getDataLen() : 0);
  dumpLogger(dataUpdate, "    ");
  // becomesClean leaves syncNum as it was, so it tells the generation of a listed block only while
  // isOnDirtyList is 1.
  dprintf("    nextBdOnDirtyP 0x%lX (0x%lX) prevBdOnDirtyP 0x%lX (0x%lX) syncNum %d isOnDirtyList %d\n",
          addr(nextBdOnDirtyP), addr(nextBdOnDirtyP), addr(prevBdOnDirtyP), addr(prevBdOnDirtyP), syncNum,
          isOnDirtyList);
  // The done and write-behind lists share this one pair of links, so list tells which chain they
  // belong to.
  dprintf("    nextBdOnListP 0x%lX (0x%lX) prevBdOnListP 0x%lX (0x%lX) list=%s\n", addr(nextBdOnListP),
          addr(nextBdOnListP), addr(prevBdOnListP), addr(prevBdOnListP), whichBufListName(list));
  dprintf("    dataCopiedSnapId %d\n", dataCopiedSnapId);
}

void QVSDumpBuffers() {
  StripeGroup* sgs[MAX_STRIPE_GROUPS];
  const int n = StripeGroupCfg::pinSGTable(sgs);
  for (int i = 0; i < n; i++)
    if (sgs[i] != nullptr && sgs[i]->fsP != nullptr) dumpFileSystem(sgs[i]);
  // The same array and count go back to the unpin, so a return added above would leave the table
  // pinned.
  StripeGroupCfg::unpinSGTable(sgs, n);
}

void registerBufferDump() {
  registerDumpSection({DumpOrderBuffers, {"buffers"}, DumpMatchWhole, "buffers", true, false, dumpBuffers, false});
  registerDumpSection({DumpOrderInodePref, {"inodepref"}, DumpMatchWhole, "inodepref", true, false,
                       [](const DumpRequest&) { InodePrefetchInstance::DumpAll(); }, false});
}
