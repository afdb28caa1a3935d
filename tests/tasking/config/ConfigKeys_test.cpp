/*
 * Checks that configuration text ends up as the right values and that the table of keys behind it
 * is consistent. Most tests feed lines through the fixture's helpers, pass for one numbered pass
 * or both for the two in turn, then read the shared cfgValues, the header words and the text
 * gathered in err. The last test skips parsing and calls applyConfigKey directly while other
 * threads read. The values are shared state, so a check that relies on a default holds only after
 * a reset.
 */
#include "tasking/config/ConfigKeys.h"

#include <strings.h>

#include <atomic>
#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ConfigFixture.h"
#include "classes/basic/SysPaths.h"
#include "classes/basic/Trace.h"

namespace {

TEST_F(ConfigTest, TableNamesAreUniqueAndDefaultsInBounds) {
  const ConfigKey* t = configKeyTable();
  int n = configKeyCount();
  // Derived values that the user of the key computes when it is not given.
  const char* derived[] = {"maxBufferDescs", "maxStatCache", "maxDiskAddrBuffs",
                           "dmapiEventTimeout"};
  for (int i = 0; i < n; i++) {
    // Looking a row up by its own name must return that very row, not just an equal one. With a
    // duplicate name the lookup could return only one of the two rows, so the other would fail
    // here.
    EXPECT_EQ(findConfigKey(t[i].name), &t[i]) << t[i].name;
    // Starting at i + 1 compares each pair once and never a row with itself. Case is ignored
    // because the lookup ignores it too, as PAGEPOOL below shows.
    for (int j = i + 1; j < n; j++) EXPECT_NE(strcasecmp(t[i].name, t[j].name), 0) << t[i].name;
    // A row with maxFrom has no fixed upper limit to test a default against. The checks below, the
    // one on pass included, therefore cover just the Int rows without it.
    if (t[i].kind != ConfigKind::Int || t[i].maxFrom != nullptr) continue;
    bool isDerived = false;
    for (const char* d : derived) isDerived |= strcmp(d, t[i].name) == 0;
    if (isDerived) {
      // Here -1 stands for "not given", so it is exempt from the min and max checks.
      EXPECT_EQ(t[i].defNum, -1) << t[i].name;
    } else {
      EXPECT_GE(t[i].defNum, t[i].min) << t[i].name;
      EXPECT_LE(t[i].defNum, t[i].max) << t[i].name;
    }
    // Bounds within 32 bits ensure that a number which passes the range check also fits an
    // int32_t, the type of the header words.
    EXPECT_GE(t[i].min, INT32_MIN) << t[i].name;
    EXPECT_LE(t[i].max, INT32_MAX) << t[i].name;
    EXPECT_TRUE(t[i].pass == 1 || t[i].pass == 2) << t[i].name;
  }
  EXPECT_NE(findConfigKey("PAGEPOOL"), nullptr);
  EXPECT_EQ(findConfigKey("nodelist"), nullptr);
}

TEST_F(ConfigTest, DefaultsAfterReset) {
  const ConfigValues& v = cfgValues;
  EXPECT_EQ(v.pagepool, 67108864);
  EXPECT_EQ(v.maxStatCache, -1);
  EXPECT_EQ(v.zvcTcpPort, 1191);
  EXPECT_EQ(v.eventsExporterTcpPort, 6668);
  EXPECT_EQ(v.clusterType, CLUSTER_LC);
  EXPECT_EQ(v.clusterId, 1u);
  EXPECT_EQ(v.cipherList, "EMPTY");
  EXPECT_EQ(v.opensslLibName, "libssl.so:libssl.so.3:libssl.so.0:libssl.so.4");
  EXPECT_EQ(v.dataStructureDump, 1);
  EXPECT_EQ(v.dataStructureDumpDir.get(), sysPaths().dumpDir);
  EXPECT_EQ(v.listenOnAllInterfaces, 1);
  EXPECT_EQ(v.wait4RQLD, 1);
  EXPECT_EQ(v.dmapiEventTimeout, -1);
  EXPECT_EQ(v.zvcPrimary.addr, INADDR_NONE);
  EXPECT_EQ(cfgHeaderWord(CfgHdrMaxBlockSize), 1048576);
  EXPECT_EQ(cfgHeaderWord(CfgHdrWatchdogTimeout), 20);
  // The two pin words count kilobytes while the pinmaster key takes sizes with a suffix: stack:1M
  // is 1048576 bytes and is stored as 1024, data:64M as 65536.
  EXPECT_EQ(cfgHeaderWord(CfgHdrPinStackKB), 256);
  EXPECT_EQ(cfgHeaderWord(CfgHdrPinDataKB), 4096);
  EXPECT_EQ(cfgHeaderWord(CfgHdrUidExpiration), 36000);
}

// One key line and what it leaves behind, run through both passes.
TEST_F(ConfigTest, KeyKinds) {
  const ConfigValues& v = cfgValues;
  struct Case {
    std::string text;
    std::function<bool()> holds;
    std::string message;
  } cases[] = {
      {"maxFilesToCache 500\nmaxInodeDeallocHistory 800\n",
       [&] { return v.maxInodeDeallocHistory == 500; },
       range("800", "maxInodeDeallocHistory", "0", "500", "500")},
      {"maxFilesToCache 500\nmaxStatCache 3x\n", [&] { return v.maxStatCache == 2000; }, bad(2)},
      {"maxStatCache 7000\n", [&] { return v.maxStatCache == 7000; }, ""},
      {"clusterType nerida\n", [&] { return v.clusterType == CLUSTER_NERIDA; }, ""},
      {"clusterType bogus\n", [&] { return v.clusterType == CLUSTER_LC; }, ""},
      {"tiebreakerdisks no\n",
       [&] { return v.tiebreakerdisks.get() == "no" && v.diskQuorum == 0; }, ""},
      {"diskquorum d1;d2;d3\n",
       [&] { return v.tiebreakerdisks.get() == "d1;d2;d3" && v.diskQuorum == 1; }, ""},
      {"dmapiSessionFailureTimeout 90000\n", [&] { return v.dmapiSessionFailureTimeout == -1; }, ""},
      {"dmapiSessionFailureTimeout 86399\n",
       [&] { return v.dmapiSessionFailureTimeout == 86399; }, ""},
      {"dmapiEventTimeout 86400000\n", [&] { return v.dmapiEventTimeout == -1; }, ""},
      {"pinmaster stack:1M data:64M\n",
       [] { return cfgHeaderWord(CfgHdrPinStackKB) == 1024 && cfgHeaderWord(CfgHdrPinDataKB) == 65536; },
       ""},
      {"pinmaster stack:1M\n",
       [] { return cfgHeaderWord(CfgHdrPinStackKB) == 1024 && cfgHeaderWord(CfgHdrPinDataKB) == 4096; },
       ""},
      {"pinmaster stack:1M data:64MB\n",
       [] { return cfgHeaderWord(CfgHdrPinStackKB) == 256 && cfgHeaderWord(CfgHdrPinDataKB) == 4096; },
       bad(1)},
      {"pinmaster stack:1k\n", [] { return cfgHeaderWord(CfgHdrPinStackKB) == 64; },
       range("1024", "pinmaster", "65536", "4194304", "65536")},
      {"pinmaster 1M\n", [] { return cfgHeaderWord(CfgHdrPinStackKB) == 256; }, bad(1)},
      {"clusterId 18446744073709551614\n", [&] { return v.clusterId == 18446744073709551614u; }, ""},
      {"clusterId -5\n", [&] { return v.clusterId == 1; }, bad(1)},
      {"clusterId 0\n", [&] { return v.clusterId == 1; },
       range("0", "clusterId", "1", "18446744073709551615", "1")},
      {"unmountOnDiskFail meta\n", [&] { return v.unmountOnDiskFail == 2; }, ""},
      {"panicondiskfail yes\n", [&] { return v.unmountOnDiskFail == 1; }, ""},
      {"unmountOnDiskFail meta\nunmountOnDiskFail maybe\n",
       [&] { return v.unmountOnDiskFail == 2; }, bad(2)},
      {"asyncSocketNotify yes\n", [&] { return v.asyncSocketNotify == 1; }, ""},
      {"asyncSocketNotify no\n", [&] { return v.asyncSocketNotify == 2; }, ""},
      {"pindaemon perhaps\n", [&] { return v.pindaemon == 0; }, bad(1)},
      {"clusterName East\n", [&] { return v.clusterName == "East" && v.uidDomain == "East"; }, ""},
      {"clusterName East\nuidDomain West\n",
       [&] { return v.clusterName == "East" && v.uidDomain == "West"; }, ""},
      {"zvcPrimary 10.1.2.3\n", [&] { return v.zvcPrimary.addr == (ip("10.1.2.3")).addr; },
       "obsolete zvcPrimary specified\n"},
      {"zvcPrimary 10.1.2.300\n", [&] { return v.zvcPrimary.addr == INADDR_NONE; }, bad(1)},
      {"dataStructureDump /var/dumps\n",
       [&] { return v.dataStructureDump == 1 && v.dataStructureDumpDir.get() == "/var/dumps"; }, ""},
      {"dataStructureDump no\n",
       [&] { return v.dataStructureDump == 0 && v.dataStructureDumpDir.get() == sysPaths().dumpDir; }, ""},
      {"dataStructureDumpOnSGPanic\n",
       [&] { return v.dataStructureDumpOnSGPanic == 0 && v.dataStructureDumpOnSGPanicDir.get() == sysPaths().dumpDir; },
       bad(1)},
      {"maxblocksize 4M\nenableUIDremap yes\n",
       [] { return cfgHeaderWord(CfgHdrMaxBlockSize) == 4194304 && cfgHeaderWord(CfgHdrEnableUIDremap) == 1; },
       ""},
      {"worker2threads 9\nautoload yes\ncomm_protocol TCP\n", [] { return true; }, ""},
      {"subnets 10.1.0.0/a* 9.0.0.0\n", [&] { return v.subnets == "10.1.0.0/a* 9.0.0.0"; }, ""},
  };
  // The cases pin down what a refused value leaves behind. A number outside its range moves to the
  // nearest limit: stack:1k is 1024 bytes, is raised to 65536 and reads back as 64 KB. An
  // unreadable value changes nothing, so "maybe" after "meta" keeps the 2 set by the earlier line,
  // not the default. A pinmaster line is taken whole or not at all: the bad data:64MB also
  // discards its valid stack:1M.
  for (const Case& c : cases) {
    // Without the reset a case would see its predecessors' values: stack:1M leaves 1024 in the
    // stack word, and the next case expects the default 256.
    configReset();
    // Bad values are reported through err while the return value stays 0, so a mistake in one line
    // does not fail the whole configuration.
    ASSERT_EQ(both(c.text), 0) << c.text;
    EXPECT_TRUE(c.holds()) << c.text;
    // The whole text is compared, so an empty message asserts silence. For instance,
    // dmapiSessionFailureTimeout 90000 falls back to -1 without a word.
    EXPECT_EQ(err, c.message) << c.text;
  }
}

TEST_F(ConfigTest, TraceKeyAppliedInPass1) {
  // Cleared first, so that the 4 can only come from the trace line.
  TraceFlagsP[TRC_IO] = 0;
  ASSERT_EQ(pass(1, "trace io 4\n"), 0);
  EXPECT_EQ(TraceFlagsP[TRC_IO], 4);
  // The trace flags are not part of cfgValues, so the test puts this one back to 0 by hand.
  TraceFlagsP[TRC_IO] = 0;
}

TEST_F(ConfigTest, HeaderWordsFollowTheirBinding) {
  int32_t segmentWord = 0;
  cfgBindHeaderWord(CfgHdrWriteBehindThreshhold, &segmentWord);
  // Binding copies the current value into the new word, which held 0 until now.
  EXPECT_EQ(segmentWord, 524288);
  ASSERT_EQ(pass(2, "writebehindThreshhold 1M\n"), 0);
  EXPECT_EQ(segmentWord, 1048576);
  EXPECT_EQ(cfgHeaderWord(CfgHdrWriteBehindThreshhold), 1048576);
  // Unbinding must come before the function returns, since segmentWord is a local variable. The
  // value moves back to the internal storage.
  cfgBindHeaderWord(CfgHdrWriteBehindThreshhold, nullptr);
  // Overwriting the old word shows that reads no longer go through it.
  segmentWord = 0;
  EXPECT_EQ(cfgHeaderWord(CfgHdrWriteBehindThreshhold), 1048576);
}

TEST_F(ConfigTest, LiveAnswersOfTheTable) {
  struct Case {
    const char* name;
    ConfigLive live;
  } cases[] = {
      {"pagepool", ConfigLive::Pool},   {"maxblocksize", ConfigLive::Pool},
      {"prefetchPct", ConfigLive::No},  {"prefetchTimeout", ConfigLive::Yes},
      {"subnets", ConfigLive::None},    {"mmapKprocs", ConfigLive::Special},
      {"comm_protocol", ConfigLive::No},
  };
  for (const Case& c : cases) {
    const ConfigKey* k = findConfigKey(c.name);
    ASSERT_NE(k, nullptr) << c.name;
    EXPECT_EQ(k->live, c.live) << c.name;
  }
}


// What "zvctl setCfgValue" does to a value (applyConfigKey) while the
// daemon's other threads read it: every reader sees one whole value that was
// written, of a number, a header word and a text alike.
TEST_F(ConfigTest, LiveChangesAreReadWholeByOtherThreads) {
  const ConfigKey* mbps = findConfigKey("maxMBpS");
  const ConfigKey* behind = findConfigKey("writebehindThreshhold");
  const ConfigKey* dumps = findConfigKey("dataStructureDump");
  const ConfigKey* disks = findConfigKey("tiebreakerdisks");
  ASSERT_TRUE(mbps && behind && dumps && disks);
  // The readers accept only the two lists used below, so one of them has to be in place before the
  // first reader starts.
  applyConfigKey(*disks, "d1;d2;d3");
  std::atomic<bool> stop{false};
  std::atomic<int> oddSeen{0};
  auto reader = [&] {
    while (!stop.load()) {
      // Each value is copied once and then compared. Reading it anew for each comparison could see
      // 300 against 150 and, after a write, 150 against 300, and count a false error.
      const int32_t m = cfgValues.maxMBpS;
      const int32_t w = cfgHeaderWord(CfgHdrWriteBehindThreshhold);
      const std::string dir = cfgValues.dataStructureDumpDir.get();
      const std::string list = cfgValues.tiebreakerdisks.get();
      // Every value is judged on its own. Readers may see a new number beside an old list, because
      // the four keys are written one after another.
      if ((m != 150 && m != 300) || (w != 524288 && w != 1048576) ||
          (dir != "/tmp/dumpsA" && dir != "/tmp/dumpsB" && dir != sysPaths().dumpDir) ||
          (list != "d1;d2;d3" && list != "e1;e2"))
        oddSeen++;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; i++) readers.emplace_back(reader);
  // The count is even, so the last round is 1999, an odd one, and leaves 150 and d1;d2;d3 for the
  // final checks.
  for (int round = 0; round < 2000; round++) {
    const bool even = round % 2 == 0;
    applyConfigKey(*mbps, even ? "300" : "150");
    applyConfigKey(*behind, even ? "1048576" : "524288");
    applyConfigKey(*dumps, even ? "/tmp/dumpsA" : "/tmp/dumpsB");
    applyConfigKey(*disks, even ? "e1;e2" : "d1;d2;d3");
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(oddSeen.load(), 0);
  EXPECT_EQ(cfgValues.maxMBpS, 150);
  EXPECT_EQ(cfgValues.tiebreakerdisks.get(), "d1;d2;d3");
}

}  // namespace
