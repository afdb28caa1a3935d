// The buffer cache's cached file blocks on a file system of 1 MiB blocks
// with two data replicas and its log, each against the work of the layers
// underneath on the same bytes:
//
//   hit     OpenFile::acquireBuffer of a cached valid block (ro), the fast
//           path of makeBufferValid, a copy of 4 KiB (at block offset 256
//           KiB) or of the whole 1 MiB out of its buffer, the release;
//           against SharedHashTab::lookupAndHold of the same key, the copy
//           of the same bytes out of the held descriptor's buffer and the
//           hold's release. Counts the hits (the window held the bytes
//           before makeBufferValid), the bytes copied, the disk reads.
//   miss    makeBufferValid of a block with no buffer (uncached and
//           acquired afresh before each iteration, timing paused), whole
//           (1 MiB) or a 4 KiB window at block offset 256 KiB; against
//           StripeGroup::readRepDAData of the same address and sectors
//           into a page-pool buffer of each block's own, as the cache
//           places each block in memory of its own (one buffer used over
//           and over is memory the device's transfers find ready, which a
//           miss's buffer is not: some 10 % less time for 1 MiB here). A
//           round of 32 blocks on both sides. Counts the blocks read and,
//           from the disks' own counts, the reads and the KiB moved.
//   flush   flushBuffer of a dirty 1 MiB block in place (marked dirty
//           before each iteration, timing paused): the logger's begin
//           record appended and forced, both replicas written, the done
//           record; against writeRepDAData of the same replicas from the
//           same memory, alone and after a durable one-sector write on
//           disk 1 (the I/O of the flush: on a device with a write cache
//           the forced record waits for the replicas written before it). A
//           round of 4 blocks. Counts the blocks flushed (left clean), the
//           blocks written, the disks' writes and KiB moved, the log
//           records.
//   modify  modifyBuffer (flags 0, as a write: the modification time set)
//           of a whole 1 MiB block into its valid cached buffer; against
//           memcpy of the same bytes into the same memory. Counts the
//           bytes copied.
//
// The disks are files opened for direct I/O: the miss and flush figures
// include the device's time on both sides. Time ratios are printed; a
// throughput target t reads as a time ratio of at most 1/t. A measured case
// whose code answers an error is skipped with it, and its ratio is not
// printed.

#include <cstdio>
#include <string>

#include "bench/bufcache/BufBenchWorld.h"

namespace {

World* world = nullptr;

constexpr int64_t HitBlock = 0;
constexpr int64_t ModifyBlock = 1;
constexpr int64_t FlushFirst = 2;
constexpr int FlushBlocks = 4;
constexpr int64_t MissFirst = 8;
constexpr int MissBlocks = 32;
static_assert(MissFirst + MissBlocks <= BbBlocks);
constexpr int Window = 4096;
constexpr int WindowOffset = 256 * 1024;
// A sector of disk 1 that nothing else uses, between the indirect blocks
// and the data blocks.
const DiskAddr96 ForceSector = DiskAddr96::make(1, uint64_t(BbFirstSector - 8));

int offsetFor(int len) { return len == BbBlock ? 0 : WindowOffset; }

void skip(benchmark::State& state, const char* what, Errno rc) {
  char text[160];
  snprintf(text, sizeof text, "%s answered %d%s", what, int(rc), rc == E_NOSYS ? " (not available)" : "");
  state.SkipWithError(text);
}

// Block b acquired by op in mode and made valid whole.
Errno cachedWhole(FSOperation& op, int64_t b, LockModeEnum mode) {
  if (Errno rc = op.acquireBuffer(b, mode, world->file(), ACQ_FILE_BLOCK)) return rc;
  return op.activeBuf->makeBufferValid(&op, 0, 0, 0);
}

// Block b acquired by op in mode with no buffer: a descriptor that holds
// one is uncached first, as recycling leaves it, and acquired again (its
// address then read from the metadata).
Errno acquireUncached(FSOperation& op, int64_t b, LockModeEnum mode) {
  for (int k = 0; k < 2; k++) {
    if (Errno rc = op.acquireBuffer(b, mode, world->file(), ACQ_FILE_BLOCK)) return rc;
    BufferDesc* d = op.activeBuf;
    if (d->dataBufP == nullptr && !d->dataValid) return E_OK;
    d->cleanBuffer(0);
    op.releaseBuffer(b, 0, lmNL);
  }
  return E_BUSY;
}

// The bytes of the window as block bytes [off, off + len), or null.
const char* windowBytes(const BufferDesc* d, int off, int len) {
  if (!d->dataValid || d->dataBufP == nullptr || off < d->blockOffset + d->bufferOffset ||
      off + len > d->windowEnd())
    return nullptr;
  return d->dataBufP->getDataP() + (off - d->blockOffset);
}

void ioCounters(benchmark::State& state, const World::IO& before) {
  const World::IO moved = world->io() - before;
  state.counters["disk reads"] = countPerIteration(double(moved.reads));
  state.counters["disk writes"] = countPerIteration(double(moved.writes));
  state.counters["KiB moved"] = countPerIteration(double(moved.bytes) / 1024);
}

// ---- Hit.

// The end of a run of copies out of the hit block: its error or the bytes
// checked, the copy buffer given back, the counters.
void endCopies(benchmark::State& state, Errno rc, const char* what, bufmgr::Buffer* out, int off, int len,
               int64_t hits, int64_t copied, const World::IO& before) {
  if (rc != E_OK) skip(state, what, rc);
  else if (!World::holdsKnown(out->getDataP(), HitBlock, off, len)) state.SkipWithError("wrong bytes");
  delete out;
  state.counters["hits"] = countPerIteration(double(hits));
  state.counters["KiB copied"] = countPerIteration(double(copied) / 1024);
  ioCounters(state, before);
}

void BM_Hit(benchmark::State& state) {
  const int len = int(state.range(0));
  const int off = offsetFor(len);
  {
    FSOperation op;
    if (Errno rc = cachedWhole(op, HitBlock, lmXW)) return skip(state, "makeBufferValid", rc);
  }
  bufmgr::Buffer* out = baselineBuffer(BbBlock);
  if (out == nullptr) return state.SkipWithError("no buffer");
  const World::IO before = world->io();
  int64_t hits = 0, copied = 0;
  Errno rc = E_OK;
  const char* what = "acquireBuffer";
  FSOperation op;
  for (auto _ : state) {
    if ((rc = op.acquireBuffer(HitBlock, lmRO, world->file(), ACQ_FILE_BLOCK)) != E_OK) break;
    BufferDesc* d = op.activeBuf;
    hits += windowBytes(d, off, len) != nullptr;
    if ((rc = d->makeBufferValid(&op, off, len, 0)) != E_OK) {
      what = "makeBufferValid";
      break;
    }
    memcpy(out->getDataP(), d->dataBufP->getDataP() + (off - d->blockOffset), size_t(len));
    benchmark::ClobberMemory();
    copied += len;
    op.releaseBuffer(HitBlock, 0, lmNL);
  }
  op.releaseBuffer(HitBlock, 0, lmNL);
  endCopies(state, rc, what, out, off, len, hits, copied, before);
}

void BM_LookupCopy(benchmark::State& state) {
  const int len = int(state.range(0));
  const int off = offsetFor(len);
  {
    FSOperation op;
    if (Errno rc = cachedWhole(op, HitBlock, lmXW)) return skip(state, "makeBufferValid", rc);
  }
  bufmgr::Buffer* out = baselineBuffer(BbBlock);
  if (out == nullptr) return state.SkipWithError("no buffer");
  SharedHashTab* t = globalFS->BufferHTP;
  const FileMetadata& m = world->file()->metadata;
  const ObjKey key = BufferDesc::keyOf(m.indBlockHashKey1, m.inodeNumber(), HitBlock);
  const World::IO before = world->io();
  int64_t hits = 0, copied = 0;
  Errno rc = E_OK;
  for (auto _ : state) {
    CacheObj* o = nullptr;
    if ((rc = t->lookupAndHold(&o, key, world->fs(), 0)) != E_OK) break;
    const char* from = windowBytes(static_cast<BufferDesc*>(o), off, len);
    hits += from != nullptr;
    if (from != nullptr) memcpy(out->getDataP(), from, size_t(len));
    benchmark::ClobberMemory();
    copied += from != nullptr ? len : 0;
    o->cacheObjReleM();
  }
  endCopies(state, rc, "lookupAndHold", out, off, len, hits, copied, before);
}

// ---- Miss.

void BM_Miss(benchmark::State& state) {
  const int len = int(state.range(0));
  const int off = offsetFor(len);
  const World::IO before = world->io();
  int64_t blocks = 0;
  Errno rc = E_OK;
  const char* what = "acquireBuffer";
  bool right = true;
  int i = 0;
  FSOperation op;
  for (auto _ : state) {
    state.PauseTiming();
    // The last block read holds the known bytes; the next one has no
    // buffer.
    if (op.activeBuf != nullptr) {
      const char* p = windowBytes(op.activeBuf, off, len);
      right = right && p != nullptr && World::holdsKnown(p, op.activeBlock(), off, len);
    }
    const int64_t b = MissFirst + i;
    if (++i == MissBlocks) i = 0;
    rc = acquireUncached(op, b, lmRO);
    state.ResumeTiming();
    if (rc != E_OK) break;
    if ((rc = op.activeBuf->makeBufferValid(&op, off, len, 0)) != E_OK) {
      what = "makeBufferValid";
      break;
    }
    blocks++;
  }
  if (rc == E_OK && op.activeBuf != nullptr) {
    const char* p = windowBytes(op.activeBuf, off, len);
    right = right && p != nullptr && World::holdsKnown(p, op.activeBlock(), off, len);
  }
  ioCounters(state, before);
  // Nothing read stays in memory for the next run.
  if (op.activeBuf != nullptr) {
    op.activeBuf->cleanBuffer(0);
    op.releaseBuffer(op.activeBlock(), 0, lmNL);
  }
  if (rc != E_OK) skip(state, what, rc);
  else if (!right) state.SkipWithError("wrong bytes");
  state.counters["blocks read"] = countPerIteration(double(blocks));
}

void BM_DiskRead(benchmark::State& state) {
  const int len = int(state.range(0));
  const int off = offsetFor(len);
  // A buffer of its own for each block, as each cached block has one.
  std::vector<bufmgr::Buffer*> bufs;
  for (int k = 0; k < MissBlocks; k++) {
    bufs.push_back(baselineBuffer(len));
    if (bufs.back() == nullptr) {
      for (bufmgr::Buffer* b : bufs) delete b;
      return state.SkipWithError("no buffer");
    }
  }
  StripeGroup* sg = world->fs();
  const uint32_t ino = world->ino();
  const World::IO before = world->io();
  int64_t blocks = 0;
  Errno rc = E_OK;
  bool right = true;
  int last = -1;
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (last >= 0) right = right && World::holdsKnown(bufs[size_t(last)]->getDataP(), MissFirst + last, off, len);
    const int k = i;
    if (++i == MissBlocks) i = 0;
    char* to = bufs[size_t(k)]->getDataP();
    memset(to, 0, size_t(len));
    state.ResumeTiming();
    fsDiskAddr a = World::address(MissFirst + k);
    a.incSectorAddress(off / Sector);
    if ((rc = sg->readRepDAData(a, len / Sector, to, len, 1, nullptr, nullptr, 0, int32_t(ino), MissFirst + k)) !=
        E_OK)
      break;
    last = k;
    blocks++;
  }
  if (rc == E_OK && last >= 0)
    right = right && World::holdsKnown(bufs[size_t(last)]->getDataP(), MissFirst + last, off, len);
  ioCounters(state, before);
  for (bufmgr::Buffer* b : bufs) delete b;
  if (rc != E_OK) skip(state, "readRepDAData", rc);
  else if (!right) state.SkipWithError("wrong bytes");
  state.counters["blocks read"] = countPerIteration(double(blocks));
}

// ---- Flush.

// The flush blocks acquired xw and valid whole, one operation each.
struct FlushBlocksHeld {
  FSOperation ops[FlushBlocks];
  Errno rc = E_OK;
  FlushBlocksHeld() {
    for (int k = 0; k < FlushBlocks && rc == E_OK; k++) rc = cachedWhole(ops[k], FlushFirst + k, lmXW);
  }
};

void BM_Flush(benchmark::State& state) {
  FlushBlocksHeld held;
  if (held.rc != E_OK) return skip(state, "makeBufferValid", held.rc);
  const World::IO before = world->io();
  const int64_t records = world->logRecords();
  int64_t flushed = 0;
  Errno rc = E_OK;
  bool room = true;
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    BufferDesc* d = held.ops[i].activeBuf;
    if (++i == FlushBlocks) i = 0;
    d->markDirty();
    room = world->keepLogRoom();
    state.ResumeTiming();
    if (!room) break;
    if ((rc = d->flushBuffer(0)) != E_OK) break;
    flushed += !d->isDirty();
  }
  ioCounters(state, before);
  state.counters["log records"] = countPerIteration(double(world->logRecords() - records));
  state.counters["blocks flushed"] = countPerIteration(double(flushed));
  for (FSOperation& op : held.ops)
    if (op.activeBuf != nullptr) op.activeBuf->markClean();
  if (!room) state.SkipWithError("log room");
  else if (rc != E_OK) skip(state, "flushBuffer", rc);
}

// With forced (1): each iteration's replica writes follow a durable
// one-sector write on disk 1, as the flush's forced begin record does: on
// a device with a write cache that write waits for the replicas written
// before it, which the time of the plain writes alone leaves out.
void BM_ReplicaWrites(benchmark::State& state) {
  const bool forced = state.range(0) != 0;
  FlushBlocksHeld held;
  if (held.rc != E_OK) return skip(state, "makeBufferValid", held.rc);
  StripeGroup* sg = world->fs();
  const uint32_t ino = world->ino();
  ::Buffer* sector = ::Buffer::newBuffer(Sector, BufLogData);
  memset(sector->getDataP(), 0, Sector);
  const World::IO before = world->io();
  const int64_t records = world->logRecords();
  int64_t written = 0;
  Errno rc = E_OK;
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int k = i;
    if (++i == FlushBlocks) i = 0;
    BufferDesc* d = held.ops[k].activeBuf;
    state.ResumeTiming();
    if (forced && (rc = sg->writeDA(ForceSector, 1, sector, 0)) != E_OK) break;
    if ((rc = sg->writeRepDAData(World::address(FlushFirst + k), BbBlockSectors, d->dataBufP->getDataP(),
                                 d->dataBufP->getDataLen(), 1 | 4, 0, int32_t(ino), FlushFirst + k)) != E_OK)
      break;
    written++;
  }
  ioCounters(state, before);
  state.counters["log records"] = countPerIteration(double(world->logRecords() - records));
  state.counters["blocks written"] = countPerIteration(double(written));
  delete sector;
  if (rc != E_OK) skip(state, "writeRepDAData", rc);
}

// ---- Modify.

void BM_Modify(benchmark::State& state) {
  FSOperation op;
  if (Errno rc = cachedWhole(op, ModifyBlock, lmXW)) return skip(state, "makeBufferValid", rc);
  BufferDesc* d = op.activeBuf;
  // The block's own bytes: the block stays as the disks hold it.
  bufmgr::Buffer* src = baselineBuffer(BbBlock);
  if (src == nullptr) return state.SkipWithError("no buffer");
  memcpy(src->getDataP(), d->dataBufP->getDataP(), BbBlock);
  int64_t copied = 0;
  Errno rc = E_OK;
  for (auto _ : state) {
    FilePosition pos{ModifyBlock * BbBlock, ModifyBlock, 0};
    if ((rc = d->modifyBuffer(&op, src->getDataP(), BbBlock, &pos, 0)) != E_OK) break;
    copied += pos.offset - ModifyBlock * BbBlock;
  }
  const bool dirty = d->isDirty();
  d->markClean();
  const bool right = World::holdsKnown(d->dataBufP->getDataP(), ModifyBlock, 0, BbBlock);
  delete src;
  if (rc != E_OK) skip(state, "modifyBuffer", rc);
  else if (!dirty || !right) state.SkipWithError(dirty ? "wrong bytes" : "block not dirty");
  state.counters["KiB copied"] = countPerIteration(double(copied) / 1024);
}

void BM_Memcpy(benchmark::State& state) {
  FSOperation op;
  if (Errno rc = cachedWhole(op, ModifyBlock, lmXW)) return skip(state, "makeBufferValid", rc);
  BufferDesc* d = op.activeBuf;
  bufmgr::Buffer* src = baselineBuffer(BbBlock);
  if (src == nullptr) return state.SkipWithError("no buffer");
  memcpy(src->getDataP(), d->dataBufP->getDataP(), BbBlock);
  int64_t copied = 0;
  for (auto _ : state) {
    memcpy(d->dataBufP->getDataP(), src->getDataP(), BbBlock);
    benchmark::ClobberMemory();
    copied += BbBlock;
  }
  const bool right = World::holdsKnown(d->dataBufP->getDataP(), ModifyBlock, 0, BbBlock);
  delete src;
  if (!right) state.SkipWithError("wrong bytes");
  state.counters["KiB copied"] = countPerIteration(double(copied) / 1024);
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(Window)->Arg(BbBlock)->UseRealTime(); }
BENCHMARK(BM_Hit)->Apply(sizes);
BENCHMARK(BM_LookupCopy)->Apply(sizes);
BENCHMARK(BM_Miss)->Apply(sizes);
BENCHMARK(BM_DiskRead)->Apply(sizes);
BENCHMARK(BM_Flush)->UseRealTime();
BENCHMARK(BM_ReplicaWrites)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_Modify)->UseRealTime();
BENCHMARK(BM_Memcpy)->UseRealTime();

void ratio(const RatioReporter& r, const char* what, const std::string& ours, const std::string& base,
           const char* target) {
  if (runRatios(r, ours, base).empty()) printf("ratio %-44s none: a side did not run or was skipped\n", what);
  else printRatio(r, what, ours, base, target);
}

}  // namespace

int main(int argc, char** argv) {
  world = new World;
  if (!world->start()) {
    fprintf(stderr, "buffercache_bench: set-up failed\n");
    return 1;
  }
  RatioReporter reporter;
  runInterleaved(argc, argv, 7, &reporter);
  printf("\ntime ratios (a throughput of at least t is a time ratio of at most 1/t)\n");
  const std::string w = "/" + std::to_string(Window) + "/real_time";
  const std::string m = "/" + std::to_string(BbBlock) + "/real_time";
  ratio(reporter, "hit, copy 4 KiB / look-up + memcpy", "BM_Hit" + w, "BM_LookupCopy" + w, "at most 1.5");
  ratio(reporter, "hit, copy 1 MiB / look-up + memcpy", "BM_Hit" + m, "BM_LookupCopy" + m, "at most 1.5");
  ratio(reporter, "miss 1 MiB / disk-layer read", "BM_Miss" + m, "BM_DiskRead" + m,
        "at most 1.11: throughput 0.9");
  ratio(reporter, "miss 4 KiB window / disk-layer read", "BM_Miss" + w, "BM_DiskRead" + w,
        "at most 1.11: throughput 0.9");
  ratio(reporter, "flush 1 MiB, 2 replicas / replica writes", "BM_Flush/real_time",
        "BM_ReplicaWrites/0/real_time", "at most 1.18: throughput 0.85");
  ratio(reporter, "flush / forced sector + replica writes", "BM_Flush/real_time", "BM_ReplicaWrites/1/real_time",
        "none: the same I/O");
  ratio(reporter, "modify whole 1 MiB block / memcpy", "BM_Modify/real_time", "BM_Memcpy/real_time",
        "at most 1.5");
  fflush(stdout);
  // The world's threads are parked in the daemon's pools: the process ends
  // without tearing them down.
  _exit(0);
}
