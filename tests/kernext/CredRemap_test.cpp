// Credential and attribute remapping for file systems of other clusters,
// with the module in-process, the daemon's remapping requests answered by
// the test and the uid-domain caches of test file systems.

#include "kernext/kxCredRemap.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "classes/basic/ExtCred.h"
#include "kernext/KernelOperation.h"
#include "kernext/kxGlobals.h"
#include "kernext/kxTestMounts.h"
#include "kernext/vlexMount.h"
#include "tasking/ipc/KernelRequestParms.h"
#include "tests/kernext/MailboxWorld.h"

namespace {

using namespace mbtest;
using namespace kext;

constexpr uint32_t Delta = 100000;  // what the test's daemon adds to every id it maps
// The handlers write these and the test bodies read them, so they are atomic. SetUp resets the
// request counts and credAnswer; lastNUids and lastNGids keep their values until a test sets them
// back.
std::atomic<int> credRequests{0}, statRequests{0};
std::atomic<int> lastNUids{-1}, lastNGids{-1};
std::atomic<int> credAnswer{E_OK};

// Maps the ids in place in the block behind credP, so the answer returns through that block and
// the mailbox carries only the result. The ids are shifted even when credAnswer is an error. With
// Delta, uid 500 becomes 100500.
void remapCredHandler(Mailbox* mb) {
  auto* p = reinterpret_cast<MBRemapCredentialsParms*>(mb->parms());
  credRequests++;
  ext_cred_t* c = p->credP;
  c->uid += Delta;
  c->gid += Delta;
  for (int i = 0; i < c->ngroups; i++) c->groups[i] += Delta;
  p->result = credAnswer.load();
}

// Notes which ids were asked for and shifts only those with a count above 0. An id the request did
// not ask for thus keeps the value it arrived with, which lets the attribute test tell a cached
// answer from a mapped one.
void remapStatHandler(Mailbox* mb) {
  auto* p = reinterpret_cast<MBRemapStatIDPairParms*>(mb->parms());
  statRequests++;
  lastNUids = p->nUids;
  lastNGids = p->nGids;
  if (p->nUids > 0) p->uid += Delta;
  if (p->nGids > 0) p->gid += Delta;
  p->result = E_OK;
}

void registerTypes() {
  Mailbox::registerHandler(MB_REMAP_CREDENTIALS, MBKernelWorker, remapCredHandler,
                           int(sizeof(Mailbox) + sizeof(MBRemapCredentialsParms)), ThNameTestThread, sendReply);
  Mailbox::registerHandler(MB_REMAP_STAT_ID_PAIR, MBKernelWorker, remapStatHandler,
                           int(sizeof(Mailbox) + sizeof(MBRemapStatIDPairParms)), ThNameTestThread, sendReply);
}

// A credential of n groups in memory of exactly 12 + 4 n bytes' worth (never
// less than a whole record, so that a test can print it).
struct Cred {
  // The record starts with three words (uid, gid, the group count with its padding), so the groups
  // begin at word 3. Forty groups take 43 words, more than ext_cred_t declares, and the group loop
  // writes on into the vector.
  explicit Cred(uint32_t uid, uint32_t gid, std::vector<uint32_t> groups)
      : words(std::max<size_t>(3 + groups.size(), sizeof(ext_cred_t) / 4)) {
    c()->uid = uid;
    c()->gid = gid;
    c()->ngroups = static_cast<uint16_t>(groups.size());
    for (size_t i = 0; i < groups.size(); i++) c()->groups[i] = groups[i];
  }
  ext_cred_t* c() { return reinterpret_cast<ext_cred_t*>(words.data()); }
  std::vector<uint32_t> words;
};

class CredRemap : public ModuleAndDaemon {
 protected:
  // The credential pool is registered before start, so it is there when the first request needs a
  // block. The remapping switch is set here because it is global to the module; TearDown has to
  // clear it again.
  void SetUp() override {
    ModuleAndDaemon::SetUp();
    ASSERT_TRUE(kernelPool_.ok());
    registerStoragePool(&kernelPool_.pool);
    kxUseTestMounts();
    kxTestClearRemaps();
    kxTestFileSystemInit(&fs_, "fs1", 7, 1);
    credRequests = 0;
    statRequests = 0;
    credAnswer = E_OK;
    enableUIDremap = 1;
    start(2, registerTypes);
  }
  // The pool is unregistered only after the base class has torn down the module and the daemon,
  // whose requests use its blocks. Its memory belongs to the fixture and outlives this call.
  void TearDown() override {
    enableUIDremap = 0;
    kxTestClearRemaps();
    ModuleAndDaemon::TearDown();
    unregisterStoragePool(KernelPoolId);
  }
  StripeGroup* sg() { return reinterpret_cast<StripeGroup*>(&fs_); }
  // A file system of remote cluster 3 in uid domain "far", the local one "near".
  void remote(bool squash, const char* domain = "far", bool panicked = false) {
    // The squash ids 4001 and 4002 are passed even with squash off, so a root squashed by mistake
    // would show as 4001.
    kxTestSetRemap(sg(), KxSGRemap{3, squash, 4001, 4002, panicked, domain, "near"});
  }
  // Runs body on a kernel thread with an operation on the test's file system. The join comes
  // before rc is read, so rc needs no lock; it stays -1 if body never sets it. The operation lives
  // on that thread's stack and must not be kept by body.
  template <typename F>
  Errno onKernel(F body) {
    Errno rc = -1;
    KernelThread k([&] {
      KernelOperation op;
      op.sgP = sg();
      rc = body(&op);
    });
    k.join();
    return rc;
  }
  KxTestFileSystem fs_;
  MappedPool kernelPool_{KernelPoolId, 16 << 20, 1 << 20};  // the requests' credential blocks
};

// A squashed root ends as 4001:4002 with no groups and no request; were it remapped afterwards,
// its uid would be 104001. A local root keeps 0:10 and both groups.
TEST_F(CredRemap, RootIsSquashedOnlyOnARemoteClusterAndIsNotRemappedAfterwards) {
  struct Row {
    const char* what;
    int clusterIndex;
    bool squash;
    uint32_t uid;
    uint32_t wantUid, wantGid;
    int wantGroups;
    int wantRequests;
  } rows[] = {
      {"root, remote, squash on", 3, true, 0, 4001, 4002, 0, 0},
      {"root, local, squash on", 0, true, 0, 0, 10, 2, 0},
      {"root, remote, squash off: remapped", 3, false, 0, Delta, 10 + Delta, 2, 1},
      {"a user, remote, squash on: remapped", 3, true, 500, 500 + Delta, 10 + Delta, 2, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    credRequests = 0;
    kxTestSetRemap(sg(), KxSGRemap{r.clusterIndex, r.squash, 4001, 4002, false,
                                   r.clusterIndex ? "far" : "near", "near"});
    Cred cred(r.uid, 10, {20, 21});
    EXPECT_EQ(onKernel([&](KernelOperation* op) { return checkCredRemap(op, cred.c()); }), E_OK);
    EXPECT_EQ(cred.c()->uid, r.wantUid);
    EXPECT_EQ(cred.c()->gid, r.wantGid);
    EXPECT_EQ(cred.c()->ngroups, r.wantGroups);
    EXPECT_EQ(credRequests.load(), r.wantRequests);
    // The answer depends on the file system alone: it is 1 for the squashed root too, although
    // that call sent no request.
    EXPECT_EQ(kxIsUidRemapNeeded(sg()), r.clusterIndex != 0 ? 1 : 0);
  }
}

// An owner's domain that is null or empty switches remapping off, but a missing local domain does
// not: it counts as different. Since each row makes one call, wantRequests is also the expected
// answer of kxIsUidRemapNeeded.
TEST_F(CredRemap, NoRemappingWhenSwitchedOffOrWithinTheSameNamedDomain) {
  struct Row {
    const char* what;
    int enabled;
    const char* domain;
    const char* local;
    int wantRequests;
  } rows[] = {
      {"switched off", 0, "far", "near", 0},
      {"a domain of the local name", 1, "near", "near", 0},
      {"an owner's domain without a name", 1, "", "near", 0},
      {"no owner's domain", 1, nullptr, "near", 0},
      {"another domain", 1, "far", "near", 1},
      {"another domain, no local one", 1, "far", nullptr, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    credRequests = 0;
    enableUIDremap = r.enabled;
    kxTestSetRemap(sg(), KxSGRemap{3, false, 0, 0, false, r.domain, r.local});
    Cred cred(500, 10, {20});
    EXPECT_EQ(onKernel([&](KernelOperation* op) { return checkCredRemap(op, cred.c()); }), E_OK);
    EXPECT_EQ(credRequests.load(), r.wantRequests);
    EXPECT_EQ(cred.c()->uid, r.wantRequests ? 500 + Delta : 500);
    EXPECT_EQ(kxIsUidRemapNeeded(sg()), r.wantRequests);
  }
}

// The cached ids (7500 and up) differ from what the daemon would give (100500), so the uid alone
// shows who answered. The caller brings three groups and the entry has two: it fits, and ngroups
// drops to 2.
TEST_F(CredRemap, AFreshCachedCredentialAnswersAndAStaleOneAsksTheDaemonOnce) {
  remote(false);
  Cred cached(7500, 7600, {7700, 7701});
  kxTestCacheCred(sg(), 500, *cached.c(), false);
  Cred cred(500, 10, {20, 21, 22});
  EXPECT_EQ(onKernel([&](KernelOperation* op) { return checkCredRemap(op, cred.c()); }), E_OK);
  EXPECT_EQ(credRequests.load(), 0);
  EXPECT_EQ(cred.c()->uid, 7500u);
  EXPECT_EQ(cred.c()->ngroups, 2);
  EXPECT_EQ(cred.c()->groups[1], 7701u);

  kxTestCacheCred(sg(), 500, *cached.c(), true);
  Cred again(500, 10, {20});
  EXPECT_EQ(onKernel([&](KernelOperation* op) { return checkCredRemap(op, again.c()); }), E_OK);
  EXPECT_EQ(credRequests.load(), 1);
  EXPECT_EQ(again.c()->uid, 500 + Delta) << "the daemon's mapping, not the stale entry";

  // A cached credential with more groups than the caller's memory holds is
  // the daemon's to fit.
  kxTestCacheCred(sg(), 600, *cached.c(), false);
  // The room is judged by the caller's ngroups, 1 here against the entry's 2; the spare words
  // behind this credential do not count. The request count runs on from the stale case, hence 2.
  Cred narrow(600, 10, {20});
  EXPECT_EQ(onKernel([&](KernelOperation* op) { return checkCredRemap(op, narrow.c()); }), E_OK);
  EXPECT_EQ(credRequests.load(), 2);
}

// The groups are 900 to 939, and the caller's own memory must get all forty back. The last one is
// read as word 42 of the vector, not through the record's array, and must be 100939.
TEST_F(CredRemap, MoreThanThirtyTwoGroupsReachTheDaemonWhole) {
  remote(false);
  std::vector<uint32_t> groups;
  for (uint32_t i = 0; i < 40; i++) groups.push_back(900 + i);
  Cred cred(500, 10, groups);
  EXPECT_EQ(onKernel([&](KernelOperation* op) { return checkCredRemap(op, cred.c()); }), E_OK);
  EXPECT_EQ(credRequests.load(), 1);
  ASSERT_EQ(cred.c()->ngroups, 40);
  EXPECT_EQ(cred.words[3 + 39], 939 + Delta) << "the last group, past a whole record";
}

// A panicked file system fails both calls before any request, so the sum of the two counts stays
// 0. The second remote call clears the panic through its default argument; then the daemon's own
// error must reach the caller unchanged.
TEST_F(CredRemap, APanickedFileSystemOrAFailedMappingFailsTheCall) {
  remote(false, "far", true);
  Cred cred(500, 10, {});
  EXPECT_EQ(onKernel([&](KernelOperation* op) { return checkCredRemap(op, cred.c()); }), E_PANIC);
  cxiVattr_t attr{};
  EXPECT_EQ(onKernel([&](KernelOperation* op) { return remapAttrIDs(op, &attr); }), E_PANIC);
  EXPECT_EQ(credRequests.load() + statRequests.load(), 0);
  remote(false);
  credAnswer = E_ACCES;
  EXPECT_EQ(onKernel([&](KernelOperation* op) { return checkCredRemap(op, cred.c()); }), E_ACCES);
}

// One request covers whatever is missing, with a count of 1 or 0 for each kind of id. A stale
// entry counts as missing: the fourth row asks for the owner only and gets 100050, not the cached
// 71.
TEST_F(CredRemap, AttributesAskTheDaemonOnlyForTheIdsTheCacheLacks) {
  remote(false);
  struct Row {
    const char* what;
    bool uidCached, gidCached, uidStale;
    int wantRequests, wantNUids, wantNGids;
    uint32_t wantUid, wantGid;
  } rows[] = {
      {"both cached", true, true, false, 0, -1, -1, 71, 72},
      {"only the group cached", false, true, false, 1, 1, 0, 50 + Delta, 72},
      {"only the owner cached", true, false, false, 1, 0, 1, 71, 60 + Delta},
      {"the owner stale, the group cached", true, true, true, 1, 1, 0, 50 + Delta, 72},
      {"neither", false, false, false, 1, 1, 1, 50 + Delta, 60 + Delta},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The entries of the row before have to go first, or the last row would still find its ids
    // cached.
    kxTestClearRemaps();
    remote(false);
    statRequests = 0;
    // With -1 beforehand, a row that sends no request differs from one whose request carries a
    // count of 0.
    lastNUids = -1;
    lastNGids = -1;
    if (r.uidCached) kxTestCacheID(sg(), 2, 50, 71, r.uidStale);
    if (r.gidCached) kxTestCacheID(sg(), 3, 60, 72, false);
    cxiVattr_t attr{};
    attr.uid = 50;
    attr.gid = 60;
    EXPECT_EQ(onKernel([&](KernelOperation* op) { return remapAttrIDs(op, &attr); }), E_OK);
    EXPECT_EQ(statRequests.load(), r.wantRequests);
    EXPECT_EQ(lastNUids.load(), r.wantNUids);
    EXPECT_EQ(lastNGids.load(), r.wantNGids);
    EXPECT_EQ(attr.uid, r.wantUid);
    EXPECT_EQ(attr.gid, r.wantGid);
  }
}

}  // namespace
