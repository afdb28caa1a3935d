// User-id remapping: the mapping programs (fixtures written per test), the
// caches of a domain with their staleness and growth, and the reply of the
// owning cluster applied to a credential.

#include <gtest/gtest.h>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/UIDDomain.h"
#include "cfgmgr/cluster/UidRemap.h"
#include "classes/basic/SysPaths.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "tests/support/SyncFixture.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/ipc/SigChildNotify.h"
#include "tests/support/LogWait.h"
#include "tests/support/ScratchDir.h"

namespace {

// Runs the remapping code against real shell scripts, and also calls UIDDomain, URHashTab and the
// request handlers directly. The fixture moves the path root into a scratch directory, so a script
// written by program() is the one uid2name or name2uid starts. Scripts leave what they received in
// the file args, which a test then compares. Time comes from fakeNow through urNowP, so entries
// age by an addition and not by waiting. Configuration values, the clock pointer and the cluster
// table are process-wide, so these tests cannot run side by side in one process.
uint32_t fakeNow = 1000000;
uint32_t fakeClock() { return fakeNow; }

// SetUp writes the configuration values afresh for each test, so a test may change the domain name
// or switch remapping off without restoring it.
class UidRemap : public testing::Test {
 protected:
  void SetUp() override {
    synctest::syncTestSetUp();
    // A function-local static runs its initialiser once per process, while SetUp runs before each
    // test.
    static bool scnReady = [] {
      SigActionSerialize_Init();
      SCN.classInit();
      // A mapping program that ends before it reads its input breaks the
      // pipe; the daemon's signal handling leaves that an error of the
      // write, as the test process must too.
      signal(SIGPIPE, SIG_IGN);
      return true;
    }();
    (void)scnReady;
    // This must come before program() is called, because the script's path is taken from
    // sysPaths().
    setSysRoot(dir.path());
    // mkdir makes one level at a time, so parents stand before their children.
    for (const char* d : {"/var", "/var/vlex", "/var/vlex/etc"})
      mkdir((dir.path() + d).c_str(), 0755);
    *cfgHeaderWordP(CfgHdrEnableUIDremap) = 1;
    *cfgHeaderWordP(CfgHdrEnableStatUIDremap) = 1;
    *cfgHeaderWordP(CfgHdrUidExpiration) = 600;
    cfgValues.uidDomain = "dom.a";
    urNowP = fakeClock;
  }
  void TearDown() override {
    setSysRoot("");
    urNowP = savedClock;
  }

  // A mapping program: a shell script in the configuration directory.
  void program(const char* name, const std::string& body, mode_t mode = 0755) {
    const std::string path = sysPaths().etc(name);
    // The temporary stream is flushed and closed at the end of this statement, so the script is
    // complete before its mode is set and before it can run.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), mode);
  }
  // The tests read an empty result as proof that no script ran, since a script that runs writes
  // this file.
  std::string log() const { return readFile(dir.path() + "/args"); }

  ScratchDir dir{"uidremap"};
  // Taken while the fixture is constructed, before SetUp puts fakeClock in place; TearDown
  // restores it.
  uint32_t (*savedClock)() = urNowP;
};

TEST_F(UidRemap, Uid2nameGetsItsArgumentsAndIdsAndReturnsTheLines) {
  // The first redirection creates args with the argument line, and cat then appends the standard
  // input, so one string checks both.
  program("qeuid2name", "echo \"$@\" >" + dir.path() + "/args; cat >>" + dir.path() +
                            "/args; echo alice; echo staff; echo 'wheel x'\n");
  const unsigned uid = 501, gids[] = {20, 80};
  char* names = nullptr;
  ASSERT_EQ(uid2name(UIDRemapCredentials, 1, 2, &uid, gids, &names, nullptr, 0, nullptr), E_OK);
  ASSERT_NE(names, nullptr);
  // The lines come back as printed, with the blank inside "wheel x" kept. The buffer belongs to
  // the caller, who frees it.
  EXPECT_STREQ(names, "alice\nstaff\nwheel x\n");
  free(names);
  // The arguments are domain, intent, number of uids and number of gids; the ids follow on the
  // input, uid first.
  EXPECT_EQ(log(), "dom.a credentials 1 2\n501\n20\n80\n");
}

TEST_F(UidRemap, AProgramAnsweringLineByLineGetsAllOfALongInput) {
  // Each answer line is written before the next is read: far more input
  // than a pipe holds must neither block the program nor the daemon.
  program("qeuid2name", "while read l; do echo \"n$l\"; done\n");
  const unsigned uid = 7;
  // The ids 0 to 59999 make 348890 bytes of input with their newlines, and the answer adds an "n"
  // to each line, so both directions exceed the usual 64 KiB pipe. Writing everything before
  // reading would deadlock.
  std::vector<unsigned> gids(60000);
  for (size_t i = 0; i < gids.size(); i++) gids[i] = unsigned(i);
  char* names = nullptr;
  ASSERT_EQ(uid2name(UIDRemapCredentials, 1, int(gids.size()), &uid, gids.data(), &names, nullptr,
                     0, nullptr),
            E_OK);
  ASSERT_NE(names, nullptr);
  const std::string text = names;
  free(names);
  // 60000 groups and the one uid make 60001 lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 60001);
  EXPECT_EQ(text.substr(0, 3), "n7\n");
  EXPECT_EQ(text.substr(text.size() - 7), "n59999\n");
}

TEST_F(UidRemap, AProgramThatNeverAnswersIsKilledAtTheTimeLimit) {
  // With exec the shell itself becomes sleep, so there is one process to kill and no child left
  // that holds the output pipe open.
  program("qeuid2name", "exec sleep 100000\n");
  const int saved = mapperTimeLimitSec;
  // The limit is a global that later tests use too. The checks below are EXPECTs, so a failure
  // still reaches the line that restores it.
  mapperTimeLimitSec = 1;
  const unsigned uid = 7;
  char* names = nullptr;
  EXPECT_EQ(uid2name(UIDRemapStat, 1, 0, &uid, nullptr, &names, nullptr, 0, nullptr), E_TIMEDOUT);
  EXPECT_EQ(names, nullptr);
  mapperTimeLimitSec = saved;
}

TEST_F(UidRemap, ACredentialWithMoreGroupsThanItHoldsIsRefusedBeforeAnyProgramRuns) {
  program("qeuid2name", "echo ran >" + dir.path() + "/args\n");
  ClusterConfiguration owner;
  owner.initLocks();
  // 33 is one above the 32 groups a credential keeps, and 65535 is the largest count a uint16_t
  // can carry.
  for (uint16_t n : {uint16_t(33), uint16_t(200), uint16_t(65535)}) {
    SCOPED_TRACE(n);
    ext_cred_t cred{};
    cred.uid = 0;
    cred.ngroups = n;
    EXPECT_EQ(remapCredentials(&owner, &cred, nullptr, 0), E_INVAL);
  }
  EXPECT_EQ(readFile(dir.path() + "/args"), "");
}

TEST_F(UidRemap, AHostileDomainNameReachesTheProgramAsOneArgument) {
  // The name holds a semicolon and blanks. If it went through a shell command line, touch would
  // run and leave the file pwned.
  cfgValues.uidDomain = "a; touch " + dir.path() + "/pwned";
  // printf repeats its format for each argument, so the bars show where one argument ends and the
  // next begins.
  program("qeuid2name", "printf '%s|' \"$@\" >" + dir.path() + "/args; echo x\n");
  const unsigned uid = 1;
  char* names = nullptr;
  ASSERT_EQ(uid2name(UIDRemapStat, 1, 0, &uid, nullptr, &names, nullptr, 0, nullptr), E_OK);
  free(names);
  EXPECT_EQ(log(), cfgValues.uidDomain + "|stat|1|0|");
  struct stat st;
  EXPECT_NE(stat((dir.path() + "/pwned").c_str(), &st), 0);
}

TEST_F(UidRemap, Name2uidOutputAndFailures) {
  // One bad line or a non-zero exit voids the whole answer: in the second and third cases the
  // valid 10 printed first is not delivered either.
  struct Case {
    const char* what;
    const char* body;
    Errno result;
    std::vector<unsigned> ids;
  } cases[] = {
      {"ids in order", "cat >/dev/null; echo 10; echo ' 20 '; echo 30\n", E_OK, {10, 20, 30}},
      {"a letter in a line", "cat >/dev/null; echo 10; echo 2x\n", E_INVAL, {}},
      {"non-zero status", "cat >/dev/null; echo 10; exit 3\n", E_INVAL, {}},
      {"nothing printed", "cat >/dev/null\n", E_INVAL, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    program("qename2uid", c.body);
    unsigned* ids = nullptr;
    unsigned n = 0;
    EXPECT_EQ(name2uid(UIDRemapCredentials, "alice\nstaff\n", 1, 2, &ids, &n, nullptr, nullptr),
              c.result);
    // After a failure n is expected to be 0, so the range is empty even with a null ids, and free
    // accepts null.
    EXPECT_EQ(std::vector<unsigned>(ids, ids + n), c.ids);
    free(ids);
  }
}

// The names string lists users before groups, and the two counts say where it divides. Name and id
// alternate on the input, giving bob, 1001, users, 2002.
TEST_F(UidRemap, StatInputPairsEachNameWithTheOtherClustersId) {
  program("qename2uid", "cat >" + dir.path() + "/args; echo 7; echo 8\n");
  const unsigned uid = 1001, gid = 2002;
  unsigned* ids = nullptr;
  unsigned n = 0;
  ASSERT_EQ(name2uid(UIDRemapStat, "bob\nusers\n", 1, 1, &ids, &n, &uid, &gid), E_OK);
  EXPECT_EQ(log(), "bob\n1001\nusers\n2002\n");
  ASSERT_EQ(n, 2u);
  // Results keep the order of the names: index 0 is the user's id, index 1 the group's.
  EXPECT_EQ(ids[1], 8u);
  free(ids);
}

TEST_F(UidRemap, AMissingOrNonExecutableProgramFailsTheRequest) {
  const unsigned uid = 1;
  char* names = nullptr;
  // The scratch directory is new for this test, so neither program exists yet.
  EXPECT_EQ(uid2name(UIDRemapStat, 1, 0, &uid, nullptr, &names, nullptr, 0, nullptr), E_NOENT);
  // Without an execute bit the file is found but cannot be started, so the error changes from
  // E_NOENT to EACCES.
  program("qeuid2name", "echo x\n", 0644);
  EXPECT_EQ(uid2name(UIDRemapStat, 1, 0, &uid, nullptr, &names, nullptr, 0, nullptr), EACCES);
  unsigned* ids = nullptr;
  unsigned n = 0;
  EXPECT_EQ(name2uid(UIDRemapCredentials, "a\n", 1, 0, &ids, &n, nullptr, nullptr), E_NOENT);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(ids, nullptr);
}

TEST_F(UidRemap, StaleEntriesAreNotReturnedAndAreRefreshedInPlace) {
  Errno err;
  UIDDomain d("dom.a", &err);
  ASSERT_EQ(err, E_OK);
  ASSERT_EQ(d.cacheIDMapping(1001, 7, nullptr, URUid), E_OK);
  uint32_t mapped = 0;
  EXPECT_EQ(d.findCachedID(1001, &mapped, nullptr, URUid), E_OK);
  EXPECT_EQ(mapped, 7u);
  // The expiration is set to 600 seconds, so 601 makes the entry just too old.
  fakeNow += 601;
  // 116 tells an entry that is present but too old from E_NOENT, the answer for one that was never
  // cached.
  EXPECT_EQ(d.findCachedID(1001, &mapped, nullptr, URUid), 116);
  ASSERT_EQ(d.cacheIDMapping(1001, 9, nullptr, URUid), E_OK);
  EXPECT_EQ(d.findCachedID(1001, &mapped, nullptr, URUid), E_OK);
  EXPECT_EQ(mapped, 9u);
  // Caching the same id again renewed the old entry; a second insert would make this 2.
  EXPECT_EQ(d.idCacheHT->nEntries, 1);

  // Names of the owning cluster: kind 4 by text.
  const uint32_t ids[] = {5, 6};
  ASSERT_EQ(d.cacheCred(0, nullptr, "alice\nstaff\n", 2, ids), E_OK);
  uint32_t* got = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(d.findCachedName2cred("alice\nstaff\n", &got, &n), E_OK);
  EXPECT_EQ(n, 2u);
  free(got);
  EXPECT_EQ(d.findCachedName2cred("bob\n", &got, &n), E_NOENT);
  fakeNow += 601;
  EXPECT_EQ(d.findCachedName2cred("alice\nstaff\n", &got, &n), 116);
  // The id entry was renewed before the second step of 601 seconds, so by now it is too old as
  // well and both tables end up empty.
  d.cleanCache();
  EXPECT_EQ(d.credCacheHT->nEntries, 0);
  EXPECT_EQ(d.idCacheHT->nEntries, 0);
  // The domain is a local object that is not given back through EndUse, so the test clears its
  // hold count before the destructor runs.
  d.holdCount = 0;
}

TEST_F(UidRemap, CacheEntryLookups) {
  URCacheObj e;
  e.timeStamp = fakeNow - 100;
  // The limit is inclusive: age 100 is fresh at expiration 100 and stale at 99.
  EXPECT_FALSE(e.isStale(100)) << "100 seconds old at expiration 100";
  EXPECT_TRUE(e.isStale(99));
  EXPECT_FALSE(e.isStale(fakeNow)) << "no entry is stale while now is within the expiration";
  // A name hashes by the sum of its characters, 195 % 7 = 6; with a null name the four bytes of
  // the id are summed, 10 % 7 = 3.
  EXPECT_EQ(URHashTab::hash_func(0, 7, "ab"), (97 + 98) % 7);
  EXPECT_EQ(URHashTab::hash_func(0x01020304, 7, nullptr), (1 + 2 + 3 + 4) % 7);

  name2cred n2c{const_cast<char*>("alice\n"), 0, nullptr};
  URCacheObj byName;
  byName.kind = URName;
  byName.id = 5;
  byName.value.n2c = &n2c;
  URCacheObj byId;
  byId.kind = URUidName;
  byId.id = 5;
  // Each row is a lookup key tried against entry e. The first two rows set id and name at odds: id
  // 0 with the right name matches, while the right id 5 with another name does not.
  const struct {
    const char* what;
    const URCacheObj* e;
    uint32_t id, kind;
    const char* names;
    bool match;
  } rows[] = {
      {"kind 4: the name", &byName, 0, URName, "alice\n", true},
      {"kind 4: not the id", &byName, 5, URName, "bob\n", false},
      {"other kinds: the id", &byId, 5, URUidName, "anything", true},
      {"other kinds: not the name", &byId, 6, URUidName, nullptr, false},
      {"another kind", &byId, 5, URGidName, nullptr, false},
  };
  for (const auto& r : rows) EXPECT_EQ(r.e->match(r.id, r.kind, r.names), r.match) << r.what;
}

TEST_F(UidRemap, FindCachedIDDeliversIdsOrNamesByKind) {
  Errno err;
  UIDDomain d("dom.a", &err);
  ASSERT_EQ(err, E_OK);
  ASSERT_EQ(d.cacheIDMapping(1001, 7, nullptr, URUid), E_OK);
  ASSERT_EQ(d.cacheIDMapping(2002, 8, nullptr, URGid), E_OK);
  ASSERT_EQ(d.cacheIDMapping(1001, 0, "bob", URUidName), E_OK);
  ASSERT_EQ(d.cacheIDMapping(2002, 0, "users", URGidName), E_OK);
  // Ids 1001 and 2002 are both cached under two kinds, so the kind must be part of the key. An id
  // kind fills mapped and leaves name null; a name kind does the reverse, and the caller frees the
  // name.
  for (uint32_t kind : {URUid, URGid}) {
    uint32_t mapped = 0;
    char* name = nullptr;
    ASSERT_EQ(d.findCachedID(kind == URUid ? 1001 : 2002, &mapped, &name, kind), E_OK);
    EXPECT_EQ(mapped, kind == URUid ? 7u : 8u);
    EXPECT_EQ(name, nullptr);
  }
  for (uint32_t kind : {URUidName, URGidName}) {
    uint32_t mapped = 0;
    char* name = nullptr;
    ASSERT_EQ(d.findCachedID(kind == URUidName ? 1001 : 2002, &mapped, &name, kind), E_OK);
    EXPECT_EQ(mapped, 0u);
    EXPECT_STREQ(name, kind == URUidName ? "bob" : "users");
    free(name);
  }
  uint32_t mapped = 0;
  EXPECT_EQ(d.findCachedID(3003, &mapped, nullptr, URUid), E_NOENT);
  d.holdCount = 0;
}

TEST_F(UidRemap, IdNamesSplitByLineAndInvalidation) {
  Errno err;
  UIDDomain d("dom.a", &err);
  ASSERT_EQ(err, E_OK);
  const uint32_t uid = 1001, gid = 2002;
  // The counts divide the lines: the first goes to the uid, the second to the gid. The lookup
  // joins them again in that order.
  ASSERT_EQ(d.cacheIDMappings(1, 1, &uid, &gid, "bob\nusers\n"), E_OK);
  char* names = nullptr;
  ASSERT_EQ(d.findCachedIDs(1, 1, &uid, &gid, &names), E_OK);
  EXPECT_STREQ(names, "bob\nusers\n");
  free(names);
  // With a count of zero the uid array may be null.
  ASSERT_EQ(d.findCachedIDs(0, 1, nullptr, &gid, &names), E_OK);
  EXPECT_STREQ(names, "users\n");
  free(names);
  EXPECT_EQ(d.cacheIDMappings(1, 1, &uid, &gid, "no newline"), E_INVAL);

  ASSERT_EQ(d.cacheIDMapping(1001, 7, nullptr, URUid), E_OK);
  // Invalidating removes the entry, so a second call finds nothing.
  EXPECT_EQ(d.invalidateCachedMapping(1001, URUid), E_OK);
  EXPECT_EQ(d.invalidateCachedMapping(1001, URUid), E_NOENT);
  d.holdCount = 0;
}

TEST_F(UidRemap, TablesDoubleUpToEightThousandBuckets) {
  Errno err;
  URHashTab t(32, &err);
  ASSERT_EQ(err, E_OK);
  // Tops the table up to n entries in total. The loop ends only if insert raises nEntries, which
  // also supplies the next id.
  auto fill = [&](int n) {
    while (t.nEntries < n) {
      URCacheObj* e = new URCacheObj;
      e->id = uint32_t(t.nEntries) * 257u;
      e->kind = URUid;
      t.insert(e);
    }
  };
  // A table grows once it holds more than two entries per bucket: 64 in 32 buckets stay, 65 make
  // it 64. At 16385 the rule would ask for 16384 buckets, but the size stops at 8192.
  struct Step {
    int entries;
    int bucketsAfter;
  } steps[] = {{64, 32}, {65, 64}, {8192, 4096}, {8193, 8192}, {16385, 8192}};
  for (const Step& s : steps) {
    fill(s.entries);
    // One doubling per call, as the periodic cleaner calls it.
    while (t.rebalance() == E_OK && t.nBuckets < s.bucketsAfter) {
    }
    EXPECT_EQ(t.nBuckets, s.bucketsAfter) << s.entries;
  }
  // Every entry is still found after the rehash.
  for (int i = 0; i < t.nEntries; i += 997) EXPECT_NE(t.find(URUid, uint32_t(i) * 257u, nullptr), nullptr);
}

TEST_F(UidRemap, OwningClustersReplyKeepsAtMost32Groups) {
  // The first word counts the ids that follow: uid, gid, then groups. Here uid is 100, gid 101 and
  // the groups start at 102, so the last one kept, groups[31], is 102 + 31 = 133.
  std::vector<uint32_t> reply{40};
  for (uint32_t i = 0; i < 40; i++) reply.push_back(100 + i);
  ZvcReply r;
  r.replyP = reinterpret_cast<char*>(reply.data());
  r.replyLen = int(reply.size() * 4);
  ext_cred_t cred{};
  ASSERT_EQ(applyUidRemapReply(r, &cred), E_OK);
  EXPECT_EQ(cred.uid, 100u);
  EXPECT_EQ(cred.gid, 101u);
  EXPECT_EQ(cred.ngroups, 32);
  EXPECT_EQ(cred.groups[31], 133u);

  // The other byte order, and replies too short for what they announce.
  std::vector<uint32_t> swapped{__builtin_bswap32(2), __builtin_bswap32(7), __builtin_bswap32(8)};
  NodeChar other;
  // This flag of the replier makes the words be swapped before the count is used.
  other.swap = 1;
  r.replyP = reinterpret_cast<char*>(swapped.data());
  r.replyLen = 12;
  r.replierP = &other;
  ASSERT_EQ(applyUidRemapReply(r, &cred), E_OK);
  EXPECT_EQ(cred.uid, 7u);
  // Two ids leave no groups, and the 32 from the previous reply must not survive in the reused
  // credential.
  EXPECT_EQ(cred.ngroups, 0);
  // Eight bytes hold the count and one id of the two announced.
  r.replyLen = 8;
  EXPECT_EQ(applyUidRemapReply(r, &cred), E_INVAL);
  // This reply is complete for its count, as replyLen is still 8, but one id cannot supply both
  // uid and gid.
  std::vector<uint32_t> one{1, 5};
  r.replyP = reinterpret_cast<char*>(one.data());
  r.replierP = nullptr;
  EXPECT_EQ(applyUidRemapReply(r, &cred), E_INVAL);
  r.replyP = nullptr;  // not ours to free
}

TEST_F(UidRemap, DomainsOfOneNameAreShared) {
  ClusterConfiguration local, remote;
  local.initLocks();
  remote.initLocks();
  ClusterTablePP[0] = &local;
  ClusterTablePP[1] = &remote;
  nClusters = 2;
  local.setupUidDomain("dom.a");
  remote.setupUidDomain("dom.a");
  ASSERT_NE(local.uidDomain, nullptr);
  EXPECT_EQ(remote.uidDomain, local.uidDomain);
  // One hold for each cluster; the two EndUse calls below give them back.
  EXPECT_EQ(local.uidDomain->holdCount, 2u);
  EXPECT_EQ(local.getUidDomainLen(), 5);
  UIDDomain::EndUse(remote.uidDomain);
  UIDDomain::EndUse(local.uidDomain);
  // Both clusters are locals, so the table must drop its pointers before they go out of scope.
  ClusterTablePP[0] = ClusterTablePP[1] = nullptr;
  nClusters = 0;
}

TEST_F(UidRemap, RequestsThatDoNotFitAreRefusedBeforeAnyProgramRuns) {
  Errno err;
  UIDDomain d("dom.a", &err);
  ASSERT_EQ(err, E_OK);
  program("qeuid2name", "echo ran >" + dir.path() + "/args\n");
  program("qename2uid", "echo ran >" + dir.path() + "/args\n");
  // Builds a 12-byte head in host order: intent in byte 0, zeros up to byte 4, then nUids at 4 and
  // nGids at 8. The names or ids follow as tail.
  auto request = [](uint8_t intent, uint32_t nUids, uint32_t nGids, const std::string& tail) {
    std::string m(12, '\0');
    m[0] = char(intent);
    memcpy(&m[4], &nUids, 4);
    memcpy(&m[8], &nGids, 4);
    return m + tail;
  };
  // In the fifth case three ids need 12 bytes and 8 are there. In the last, 0x40000000 ids of 4
  // bytes make 2^32, which wraps to 0 in 32 bits, so a size check done in that width would pass
  // it.
  struct Case {
    const char* what;
    bool reverse;  // type 29, else 28
    std::string msg;
    Errno result;
  } cases[] = {
      {"shorter than its arguments", false, std::string(8, '\0'), E_INVAL},
      {"names without their NUL", false, request(0, 1, 1, "alice\nstaff\n"), E_INVAL},
      {"stat intent on the credential request", false, request(1, 1, 1, std::string("a\n", 3)), 38},
      {"credential intent on the reverse request", true, request(0, 1, 0, std::string(4, '\0')), 38},
      {"ids beyond the message", true, request(1, 2, 1, std::string(8, '\0')), E_INVAL},
      {"a count no message can hold", true, request(1, 0x40000000u, 0, ""), E_INVAL},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    RpcContext ctx;
    ctx.hdr.msg_len = uint32_t(c.msg.size());
    EXPECT_EQ(c.reverse ? CCHandleUidReverseMap(&ctx, c.msg.data(), &d)
                        : CCHandleUidRemap(&ctx, c.msg.data(), &d),
              c.result);
  }
  EXPECT_EQ(readFile(dir.path() + "/args"), "");
  *cfgHeaderWordP(CfgHdrEnableUIDremap) = 0;
  // The length 7 takes in the string's NUL, so this request is well formed and 38 comes from the
  // switch turned off above.
  std::string ok = request(0, 1, 0, std::string("alice\n", 7));
  RpcContext ctx;
  ctx.hdr.msg_len = uint32_t(ok.size());
  EXPECT_EQ(CCHandleUidRemap(&ctx, ok.data(), &d), 38);
  d.holdCount = 0;
}

}  // namespace
