// Random device calls against a real vlexkernel from processes of root and
// of another user at once: random ops, words, flags and addresses inside and
// outside every region, malformed frames, and sequences of segment, mailbox
// and synchronisation calls that build the objects they then hand to the
// module. A bounded number of calls from fixed seeds; the kernel must still
// answer afterwards and unload cleanly.

#include <signal.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/cxi/RawDevice.h"
#include "tests/support/ProcessWait.h"
#include "tests/support/VlexKernelProcess.h"
#include "platform/cxi/cxiAddrRanges.h"
#include "platform/cxi/cxiDevice.h"
#include "platform/cxi/cxiKernel.h"
#include "tasking/linux/kxCalls.h"
#include "tasking/segment/Shared.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"

namespace {

constexpr uid_t NOBODY = 65534;
constexpr int CallsPerCaller = 3000;
constexpr uint64_t Seed = 0x15DE71CEull;

// Ops worth most of the calls: every one the table serves, and a few that
// lie next to them.
const unsigned servedOps[] = {
    1,  2,  3,  4,  5,  6,  7,  9,  10, 11, 13, 16, 17,  18,  20,  21,  22,  23,  24,  28,
    29, 31, 32, 34, 35, 36, 41, 42, 44, 45, 48, 51, 52,  53,  60,  61,  65,  72,  73,  74,  82,  87,
    83, 84, 85, 91, 94, 95, 96, 101, 106, 107, 108, 109, 110, 111, 115, 116, 117, 119, 120,
    122, 124, CXI_OP_KERNEL_REGION, CXI_OP_CALL_PAGE};

void onTick(int) {}

// Sleeping calls end: a tick interrupts the caller, whose side sends the
// interrupt frame.
void startTicks() {
  struct sigaction sa {};
  sa.sa_handler = onTick;  // no SA_RESTART
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
  itimerval t{{0, 15000}, {0, 15000}};
  setitimer(ITIMER_REAL, &t, nullptr);
}

// Writes into memory that a random call may have unmapped meanwhile.
void safeWrite(void* at, const void* data, size_t len) {
  iovec local{const_cast<void*>(data), len};
  iovec remote{at, len};
  process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
}

class Fuzzer {
 public:
  Fuzzer(uint64_t seed, bool root, std::string device, std::vector<pid_t> others)
      : rng_(seed), root_(root), device_(std::move(device)), others_(std::move(others)) {}

  void run(int calls) {
    for (int i = 0; i < calls; i++) {
      const unsigned what = pick(100);
      if (what < 10)
        rawFrame();
      else if (root_ && what < 22)
        syncSequence();
      else if (root_ && what < 30)
        segmentSequence();
      else
        randomCall();
    }
  }

 private:
  unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }

  // An address for a word: inside a region (near its start, anywhere, at its
  // end), or outside every one in the ways that matter; in this process's
  // memory only in its scratch area.
  uint64_t address() {
    std::vector<std::pair<uint64_t, uint64_t>> regions;
    if (root_) {
      if (const CxiRegionList* l = cxiMapKernelRegion()) {
        const uint32_t n = l->count < CXI_MAX_REGIONS ? l->count : CXI_MAX_REGIONS;
        for (uint32_t i = 0; i < n; i++) regions.emplace_back(l->entries[i].addr, l->entries[i].len);
      }
    }
    switch (pick(10)) {
      case 0: return 0;
      case 1: return 0x10 + pick(64);
      case 2: return kAddrMap.sharedWindow.base + (rng_() % kAddrMap.sharedWindow.size);
      case 3: return kAddrMap.kernelRegion.base + (rng_() % kAddrMap.kernelRegion.size);
      case 4: return reinterpret_cast<uint64_t>(scratch_) + pick(sizeof scratch_ / 2);
      case 5: return rng_();
      default:
        if (regions.empty()) return kAddrMap.sharedWindow.base + pick(1 << 20);
        const auto& r = regions[pick(static_cast<unsigned>(regions.size()))];
        switch (pick(3)) {
          case 0: return r.first + pick(256) * 8;
          case 1: return r.first + (rng_() % r.second);
          default: return r.first + r.second - pick(64);
        }
    }
  }

  uint64_t word() {
    switch (pick(6)) {
      case 0: return static_cast<uint64_t>(static_cast<int64_t>(pick(14)) - 3);
      case 1: return rng_();
      case 2: return pick(1 << 20);
      case 3:
        if (!others_.empty()) return static_cast<uint64_t>(others_[pick(static_cast<unsigned>(others_.size()))]);
        return pick(100);
      default: return address();
    }
  }

  unsigned op() {
    switch (pick(10)) {
      case 0: return pick(140);
      case 1: return static_cast<unsigned>(rng_());
      default: return servedOps[pick(sizeof servedOps / sizeof servedOps[0])];
    }
  }

  void randomCall() {
    const unsigned o = op();
    // The block lies in the memory calls may write: an op of a direct slot
    // takes the block's address as its own and may answer into it more
    // than the block's size (op 64 writes its 132-byte list there).
    auto* b = new (scratch_) DevArgBlock{};
    for (uint64_t& w : b->w) w = word();
    if (pick(2))
      cxiDevCallBlock(o, *b);
    else
      cxiDevCall(o, pick(3) ? word() : reinterpret_cast<uint64_t>(b));
  }

  // Frames as no client library would send them, each on a connection of
  // its own that ends with it.
  void rawFrame() {
    RawDevice dev(device_);
    if (dev.fd() < 0) return;
    DevArgBlock b{};
    for (uint64_t& w : b.w) w = word();
    const RawDevice::Answer how = static_cast<RawDevice::Answer>(pick(4));
    switch (pick(5)) {
      case 0:
        dev.call(op(), word(), pick(2) ? &b : nullptr, how, static_cast<uint32_t>(rng_()));
        break;
      case 4: {
        // A call page with whatever its caller writes into it, and doorbells.
        DevCallPage* pg = dev.askPage();
        if (pg == nullptr) break;
        int rc;
        if (pick(2)) dev.pageCall(op(), word(), &b, &rc);
        unsigned char junk[256];
        for (unsigned char& c : junk) c = static_cast<unsigned char>(rng_());
        memcpy(pg->request, junk, 1 + pick(sizeof junk));
        pg->requestLen = pick(2) ? sizeof(DevRequest) : static_cast<uint32_t>(rng_());
        pg->sleepers.store(static_cast<uint32_t>(rng_()));
        if (pick(2)) {
          memcpy(pg->post, junk, 1 + pick(DEV_POST_MAX));
          pg->postLen = pick(2) ? sizeof(DevRequest) : static_cast<uint32_t>(rng_());
          pg->postState.store(pick(2) ? DEV_PAGE_CALL : static_cast<uint32_t>(rng_()));
        }
        pg->state.store(pick(2) ? DEV_PAGE_CALL : static_cast<uint32_t>(rng_()));
        for (int i = 0, n = pick(4); i < n; i++) dev.ring();
        if (pick(2)) dev.pageCall(op(), word(), &b, &rc);
        break;
      }
      case 1: {
        char junk[96];
        for (char& c : junk) c = static_cast<char>(rng_());
        const uint32_t kinds[] = {DEV_CALL, DEV_INTERRUPT, DEV_COPY_ANSWER, DEV_REPLY, DEV_DOORBELL};
        memcpy(junk, &kinds[pick(5)], sizeof(uint32_t));
        send(dev.fd(), junk, 1 + pick(sizeof junk), MSG_NOSIGNAL | MSG_DONTWAIT);
        dev.call(op(), word(), &b, how);
        break;
      }
      case 2: {
        // A call whose copy is answered with a length other than asked.
        DevRequest req{};
        req.kind = DEV_CALL;
        req.op = KX_CHECK_BUILD_TIME;
        req.seq = 1;
        req.arg = reinterpret_cast<uint64_t>(&b);
        send(dev.fd(), &req, sizeof req, MSG_NOSIGNAL);
        DevCopyAnswer ans{DEV_COPY_ANSWER, 1, 0, static_cast<uint32_t>(rng_())};
        send(dev.fd(), &ans, sizeof ans, MSG_NOSIGNAL | MSG_DONTWAIT);
        break;
      }
      default:
        dev.call(op(), word(), &b, RawDevice::Hangup);
        break;
    }
  }

  // A region with objects the module takes for the daemon's, and the calls
  // that sleep and wake on them, before and after the region goes.
  void syncSequence() {
    cxiMemoryMapping_t rec{nullptr, 16 + pick(64), -1, 0};
    if (kxAllocSharedMemory(&rec, 1, pick(4) == 0) != 0) return;
    if (pick(3) != 0) {
      // The region as the registered segment, so that the calls hold it.
      writeHeader(rec, true);
      uint32_t recorded = 0;
      kxDefineShSeg(rec.vaddr, reinterpret_cast<uint64_t>(&recorded));
      kxRegisterVLEXSeg(1);
    }
    // A mutex and a condition bound to it, as their words lie in memory.
    constexpr size_t CondAt = sizeof(ThMutex);
    alignas(8) char o[sizeof(ThMutex) + sizeof(ThCond)] = {};
    char* at = rec.vaddr + SharedHeaderBytes + pick(64) * 16;
    void* m = at;
    void* c = at + CondAt;
    void* eventWord = pick(4) == 0 ? reinterpret_cast<void*>(address()) : nullptr;
    void* condEventWord = pick(4) == 0 ? reinterpret_cast<void*>(address()) : nullptr;
    const uint32_t lockWord = pick(4) == 0 ? static_cast<uint32_t>(rng_()) : 0;
    memcpy(o + offsetof(BaseMutexClass, lockWord), &lockWord, sizeof lockWord);
    memcpy(o + offsetof(BaseMutexClass, mutexEventWordP), &eventWord, sizeof eventWord);
    memcpy(o + CondAt + offsetof(BaseCondvarClass, mutex), &m, sizeof m);
    memcpy(o + CondAt + offsetof(BaseCondvarClass, condvarEventWordP), &condEventWord,
           sizeof condEventWord);
    safeWrite(at, o, sizeof o);
    if (pick(2)) kxThreadInitOrTerm(0);
    for (int i = 0, n = 2 + pick(8); i < n; i++) {
      switch (pick(7)) {
        case 0: kxAcquireMutex(m, word()); break;
        case 1: kxReleaseMutex(m); break;
        case 2: kxWaitCondvar(c); break;
        case 3: kxSignalOrBroadcastCondvar(c, pick(2), static_cast<int>(pick(200))); break;
        case 4: {
          void* owners[64];
          kxGetCondWaiters(static_cast<int>(pick(4)), owners);
          break;
        }
        case 5: kxThreadInitOrTerm(static_cast<int>(pick(3))); break;
        default: kxFreeSharedMemory(&rec, 1); break;
      }
    }
    if (pick(2)) kxFreeSharedMemory(&rec, 1);
  }

  // A segment header as the daemon writes one, or with words that may point
  // anywhere.
  void writeHeader(const cxiMemoryMapping_t& rec, bool faithful) {
    alignas(8) char head[sizeof(Shared)] = {};
    const uint32_t magic = faithful || pick(2) ? SharedMagic : static_cast<uint32_t>(rng_());
    const uint32_t version = faithful || pick(2) ? SharedVersion : static_cast<uint32_t>(rng_());
    // The mailbox state: none yet, zero words in the region, or anywhere.
    void* state = pick(2)              ? nullptr
                  : faithful || pick(2) ? static_cast<void*>(rec.vaddr + SharedHeaderBytes)
                                        : reinterpret_cast<void*>(address());
    void* synch = faithful || pick(2) ? nullptr : reinterpret_cast<void*>(address());
    const uint32_t synchKBytes = faithful ? 0 : static_cast<uint32_t>(word());
    // The header's words at the offsets the segment's layout pins.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    memcpy(head + offsetof(Shared, magic), &magic, sizeof magic);
    memcpy(head + offsetof(Shared, version), &version, sizeof version);
    memcpy(head + offsetof(Shared, mailboxStateP), &state, sizeof state);
    memcpy(head + offsetof(Shared, synchRegionP), &synch, sizeof synch);
    memcpy(head + offsetof(Shared, synchRegionKBytes), &synchKBytes, sizeof synchKBytes);
#pragma GCC diagnostic pop
    safeWrite(rec.vaddr, head, sizeof head);
  }

  // A segment as the daemon makes one, with header words that may point
  // anywhere, its registration, and the mailbox calls on it.
  void segmentSequence() {
    cxiMemoryMapping_t rec{nullptr, 8 + pick(64), -1, 0};
    if (kxAllocSharedMemory(&rec, 1, pick(2)) != 0) return;
    writeHeader(rec, pick(5) != 0);
    uint32_t recorded = 0;
    kxDefineShSeg(pick(4) ? rec.vaddr : reinterpret_cast<char*>(address()),
                  pick(4) ? reinterpret_cast<uint64_t>(&recorded) : address());
    for (int i = 0, n = 2 + pick(8); i < n; i++) {
      switch (pick(8)) {
        case 0: kxRegisterVLEXSeg(1); break;
        case 1: kxRegisterVLEXSeg(0); break;
        case 2: kxInitKernelMailboxes(); break;
        case 3: kxTerminateMailboxes(); break;
        case 4: kxAllocEventWords(static_cast<int>(word()), reinterpret_cast<void*>(address())); break;
        case 5: kxFreeMailboxStorage(); break;
        case 6: kxGetMapCount(); break;
        default: kxFreeAllSharedMemory(); break;
      }
    }
    // Per-open records for instance addresses inside the region, outside it
    // and null; cleanups naming no file system, any word or the region, for
    // every snapshot, one, and a word no 32 bits hold; the node table's
    // sizes.
    if (pick(3) == 0) {
      const uint64_t inside = reinterpret_cast<uint64_t>(rec.vaddr) + SharedHeaderBytes + pick(64) * 8;
      for (const uint64_t at : {inside, address(), uint64_t{0}}) kxAllocVinfo(at);
      for (const uint64_t fs : {uint64_t{0}, rng_(), reinterpret_cast<uint64_t>(rec.vaddr)})
        for (const uint64_t snap : {static_cast<uint64_t>(-1), uint64_t{5}, uint64_t{1} << 40})
          kxCleanupVinfo(fs, snap);
      for (const int size : {-1 - static_cast<int>(pick(100)), 0, INT32_MAX}) kxInitializeNodeHashTab(size);
    }
    if (pick(2)) kxRegisterVLEXSeg(0);
    if (pick(2)) kxFreeSharedMemory(&rec, 1);
  }

  // Memory of this process that calls may write as they like: the module
  // writes a caller's memory where the caller says.
  alignas(64) char scratch_[1 << 16];
  std::mt19937_64 rng_;
  bool root_;
  std::string device_;
  std::vector<pid_t> others_;
};

class DeviceFuzz : public VlexKernelSuite {};

TEST_F(DeviceFuzz, RandomCallsFromRootAndOtherUsersLeaveTheKernelServingAndUnloadable) {
  std::vector<pid_t> nobodies, all;
  std::map<pid_t, std::string> callers;  // who each fuzzing process is, by its seed
  auto spawn = [&](uint64_t seed, bool root) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (!root && (setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) _exit(8);
      kxCloseORVO();
      if (kxOpenORVO() < 0) _exit(7);
      startTicks();
      Fuzzer(seed, root, kernel_->device(), nobodies).run(CallsPerCaller);
      _exit(0);
    }
    all.push_back(pid);
    char who[64];
    snprintf(who, sizeof who, "%s, seed 0x%llx", root ? "root" : "nobody", static_cast<unsigned long long>(seed));
    callers[pid] = who;
    return pid;
  };
  for (uint64_t i = 0; i < 2; i++) nobodies.push_back(spawn(Seed + 100 + i, false));
  for (uint64_t i = 0; i < 2; i++) spawn(Seed + i, true);
  for (pid_t p : all) {
    int st = 0;
    ASSERT_EQ(waitpid(p, &st, 0), p);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
        << "fuzzing process " << p << " (" << callers[p] << "): " << waitStatusText(st);
  }

  ASSERT_TRUE(kernel_->running()) << "vlexkernel " << kernel_->state() << "; its log:\n" << kernel_->log();
  EXPECT_EQ(noOpOnANewConnection(), 0);
  // Back to no daemon, no session and no memory; then the unload.
  kxThreadInitOrTerm(1);
  kxRegisterVLEXSeg(0);
  kxRegisterVLEXDaemon(-2);
  kxRegisterVLEXSessionId(-1);
  kxFreeAllSharedMemory();
  kxCloseORVO();
  EXPECT_EQ(kernel_->signalAndWait(SIGTERM, 60000), 0) << kernel_->log();
  const std::string log = kernel_->log();
  EXPECT_EQ(log.find("ERROR: AddressSanitizer"), std::string::npos) << log;
  EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
}

}  // namespace
