// A file's access check (FileMetadata::iaccess) asked for read, each
// against the plain owner/group/other test of the same mode bits, inlined
// here, for the same caller (uid 30, gid 40, supplementary groups 41, 42,
// 43, 20) of the same file (owner 10, group 20, mode 0640):
//
//   noAcl  the file without an ACL: the caller's right comes from the
//          group triplet, found through its last supplementary group.
//   acl    the file with a traditional ACL of 16 entries, 8 users and 8
//          groups, none of them the caller's but the last group entry
//          (43, read), a mask of read and no rights for the owning group:
//          every user entry and every group entry is walked before the
//          read is granted. The ACL is stored and checked once before the
//          runs; the ACL file's blocks are held in memory, so no check
//          waits for I/O, yet each check copies the record's whole block
//          out of them: the block size is the argument, 1 KiB and 256 KiB.
//
// Counts the checks granted and, for the ACL, the ACL block reads and the
// entries walked (16 a granted check, as only the last entry grants: the
// caller without group 43 is checked to be denied before the runs).

#include <cstdio>
#include <string>

#include "bench/RatioReporter.h"
#include "inode/FileMetadata.h"
#include "tests/inode/AclWorld.h"

namespace {

using namespace aclworld;

constexpr unsigned Read = 4;
constexpr unsigned FileMode = 0100640;
constexpr int AclEntries = 16;

class World : public AclWorld {
 public:
  void TestBody() override {}
  bool start() {
    SetUp();
    return f != nullptr && sg != nullptr && sg->fsP != nullptr;
  }
  using AclWorld::blocks;
  using AclWorld::m;
  using AclWorld::store;
  using AclWorld::useOrder;
};

World* world = nullptr;

ext_cred_t caller() { return cred(30, 40, {41, 42, 43, 20}); }

// The 16 entries: users 100-107, groups 200-206 and, last, 43.
Acl sixteenEntries() {
  // The mask byte gives the owning group nothing.
  Acl a(AclVersionTraditional, AclMaskPresent, FileMode & 0777);
  for (uint32_t u = 0; u < AclEntries / 2; u++) a.user(100 + u, Read);
  for (uint32_t g = 0; g < AclEntries / 2 - 1; g++) a.group(200 + g, Read);
  a.group(43, Read);
  return a;
}

bool inGroup(uint32_t gid, const ext_cred_t& c) {
  if (c.gid == gid) return true;
  for (int i = 0; i < c.ngroups && i < EXT_CRED_MAX_GROUPS; i++)
    if (c.groups[i] == gid) return true;
  return false;
}

// What a mode-bit check does: the caller's triplet, its bits tested.
inline bool modeBitsGrant(unsigned mode, uint32_t owner, uint32_t gid, const ext_cred_t& c, unsigned want) {
  const unsigned triplet = c.uid == owner ? (mode >> 6) & 7 : inGroup(gid, c) ? (mode >> 3) & 7 : mode & 7;
  return (triplet & want) == want;
}

void prepare(unsigned acl) {
  FileMetadata& m = world->m();
  m.inode.uid = 10;
  m.inode.gid = 20;
  m.inode.mode = FileMode;
  m.inode.accessAcl = acl;
}

void BM_ModeBits(benchmark::State& state) {
  prepare(0);
  CachedInodeHeader& ino = world->m().inode;
  ext_cred_t c = caller();
  int64_t granted = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(&ino);
    benchmark::DoNotOptimize(&c);
    granted += modeBitsGrant(ino.mode, ino.uid, ino.gid, c, Read);
  }
  if (granted != int64_t(state.iterations())) state.SkipWithError("read not granted");
  state.counters["granted"] = countPerIteration(double(granted));
}

// The caller's read checked on the prepared file each iteration: the
// checks granted, the run stopped with the first other answer.
int64_t checkReads(benchmark::State& state) {
  FileMetadata& m = world->m();
  ext_cred_t c = caller();
  int64_t granted = 0;
  Errno rc = E_OK;
  for (auto _ : state) {
    benchmark::DoNotOptimize(&c);
    if ((rc = m.iaccess(Read, 0, &c)) != E_OK) break;
    granted++;
  }
  if (rc != E_OK) state.SkipWithError(("iaccess answered " + std::to_string(int(rc))).c_str());
  state.counters["granted"] = countPerIteration(double(granted));
  return granted;
}

void BM_NoAcl(benchmark::State& state) {
  prepare(0);
  checkReads(state);
}

void BM_Acl(benchmark::State& state) {
  world->useOrder(false, int(state.range(0)));
  const unsigned id = world->store(sixteenEntries());
  if (id == 0) return state.SkipWithError("storeAcl failed");
  prepare(id);
  // Only the last entry grants: without its group the caller is denied.
  ext_cred_t without = cred(30, 40, {41, 42, 20});
  if (Errno rc = world->m().iaccess(Read, 0, &without); rc != E_ACCES)
    return state.SkipWithError(("caller without the last group answered " + std::to_string(int(rc))).c_str());
  const int readsBefore = world->blocks->reads;
  const int64_t granted = checkReads(state);
  state.counters["entries walked"] = countPerIteration(double(granted * AclEntries));
  state.counters["ACL block reads"] = countPerIteration(double(world->blocks->reads - readsBefore));
}

BENCHMARK(BM_ModeBits);
BENCHMARK(BM_NoAcl);
BENCHMARK(BM_Acl)->Arg(1024)->Arg(256 * 1024);

void ratio(const RatioReporter& r, const char* what, const std::string& ours, const char* target) {
  if (runRatios(r, ours, "BM_ModeBits").empty()) printf("ratio %-44s none: a side did not run or was skipped\n", what);
  else printRatio(r, what, ours, "BM_ModeBits", target);
}

}  // namespace

int main(int argc, char** argv) {
  world = new World;
  if (!world->start()) {
    fprintf(stderr, "iaccess_bench: set-up failed\n");
    return 1;
  }
  RatioReporter reporter;
  runInterleaved(argc, argv, 7, &reporter);
  printf("\ntime ratios\n");
  ratio(reporter, "no ACL / mode bits", "BM_NoAcl", "at most 1.5");
  ratio(reporter, "16-entry ACL, 1 KiB blocks / mode bits", "BM_Acl/1024", "at most 4");
  ratio(reporter, "16-entry ACL, 256 KiB blocks / mode bits", "BM_Acl/262144", "at most 4");
  fflush(stdout);
  // The token manager's threads stay parked: the process ends without
  // tearing them down.
  _exit(0);
}
