// "allocblocks sgname op...": blocks allocated and freed in the file
// system's own block allocation map, opened for allocation as test openfs
// opens it. The blocks a command allocates stay held for the file system,
// across commands, until freed here or forgotten; the regions it grants
// stay this node's.
//
//   log G         log group G, replayed first, installed as the file
//                 system's log when it has none and given to the map when
//                 the map has none (a free at once is logged): "log: err E"
//   grant K F C   every K-th region from F (at most C of them, 0: all)
//                 asked of the allocation manager, which gives this node
//                 those that no node owns (B: owned by another): "grant:
//                 err E regions N busy B"
//   alloc N S D T N allocations of S subblocks (D 1: data, 0: metadata) on
//                 T threads at once, each thread stopping at its first
//                 error: "alloc: err E done N subblocks S"
//   free P Q      P percent of the held blocks (every one whose place in
//                 the list falls in the share) freed at once (Q 0, lsn 0)
//                 or queued for the dealloc queues (Q 1): "free: err E
//                 freed N subblocks S"
//   sync F        the map's sync with flags F (decimal): "sync: err E"
//   freespace A   the file system's free space per disk as the allocation
//                 manager collects it from the nodes' regions (A 1: an older
//                 answer will do): "freespace: err E disks N full F
//                 subblocks S broken B" (F and S summed over the disks)
//   amsync S      the allocation manager's sync period, its clock moved S
//                 seconds on first (on the file system's manager node):
//                 "amsync: err E period P state NAME reductions R", period
//                 -1 on a node without the manager
//   flush         every changed segment written: "flush: err E"
//   force         the map's log forced to its last record, the segments
//                 left as they are: "force: err E"
//   print         "held: blocks N subblocks S digest X" (X over the sorted
//                 addresses)
//   list          "block D SECTOR N" for every held block
//   owned         "owned R" for every region on the map's owned list
//   forget        the held blocks dropped from the list, left in use
//   fill P        every whole free block of the granted regions the map
//                 still holds allocated and held, then holes cut into the
//                 held blocks and freed until P percent of the regions'
//                 subblocks are in use, spread evenly from a fixed seed,
//                 then the whole blocks still free taken again (A and B:
//                 how each taking pass ended; W: whole blocks left free):
//                 "fill: err E blocks N (err A, then B) holes H whole W
//                 used U of T"
//   cycle N S     N allocations of S subblocks held, then all freed at once,
//                 timed, L the bytes the log grew by meanwhile: "cycle: ops N
//                 allocs A frees F logged L ns T err E"
//   copy          a copy of the granted regions' bits taken (one word per
//                 block) for scan: "copy: err E blocks B free F"
//   scan N S      N times the first free run of S subblocks in one block
//                 found by a plain scan of that copy from its first word
//                 (taken first when there is none, or blocks were
//                 allocated or freed here since) and kept, then all given
//                 back, timed: "scan: ops N found F ns T"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "fs/AllocMapClient.h"
#include "fs/AllocMapLayout.h"
#include "fs/AllocOpen.h"
#include "fs/DeallocPath.h"
#include "fs/SGAllocMap.h"
#include "fs/allocmgr/AllocManager.h"
#include "log/LogFile.h"
#include "log/LogRecovery.h"
#include "log/TestLog.h"
#include "inode/FileSystem.h"
#include "stripe/StripeGroup.h"
#include "testcmd/LLFileTest.h"
#include "testcmd/ScratchMapOps.h"

namespace {

constexpr int ConsoleErr = 2;
constexpr long long MaxHeld = 4000000;
constexpr int MaxThreads = 16;

struct Held {
  fsDiskAddr addr;
};

// Per file system name: the blocks held and the regions granted.
struct FsState {
  std::vector<Held> held;
  std::vector<uint32_t> granted;
  std::vector<uint32_t> bits;  // scan's copy
};
std::mutex stateMutex;
std::map<std::string, FsState> states;

fsDiskAddr oneReplica(const DiskAddr96& a, int n) {
  fsDiskAddr f;
  f.append(a);
  f.nSubblocks = uint8_t(n);
  return f;
}

struct Session {
  StripeGroup* sg;
  SGAllocMap* map;
  FsState* st;  // under stateMutex while the command runs

  Errno grant(long long step, long long first, long long count) {
    if (step < 1 || first < 0 || count < 0) return E_INVAL;
    Errno rc = E_OK;
    int n = 0, busy = 0;
    // The list limits a manager's status gives a node that owns all it
    // was granted, so that no reduce pass hands the regions back.
    const long long fit = first < map->nRegions ? (map->nRegions - first + step - 1) / step : 0;
    const long long want = (long long)st->granted.size() + (count == 0 || count > fit ? fit : count);
    map->regions->lockMain();
    const int32_t limit = int32_t(std::min<long long>(4 * want, 1 << 30));
    map->regions->ownedMax = std::max(map->regions->ownedMax, limit);
    map->regions->freeListMax = std::max(map->regions->freeListMax, limit);
    map->regions->unlockMain();
    map->acquireAllocFlag(AllocFlagShared, 0);
    AllocMapClient* client = dynamic_cast<AllocMapClient*>(map->client);
    if (client == nullptr) rc = E_CANCELED;
    for (long long reg = first;
         rc == E_OK && reg < map->nRegions && (count == 0 || n < count); reg += step) {
      AllocRegion* r = nullptr;
      // The manager gives a region nobody owns to the node that asks.
      rc = client->mgr.queryRegion(uint32_t(reg), &r);
      if (rc == E_BUSY) {
        busy++;
        rc = E_OK;
        continue;
      }
      if (rc != E_OK) break;
      rc = map->regions->makeDataValid(r, nullptr);
      map->regions->unlockRegion(r);
      if (rc != E_OK) break;
      if (std::find(st->granted.begin(), st->granted.end(), uint32_t(reg)) == st->granted.end())
        st->granted.push_back(uint32_t(reg));
      n++;
    }
    map->releaseAllocFlag(0);
    dprintf("grant: err %d regions %d busy %d\n", rc, n, busy);
    return rc;
  }

  // n allocations of s subblocks on t threads; the addresses appended.
  Errno alloc(long long n, long long s, long long data, long long t, long long* done) {
    *done = 0;
    if (n < 0 || s < 1 || s > map->subblocksPerBlock || t < 1 || t > MaxThreads ||
        n > MaxHeld - (long long)st->held.size())
      return E_INVAL;
    std::atomic<long long> next{0};
    std::atomic<int> first{E_OK};
    std::vector<std::vector<Held>> got(static_cast<size_t>(t));
    auto body = [&](size_t k) {
      while (next.fetch_add(1) < n) {
        DiskAddr96 out{};
        long long lsn = 0;
        const Errno rc = map->allocReplica(fsDiskAddr{}, -1, int(s), unsigned(data != 0), &out, &lsn);
        if (rc != E_OK) {
          int none = E_OK;
          first.compare_exchange_strong(none, rc);
          return;
        }
        got[k].push_back(Held{oneReplica(out, int(s))});
      }
    };
    std::vector<std::thread> threads;
    for (size_t k = 1; k < size_t(t); k++) threads.emplace_back(body, k);
    body(0);
    for (std::thread& th : threads) th.join();
    for (const auto& v : got) {
      st->held.insert(st->held.end(), v.begin(), v.end());
      *done += (long long)v.size();
    }
    if (*done > 0) st->bits.clear();
    return Errno(first.load());
  }

  Errno freeShare(long long pct, long long queued) {
    if (pct < 0 || pct > 100 || queued < 0 || queued > 1) return E_INVAL;
    Errno first = E_OK;
    long long freed = 0, subblocks = 0;
    std::vector<Held> keep;
    for (size_t i = 0; i < st->held.size(); i++) {
      const Held& h = st->held[i];
      // Spread over the list: element i is in the share when the running
      // share passes a whole step at it.
      const bool pick = (long long)((i + 1) * size_t(pct) / 100) > (long long)(i * size_t(pct) / 100);
      Errno rc = E_OK;
      if (pick) rc = queued ? map->dealloc(h.addr, -1, DeallocQueueOnly) : map->dealloc(h.addr, 0, 0);
      if (!pick || rc != E_OK) keep.push_back(h);
      if (pick && rc == E_OK) {
        freed++;
        subblocks += h.addr.getNSubblocks();
      }
      if (rc != E_OK && first == E_OK) first = rc;
    }
    st->held.swap(keep);
    if (freed > 0) st->bits.clear();
    dprintf("free: err %d freed %lld subblocks %lld\n", first, freed, subblocks);
    return first;
  }

  std::vector<Held> sorted() const {
    std::vector<Held> v = st->held;
    std::sort(v.begin(), v.end(), [](const Held& a, const Held& b) {
      const int da = a.addr.addrs[0].getDiskNum(), db = b.addr.addrs[0].getDiskNum();
      return da != db ? da < db : a.addr.addrs[0].getSector() < b.addr.addrs[0].getSector();
    });
    return v;
  }

  void print() const {
    uint64_t h = 1469598103934665603ull;
    long long subblocks = 0;
    auto mix = [&h](uint64_t x) {
      for (int i = 0; i < 8; i++) h = (h ^ ((x >> (8 * i)) & 0xFF)) * 1099511628211ull;
    };
    for (const Held& b : sorted()) {
      mix(uint64_t(b.addr.addrs[0].getDiskNum()));
      mix(b.addr.addrs[0].getSector());
      mix(uint64_t(b.addr.getNSubblocks()));
      subblocks += b.addr.getNSubblocks();
    }
    dprintf("held: blocks %zu subblocks %lld digest %016llx\n", st->held.size(), subblocks,
            (unsigned long long)h);
  }

  void owned() const {
    map->regions->lockMain();
    for (AllocRegion* r = map->regions->ownedList.head; r != nullptr; r = r->ownLinks.next)
      dprintf("owned %u\n", r->regNo());
    map->regions->unlockMain();
  }

  void list() const {
    for (const Held& b : sorted())
      dprintf("block %d %llu %d\n", b.addr.addrs[0].getDiskNum(),
              (unsigned long long)b.addr.addrs[0].getSector(), b.addr.getNSubblocks());
  }

  // The granted regions' free bits, one word per block (bit i: subblock
  // i of the block free), read from their segments. A region this map no
  // longer holds was given back (a manager's status may ask for any
  // region): it leaves the granted list.
  Errno readBits(std::vector<uint32_t>* words, long long* total) {
    words->clear();
    *total = 0;
    const StripeGroupDesc& d = sg->sgDesc;
    const int spb = map->subblocksPerBlock;
    if (spb < 1 || spb > 32) return E_INVAL;
    Errno rc = E_OK;
    std::vector<uint32_t> kept;
    map->acquireAllocFlag(AllocFlagShared, 0);
    for (uint32_t reg : st->granted) {
      AllocRegion* r = nullptr;
      if ((rc = map->regions->lockRegion(reg, 0, accMgmt, &r)) == E_NOENT) {
        rc = E_OK;
        continue;
      }
      if (rc != E_OK) {
        dprintf("bits: region %u err %d\n", reg, rc);
        break;
      }
      kept.push_back(reg);
      for (int seg = 0; seg < d.nSegmentsPerRegion && rc == E_OK; seg++) {
        AllocSegment* s = nullptr;
        rc = map->regions->getAllocSegmentP(r, seg, AllocSegCreate, &s);
        if (rc == E_OK) rc = s->access(AllocSegment::LockData, 1, 0, nullptr);
        if (rc != E_OK) break;
        const auto* area = reinterpret_cast<const SuballocData*>(s->segData());
        for (int i = 0; i < d.nDiskDataItems && rc == E_OK; i++) {
          if (!hasAllocInfoForDisk(d, i, seg)) continue;
          const SGDiskData* x = d.diskDataPP[i];
          for (int64_t s0 = 0; s0 + spb <= x->allocBitsPerRegion && rc == E_OK; s0 += spb) {
            uint32_t w = 0;
            for (int k = 0; k < spb && rc == E_OK; k++) {
              int bit = 0;
              rc = x->suballoc.testSubblock(int(s0 + k), area, &bit);
              if (bit != 0) w |= 1u << k;
            }
            words->push_back(w);
            *total += spb;
          }
        }
        s->release();
      }
      map->regions->unlockRegion(r);
      if (rc != E_OK) break;
    }
    map->releaseAllocFlag(0);
    if (rc == E_OK) st->granted.swap(kept);
    return rc;
  }

  static long long freeIn(const std::vector<uint32_t>& words) {
    long long n = 0;
    for (uint32_t w : words) n += __builtin_popcount(w);
    return n;
  }

  // fill P: the granted regions brought to P percent of their subblocks
  // in use with the rest left as holes inside blocks, spread evenly over
  // the regions in address order: every whole free block is taken, then
  // holes are cut into the held blocks, one every so many blocks as the
  // share still to free asks, then the whole blocks the first pass left
  // are taken again. A hole is 1 to 3 subblocks (70 %), 4 to 7 (19 %), 8
  // to 16 (9 %) or the whole block (2 %), at a place in its block drawn
  // from a fixed seed, so that the same blocks held give the same holes.
  Errno fill(long long pct) {
    if (pct < 0 || pct > 100) return E_INVAL;
    std::vector<uint32_t> words;
    long long total = 0, blocks = 0, holes = 0;
    Errno rc = readBits(&words, &total);
    const int spb = map->subblocksPerBlock;
    const uint32_t whole = spb == 32 ? ~0u : (1u << spb) - 1;
    const long long room = total * (100 - pct) / 100;
    long long freeNow = rc == E_OK ? freeIn(words) : 0;
    Errno stopped[2] = {E_OK, E_OK};
    int pass = 0;
    // The whole free blocks taken; a pass the map stops short is told.
    auto takeWhole = [&]() {
      const long long n = (long long)std::count(words.begin(), words.end(), whole);
      long long done = 0;
      const Errno a = n > 0 ? alloc(n, spb, 1, 1, &done) : E_OK;
      blocks += done;
      stopped[pass++] = a;
      rc = readBits(&words, &total);
      if (rc == E_OK) freeNow = freeIn(words);
    };
    if (rc == E_OK && freeNow > room) takeWhole();
    if (rc == E_OK && freeNow < room) rc = cutHoles(room - freeNow, &holes);
    if (rc == E_OK && pass == 1) takeWhole();
    const long long left = (long long)std::count(words.begin(), words.end(), whole);
    st->bits.clear();
    dprintf("fill: err %d blocks %lld (err %d, then %d) holes %lld whole %lld used %lld of %lld\n", rc,
            blocks, stopped[0], stopped[1], holes, left, total - freeNow, total);
    return rc;
  }

  static uint64_t nextRandom(uint64_t* x) {
    uint64_t z = (*x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  static int holeSize(uint64_t r, int spb) {
    const int c = int(r % 100);
    r /= 100;
    const int h = c < 70 ? 1 + int(r % 3) : c < 89 ? 4 + int(r % 4) : c < 98 ? 8 + int(r % 9) : spb;
    return std::min(h, spb);
  }

  // Holes of budget subblocks in all cut into the held full blocks, freed
  // at once; the parts left in use stay held.
  Errno cutHoles(long long budget, long long* holes) {
    const int spb = map->subblocksPerBlock;
    const uint64_t sectors = uint64_t(map->sectorsPerSubblock);
    std::vector<Held> all = sorted(), keep;
    long long full = 0;
    for (const Held& h : all)
      if (h.addr.getNSubblocks() == spb) full++;
    uint64_t seed = 0x6F72766F;
    long long seen = 0, freed = 0;
    Errno rc = E_OK;
    for (const Held& h : all) {
      if (h.addr.getNSubblocks() != spb || rc != E_OK || freed >= budget) {
        keep.push_back(h);
        continue;
      }
      seen++;
      // Behind the even share of the budget at this block: a hole here.
      if (freed >= budget * seen / full) {
        keep.push_back(h);
        continue;
      }
      const int n = int(std::min<long long>(holeSize(nextRandom(&seed), spb), budget - freed));
      const int at = int(nextRandom(&seed) % uint64_t(spb - n + 1));
      const DiskAddr96& base = h.addr.addrs[0];
      auto piece = [&](int from, int count) {
        DiskAddr96 a = base;
        a.setSector(base.getSector() + uint64_t(from) * sectors);
        return oneReplica(a, count);
      };
      rc = map->dealloc(piece(at, n), 0, 0);
      if (rc != E_OK) {
        keep.push_back(h);
        continue;
      }
      freed += n;
      (*holes)++;
      if (at > 0) keep.push_back(Held{piece(0, at)});
      if (at + n < spb) keep.push_back(Held{piece(at + n, spb - at - n)});
    }
    st->held.swap(keep);
    return rc;
  }

  static long long nsSince(std::chrono::steady_clock::time_point t0) {
    return (long long)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now() - t0)
        .count();
  }

  // N allocations held, then every one freed at once (lsn 0), as a file
  // is written and then removed; the log's growth measured by its lsns.
  Errno cycle(long long n, long long s) {
    if (n < 1 || n > MaxHeld || s < 1 || s > map->subblocksPerBlock) return E_INVAL;
    long long allocs = 0, frees = 0;
    Errno first = E_OK;
    std::vector<fsDiskAddr> got;
    got.reserve(size_t(n));
    const int64_t lsn0 = map->lfP != nullptr ? map->lfP->getNextLsn() : 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (long long i = 0; i < n; i++) {
      DiskAddr96 out{};
      long long lsn = 0;
      first = map->allocReplica(fsDiskAddr{}, -1, int(s), 1, &out, &lsn);
      if (first != E_OK) break;
      got.push_back(oneReplica(out, int(s)));
      allocs++;
    }
    for (const fsDiskAddr& f : got) {
      const Errno rc = map->dealloc(f, 0, 0);
      if (rc == E_OK)
        frees++;
      else if (first == E_OK)
        first = rc;
    }
    const long long ns = nsSince(t0);
    const int64_t logged = map->lfP != nullptr ? map->lfP->getNextLsn() - lsn0 : 0;
    dprintf("cycle: ops %lld allocs %lld frees %lld logged %lld ns %lld err %d\n", n, allocs, frees,
            (long long)logged, ns, first);
    return first;
  }

  Errno copy() {
    long long total = 0;
    const Errno rc = readBits(&st->bits, &total);
    if (rc != E_OK) st->bits.clear();
    dprintf("copy: err %d blocks %zu free %lld\n", rc, st->bits.size(), freeIn(st->bits));
    return rc;
  }

  Errno scan(long long n, long long s) {
    const int spb = map->subblocksPerBlock;
    if (n < 1 || n > 100000000 || s < 1 || s > spb) return E_INVAL;
    long long found = 0;
    if (st->bits.empty())
      if (Errno rc = copy()) return rc;
    std::vector<uint32_t>& words = st->bits;
    const uint32_t mask = s == 32 ? ~0u : (1u << s) - 1;
    // A naive first-fit allocator: every run searched from the first word,
    // word by word and place by place, and kept, so that the next search
    // walks past it; at the end every run taken is given back.
    std::vector<std::pair<size_t, uint32_t>> taken;
    taken.reserve(size_t(n));
    const auto t0 = std::chrono::steady_clock::now();
    for (long long i = 0; i < n; i++) {
      bool got = false;
      for (size_t b = 0; b < words.size() && !got; b++) {
        const uint32_t w = words[b];
        if (w == 0) continue;
        for (int pos = 0; pos + int(s) <= spb; pos++)
          if (((w >> pos) & mask) == mask) {
            words[b] &= ~(mask << pos);
            taken.emplace_back(b, mask << pos);
            got = true;
            break;
          }
      }
      if (got) found++;
    }
    for (const auto& [b, bits] : taken) words[b] |= bits;
    const long long ns = nsSince(t0);
    dprintf("scan: ops %lld found %lld ns %lld\n", n, found, ns);
    return E_OK;
  }

  // Log group g as the file system's and the map's log where they have
  // none; it stays theirs, as the open file system's log does.
  Errno useLog(long long g) {
    if (map->lfP != nullptr) return E_OK;
    if (Errno rc = useTestLog(sg, g)) return rc;
    map->lfP = sg->lfP;
    return E_OK;
  }

  void freespace(long long acceptOld) {
    std::vector<freeInfoPerDisk> per(SGDescMaxDisks);
    int n = SGDescMaxDisks;
    long t = 0;
    int broken = 0;
    const Errno rc = map->getFreeInfoForSomeDisks(0, &n, per.data(), &t, &broken, 1,
                                                  acceptOld != 0 ? 1 : 0);
    long long full = 0, sub = 0;
    for (int i = 0; rc == E_OK && i < n; i++) {
      full += per[size_t(i)].fullBlocks;
      sub += per[size_t(i)].subblocks;
    }
    dprintf("freespace: err %d disks %d full %lld subblocks %lld broken %d\n", rc,
            rc == E_OK ? n : 0, full, sub, broken);
  }

  void amsync(long long shift) {
    Errno err = E_OK;
    AllocManager* m = accessAllocManager(sg, false, &err);
    if (m == nullptr) {
      dprintf("amsync: err 0 period -1\n");
      return;
    }
    {
      ThMutexHolder h(&sg->allocMgrMutex);
      m->clockShift += shift;
    }
    const Errno rc = syncAllocManager(sg);
    {
      ThMutexHolder h(&sg->allocMgrMutex);
      dprintf("amsync: err %d period %u state %s reductions %d\n", rc, m->syncPeriod,
              amRecoveryStateName(m->recoveryState), m->nReductions);
    }
    releaseAllocManager(sg, false);
  }

  bool run(const char* op, const long long* a) {
    Errno rc = E_OK;
    if (strcmp(op, "log") == 0) {
      rc = useLog(a[0]);
    } else if (strcmp(op, "grant") == 0) {
      grant(a[0], a[1], a[2]);
      return true;
    } else if (strcmp(op, "alloc") == 0) {
      long long done = 0, before = 0;
      for (const Held& h : st->held) before += h.addr.getNSubblocks();
      rc = alloc(a[0], a[1], a[2], a[3], &done);
      long long after = 0;
      for (const Held& h : st->held) after += h.addr.getNSubblocks();
      dprintf("alloc: err %d done %lld subblocks %lld\n", rc, done, after - before);
      return true;
    } else if (strcmp(op, "free") == 0) {
      freeShare(a[0], a[1]);
      return true;
    } else if (strcmp(op, "sync") == 0) {
      rc = map->sync(int(a[0]));
    } else if (strcmp(op, "freespace") == 0) {
      freespace(a[0]);
      return true;
    } else if (strcmp(op, "amsync") == 0) {
      amsync(a[0]);
      return true;
    } else if (strcmp(op, "flush") == 0) {
      rc = map->flush();
    } else if (strcmp(op, "force") == 0) {
      rc = map->lfP != nullptr ? map->forceLog(map->lfP->getLastLsn()) : Errno(E_NO_LOG);
    } else if (strcmp(op, "print") == 0) {
      print();
      return true;
    } else if (strcmp(op, "owned") == 0) {
      owned();
      return true;
    } else if (strcmp(op, "list") == 0) {
      list();
      return true;
    } else if (strcmp(op, "forget") == 0) {
      st->held.clear();
    } else if (strcmp(op, "fill") == 0) {
      fill(a[0]);
      return true;
    } else if (strcmp(op, "cycle") == 0) {
      if ((rc = cycle(a[0], a[1])) == E_OK) return true;
    } else if (strcmp(op, "copy") == 0) {
      copy();
      return true;
    } else if (strcmp(op, "scan") == 0) {
      if ((rc = scan(a[0], a[1])) == E_OK) return true;
    } else {
      dprintf("allocblocks: unknown op %s\n", op);
      return false;
    }
    dprintf("%s: err %d\n", op, rc);
    return true;
  }
};

const ScratchOpArity arities[] = {{"log", 1},  {"grant", 3},  {"alloc", 4}, {"free", 2},
                                  {"sync", 1}, {"freespace", 1}, {"amsync", 1}, {"fill", 1},  {"cycle", 2}, {"scan", 2}};

}  // namespace

bool runAllocBlocksTest(const char* rest) {
  char name[SG_NAME_MAX] = "";
  int used = 0;
  if (sscanf(rest, " %255s%n", name, &used) != 1) {
    dprintf("usage: test allocblocks sgname op...\n");
    return false;
  }
  StripeGroup* sg = nullptr;
  Errno rc = useTestFs(name, &sg);
  if (sg == nullptr) return true;
  if (rc == E_OK) rc = openForAllocation(sg, ConsoleErr);
  SGAllocMap* map = rc == E_OK ? SGAllocMap::of(sg) : nullptr;
  if (map == nullptr) {
    dprintf("allocblocks %s: err %d\n", name, rc != E_OK ? rc : Errno(E_NOENT));
    sg->EndUse();
    return true;
  }
  bool ok = true;
  {
    std::lock_guard<std::mutex> g(stateMutex);
    Session s{sg, map, &states[name]};
    ok = runScratchOps("allocblocks", rest + used, arities, sizeof arities / sizeof arities[0],
                       [&s](const char* op, const long long* a) { return s.run(op, a); });
  }
  sg->EndUse();
  return ok;
}
