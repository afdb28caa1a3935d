// The cached-object tables on a running node: the debug console's "lock"
// and "indblocks" dump sections, and objects that processes of the node
// reach through the daemon's shared segment, lock against each other and
// that the daemon's dump shows.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cfgmgr/cmds/CmdRun.h"
#include "platform/trace/TraceDevice.h"
#include "tests/lockmgr/LineChild.h"
#include "tests/support/Eventually.h"
#include "vlexd/VlexdNode.h"

namespace {

constexpr int ReadyMs = 60000;

std::string vlexadm() { return std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm"; }

// lkattach of this build, under the node's root.
class Attached : public LineChild {
 public:
  Attached(const std::string& root, const char* mode)
      : LineChild(ORVO_BUILD_DIR "/tests/lockmgr/lkattach", {mode}, [root] {
          setenv("ORVO_ROOT", root.c_str(), 1);
          unsetenv("ORVO_DEVICE");
        }) {}
};

// "obj=ADDR": the address as the dumps print it, in capitals.
std::string addrOf(const std::string& line, const std::string& name) {
  size_t at = line.find(name + "=");
  if (at == std::string::npos) return "";
  at += name.size() + 1;
  std::string a = line.substr(at, line.find(' ', at) - at);
  for (char& c : a) c = static_cast<char>(toupper(c));
  return a;
}

class LockNode : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.startKernel());
    node.startDaemon();
    ASSERT_TRUE(node.waitForLog("vlexd ready", ReadyMs)) << node.log();
  }
  ProgramRun adm(const std::vector<std::string>& words) {
    ProgramOptions o;
    o.ipcOf = node.daemon();
    return runProgram(vlexadm(), words, node.root(), o);
  }
  VlexdNode node;
};

TEST_F(LockNode, TheLockSectionsAnswerForTablesThatDoNotExist) {
  const struct {
    std::vector<std::string> words;
    const char* out;
  } cases[] = {
      {{"dump", "lock", "Alloc"},
       "Token manager configuration:\n\nRevoke worker usage high mark: single obj type 0, total 0\n"},
      {{"dump", "lock", "nosuch"},
       "Token manager configuration:\nUnknown object class 'nosuch'\n"},
  };
  for (const auto& c : cases) {
    const ProgramRun r = adm(c.words);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.words[1];
  }
  // The file class's table comes with the daemon's start.
  const ProgramRun files = adm({"dump", "lock", "File"});
  EXPECT_NE(files.out.find("\nSharedHashTab for object class 2 'File':\n"), std::string::npos)
      << files.out;
  // So does the block descriptors' table, a bucket for every 16 KiB of the
  // page pool.
  const ProgramRun blocks = adm({"dump", "lock", "Data"});
  EXPECT_NE(blocks.out.find("\nSharedHashTab for object class 3 'Data':\n  needToken 0, nBuckets 4096\n"),
            std::string::npos)
      << blocks.out;
  const ProgramRun all = adm({"dump", "all"});
  EXPECT_NE(all.out.find("\n===== dump lock =====\nToken manager configuration:\n"), std::string::npos);
  // So does the indirect-block table, sized for twice maxFilesToCache.
  const ProgramRun indDump = adm({"dump", "indblocks"});
  EXPECT_EQ(indDump.out.rfind("\nSharedHashTab for object class 6 'IndBlock':\n  needToken 0, nBuckets 2000\n"
                          "  regular entries: 0 in use, 0 free (max free 32)\n", 0), 0u)
      << indDump.out;
  EXPECT_NE(all.out.find("\n===== dump indirect blocks =====\n\nSharedHashTab for object class 6 "
                         "'IndBlock':\n"),
            std::string::npos);
  // In the order of the dump's sections.
  const size_t malloc = all.out.find("===== dump malloc"), lock = all.out.find("===== dump lock"),
               lstat = all.out.find("===== dump lstat"),
               ind = all.out.find("===== dump indirect blocks");
  EXPECT_LT(malloc, lock);
  EXPECT_LT(lock, lstat);
  EXPECT_LT(lstat, ind);
  EXPECT_NE(ind, std::string::npos);
}

TEST_F(LockNode, ObjectsOfTheSegmentAreLockedAcrossProcessesAndDumped) {
  Attached planter(node.root(), "plant");
  const std::string planted = planter.line();
  ASSERT_EQ(planted.rfind("planted ", 0), 0u) << planted;
  const std::string obj = addrOf(planted, "obj"), lk = addrOf(planted, "lk"),
                    obj2 = addrOf(planted, "obj2");

  ProgramRun r = adm({"dump", "lock"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string table =
      "Token manager configuration:\n"
      "\nSharedHashTab for object class 1 'Test':\n"
      "  needToken 0, nBuckets 101\n"
      "  regular entries: 2 in use, 0 free (max free 4)\n"
      "  compacted entries: 0 in use (max 0, directories 0), 0 free\n"
      "  maxAcqSeqNo 2\n"
      "  LRU list 0: 2 entries\n"
      "  LRU list 1: 0 entries\n"
      "  LRU list 2: 0 entries\n"
      "  LRU list 3: 0 entries\n"
      "  LRU list 4: 0 entries\n"
      "  regular: inserts 2 created 2 reused 2 removes 0 destroyed 0 putOnFreeList 2\n"
      "  compacted: inserts 0 steals 0 hits 0 expands 0 revokes 0 madeValid 0\n";
  EXPECT_EQ(r.out.rfind(table, 0), 0u) << r.out;
  // The daemon registers no lock object for the test class: the objects
  // show without lock lines.
  for (const std::string& line : std::vector<std::string>{
           "    CacheObj 0x" + obj + " key 0100000A:0000005E:00000001:00000000\n",
           "      list 0, lruNext 0x" + obj2 + ", lruPrev 0x",
           "    CacheObj 0x" + obj2 + " key 0100000A:0000005E:00000002:00000000\n",
           "      cached 1, holdCount 2, tokens 0, flags 0x00, mutex 0x",
           "      cached 0, holdCount 1, tokens 0, flags 0x00, mutex 0x",
           "  free list: 0 entries\n  compacted free list: 0 entries\n"
           "\nRevoke worker usage high mark: single obj type 0, total 0\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\nin\n" << r.out;
  EXPECT_EQ(r.out.find("Test: status"), std::string::npos);
  // In the full dump, objects whose contents are cached are left out.
  r = adm({"dump", "all"});
  EXPECT_NE(r.out.find("    CacheObj 0x" + obj2 + " key"), std::string::npos);
  EXPECT_EQ(r.out.find("    CacheObj 0x" + obj + " key"), std::string::npos);
  EXPECT_EQ(r.out.find("client token [nl]"), std::string::npos);

  // Another process finds the lock taken, waits on the lock object's
  // condition variable until the planter lets go, and gets its lock.
  Attached reader(node.root(), "lock");
  EXPECT_EQ(reader.line(), "busy");
  char cond[32];
  snprintf(cond, sizeof cond, "'LkObj' at 0x%lX ", strtoul(lk.c_str(), nullptr, 16) + 72);
  waitUntil([&] { return adm({"dump", "condvar"}).out.find(cond) != std::string::npos; });
  planter.say("unlock");
  EXPECT_EQ(planter.line(), "unlocked");
  EXPECT_EQ(reader.line(), "locked ro");
  EXPECT_EQ(reader.wait(), 0);
  r = adm({"dump", "lock", "Test"});
  EXPECT_NE(r.out.find("      cached 1, holdCount 1, tokens 0"), std::string::npos) << r.out;
}

// Start-up hands the configured lock-table version to the module.
TEST(LockTables, TheModuleGetsTheConfiguredVersion) {
  const struct {
    const char* cfg;
    const char* traced;
  } cases[] = {
      {"clusterType single\n", "kxSetLockTables: version 1 rc 0"},
      {"clusterType single\nlockTableVersion 2\n", "kxSetLockTables: version 2 rc 0"},
  };
  for (const auto& c : cases) {
    VlexdNode node;
    VlexdNode::writeFile(node.etc("vlex.cfg"), c.cfg, 0644);
    ASSERT_TRUE(node.startKernel());
    node.startDaemon();
    ASSERT_TRUE(node.waitForLog("vlexd ready", ReadyMs)) << node.log();
    std::vector<TraceRecord> recs;
    ASSERT_EQ(traceDecodeFile(node.root() + "/dev/trace0", &recs), E_OK);
    std::vector<std::string> set;
    for (const TraceRecord& r : recs)
      if (r.text.rfind("kxSetLockTables:", 0) == 0) set.push_back(r.text);
    EXPECT_EQ(set, std::vector<std::string>{c.traced}) << c.cfg;
  }
}

}  // namespace
