// The debug console's inode-scan commands: the read-ahead settings and
// state, and the seams the tests and the benchmark drive scans through.

#include "testcmd/IScanTest.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "bufmgr/Buffer.h"
#include "classes/basic/DumpOutput.h"
#include "disk/Buffer.h"
#include "inode/FileSystem.h"
#include "bufcache/InodeScanInstance.h"
#include "inode/LLOpenFile.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"

namespace {

// Parses console lines for the inode-scan commands and turns them into calls on InodeScanInstance,
// whose clock, read-ahead and counters are shared by the scans. A false return means the line was
// malformed; a command that was understood but failed prints its error and still returns true. The
// bench path looks up a stripe group, runs one of two read loops over its inode file, prints time
// and counter differences, then gives the group back.
constexpr int ConsoleErr = 2;

// The held clock: a fixed start, so that no held time reads as the zero
// time of a scan that never fetched.
std::atomic<long long> heldMs{0};
// Splits the held milliseconds into the two parts of the time: 1500 gives 1001 and 500000000.
HiResTime heldClock() {
  const long long ms = heldMs.load();
  return HiResTime(1000u + unsigned(ms / 1000), unsigned(ms % 1000) * 1000000u);
}

void busyWork(int us) {
  if (us <= 0) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
  while (std::chrono::steady_clock::now() < until) {
  }
}

// Scans of the live inode file one after another, each to its end, until n
// blocks came back; the requests as the kernel's handler makes them.
Errno benchScan(StripeGroup* sg, long long fileBlocks, int n, int us, int* blocks) {
  // Static, so that a later bench run does not reuse the id of an earlier scan; each pass over the
  // file takes a fresh one.
  static long long nextId = 1LL << 40;
  *blocks = 0;
  while (*blocks < n) {
    const long long id = nextId++;
    // Runs one request past the last block, since that request is what ends a scan: with 3 blocks
    // it asks for 0 to 3, and the last brings no buffer.
    for (long long b = 0; b <= fileBlocks; b++) {
      InodeScanInstance* isi = nullptr;
      if (Errno rc = InodeScanInstance::getInstance(sg, 0, id, &isi)) return rc;
      bufmgr::Buffer* buf = nullptr;
      int len = 0;
      const Errno rc = isi->getNextBlock(b, &buf, &len);
      // Released before rc is looked at, so the error return does not keep the instance.
      isi->releaseInstance();
      if (rc != E_OK) return rc;
      if (buf == nullptr) break;  // past the end: the instance went
      InodeScanInstance::freeBlock(buf);
      ++*blocks;
      busyWork(us);
      if (*blocks == n) {
        // The scan's end, so that its read-ahead goes with it.
        if (InodeScanInstance::getInstance(sg, 0, id, &isi) == E_OK) {
          isi->getNextBlock(fileBlocks, &buf, &len);
          isi->releaseInstance();
          InodeScanInstance::freeBlock(buf);
        }
        break;
      }
    }
  }
  return E_OK;
}

Errno benchSync(LLOpenFile* f, long long fileBlocks, int n, int us, int* blocks) {
  *blocks = 0;
  // One buffer serves all the reads and is freed on every return path.
  std::unique_ptr<Buffer> buf(Buffer::newBuffer(f->dataBytesPerFileBlock, BufIscan));
  if (buf == nullptr) return E_NOMEM;
  for (int i = 0; i < n; i++) {
    // Block numbers wrap at the end of the file: 5 reads of a 3-block file take 0, 1, 2, 0, 1. On
    // an error *blocks keeps the number of reads that finished.
    if (Errno rc = f->readBlock(i % fileBlocks, buf.get(), LLReadLock | LLReadValidateInodes | LLReadFromNewer,
                                nullptr, nullptr))
      return rc;
    ++*blocks;
    busyWork(us);
  }
  return E_OK;
}

bool bench(const char* rest) {
  char mode[8] = "", name[64] = "";
  int n = 0, us = 0;
  if (sscanf(rest, " %7s %63s %d %d", mode, name, &n, &us) != 4 || n <= 0 || us < 0 ||
      (strcmp(mode, "scan") != 0 && strcmp(mode, "sync") != 0))
    return false;
  StripeGroup* sg = nullptr;
  if (StripeGroupCfg::useAndVerifyStripeGroup(&sg, name, ConsoleErr, 0) != E_OK) {
    dprintf("stripe group \"%s\" not found.\n", name);
    return true;
  }
  // From here on the use of sg is held, so each way out has to call EndUse.
  LLOpenFile* f = sg->fsP != nullptr ? sg->fsP->inodeFileP : nullptr;
  if (f == nullptr || f->dataBytesPerFileBlock <= 0) {
    dprintf("iscan bench %s: file system not open\n", mode);
    sg->EndUse();
    return true;
  }
  const long long fileBlocks = f->fileSize() / f->dataBytesPerFileBlock;
  const InodeScanInstance::Counts before = InodeScanInstance::counts();
  int blocks = 0;
  const auto t0 = std::chrono::steady_clock::now();
  // The mode was checked above to be "scan" or "sync", so the second letter tells them apart.
  const Errno rc = mode[1] == 'c' ? benchScan(sg, fileBlocks, n, us, &blocks)
                                  : benchSync(f, fileBlocks, n, us, &blocks);
  // The time includes the busy work, at least us microseconds for each block returned.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
  const InodeScanInstance::Counts after = InodeScanInstance::counts();
  dprintf("iscan bench %s: err %d blocks %d fileBlocks %lld ns %lld prefetched %d ready %d wait %d sync %d\n",
          mode, int(rc), blocks, fileBlocks, static_cast<long long>(ns), after.prefetch - before.prefetch,
          after.ready - before.ready, after.wait - before.wait, after.sync - before.sync);
  sg->EndUse();
  return true;
}

}  // namespace

bool runIScanPref(const char* rest) {
  int depth = -1, threads = -1;
  const int n = sscanf(rest, " %d %d", &depth, &threads);
  // An empty line makes sscanf return EOF, which is negative, so the settings stay and only the
  // state is printed.
  if (n >= 1 && depth >= 0) InodeScanInstance::SetPrefetch(depth, n >= 2 ? threads : -1);
  InodeScanInstance::DumpAll();
  return true;
}

bool runIScanTest(const char* rest) {
  char word[16] = "", arg[16] = "";
  if (sscanf(rest, " %15s", word) != 1) return false;
  const char* after = strstr(rest, word) + strlen(word);
  if (strcmp(word, "clock") == 0) {
    long long ms = 0;
    if (sscanf(after, " %15s", arg) == 1 && strcmp(arg, "real") == 0) {
      InodeScanInstance::setClock(nullptr);
      dprintf("iscan clock real\n");
      return true;
    }
    if (sscanf(after, " %lld", &ms) != 1 || ms < 0) return false;
    // Stored before the clock is installed, so that its first reading already has the new time.
    heldMs.store(ms);
    InodeScanInstance::setClock(heldClock);
    dprintf("iscan clock %lld\n", ms);
    return true;
  }
  if (strcmp(word, "hold") == 0) {
    if (sscanf(after, " %15s", arg) != 1 || (strcmp(arg, "on") != 0 && strcmp(arg, "off") != 0))
      return false;
    // The second letter is 'n' in "on" and 'f' in "off".
    InodeScanInstance::holdReadAhead(arg[1] == 'n');
    dprintf("iscan hold %s\n", arg);
    return true;
  }
  if (strcmp(word, "recycle") == 0) {
    InodeScanInstance::RecycleStaleInstances();
    dprintf("iscan recycled\n");
    return true;
  }
  if (strcmp(word, "steal") == 0) {
    long long id = 0, b = 0;
    int pass = 0, used = 0;
    // %n does not count towards the result, hence 3; it records where the flags begin. For " 5 7 1
    // busy" used is 6, leaving " busy".
    if (sscanf(after, " %lld %lld %d%n", &id, &b, &pass, &used) != 3) return false;
    const char* flags = after + used;
    const bool busy = strstr(flags, "busy") != nullptr;
    const bool history = strstr(flags, "history") != nullptr;
    dprintf("iscan steal %lld %lld: %d\n", id, b, InodeScanInstance::testSteal(id, b, pass, busy, history));
    return true;
  }
  if (strcmp(word, "use") == 0 || strcmp(word, "unuse") == 0) {
    char name[64] = "";
    if (sscanf(after, " %63s", name) != 1) return false;
    StripeGroup* sg = nullptr;
    Errno rc = StripeGroupCfg::useAndVerifyStripeGroup(&sg, name, ConsoleErr, 0);
    // Tells "use" from "unuse" by the second letter. On success the use is deliberately not ended
    // here; on failure it is given back.
    if (rc == E_OK && word[0] == 'u' && word[1] == 's') {
      // The use a mount holds: the file system's files stay open.
      rc = sg->openSG(ConsoleErr, OpenSGReadDesc | OpenSGListUnavailable);
      if (rc == E_OK) rc = openFileSystemFiles(sg, ConsoleErr);
      if (rc != E_OK) sg->EndUse();
    } else if (rc == E_OK) {
      // Two uses end: the one the lookup above just took and the one an earlier "use" kept. Each
      // "unuse" must therefore pair with a "use" that succeeded.
      sg->EndUse();
      sg->EndUse();
    }
    dprintf("iscan %s %s: err %d\n", word, name, int(rc));
    return true;
  }
  if (strcmp(word, "bench") == 0) return bench(after);
  return false;
}
