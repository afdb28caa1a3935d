// The file-system layer's start-up on every daemon of a real cluster with
// fs1: its steps in order between the daemon's own, the token types its
// tables carry, the file table sized for the files and stat entries, and
// the kernel side's node table asked for both.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classes/basic/TraceIds.h"
#include "cluster/Fs1ClusterTest.h"
#include "platform/trace/TraceDevice.h"

namespace {

constexpr int Nodes = 3;

class ClusterStartupTest : public Fs1ClusterTest {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    startWithFs1(Nodes, 3, "trace tasking 1\n");
  }

  // The start-up's texts of a node's first run, from the daemon's step
  // before the file-system layer to the one after it.
  std::vector<std::string> fileLayerStartup(int node) {
    std::vector<TraceRecord> recs;
    traceDecodeFile(fx.nodeRoot(node) + "/dev/trace0", &recs);
    std::vector<std::string> out;
    bool in = false;
    for (const TraceRecord& r : recs) {
      if (r.id != TRC_STARTUP && r.id != TRC_QVSINIT_STEP) continue;
      if (r.text == "startup: calling LogConfig::classInit") in = true;
      if (!in) continue;
      out.push_back(r.text);
      if (r.text == "startup: calling StripeGroupDesc::init") break;
    }
    return out;
  }
};

TEST_F(ClusterStartupTest, EveryDaemonStartsTheFileLayerInOrderWithTheElevenTokenTypesAndSizedCaches) {
  const std::vector<std::string> steps = {
      "startup: calling LogConfig::classInit",
      "startup: calling QVSInit",
      "QVSInit step 1: GlobalFS",
      "QVSInit step 2: SGAllocMap::classInit",
      "QVSInit step 2: SGInodeMap::classInit",
      "QVSInit step 2: BufferDesc::classInit",
      "QVSInit step 2: indBlockDesc::classInit",
      "QVSInit step 2: FileMetadata::classInit",
      "QVSInit step 2: OpenFile::classInit",
      "QVSInit step 2: mnodeServiceInit",
      "QVSInit step 3: Atomic variable mutex",
      "QVSInit step 4: lock tables version 1",
      "QVSInit step 5: InodePrefetchInstance::ClassInit",
      "QVSInit step 5: InodeScanInstance::ClassInit",
      "QVSInit step 5: LogWrapHelper::classInit",
      "startup: calling StripeGroupDesc::init",
  };
  const struct {
    const char* table;
    const char* types;
  } tables[] = {
      {"File", "  token types: Inode Mnode DMAPI SMBOpen SMBOpLk BR Fcntl\n"},
      {"Data", "  token types: Data\n"},
      {"InodeAlloc", "  token types: InodeAlloc\n"},
      {"IndBlock", "  token types: IndBlock\n"},
      {"AllocRegion", "  token types: Alloc\n"},
  };
  for (int i = 0; i < Nodes; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fileLayerStartup(i), steps);
    for (const auto& t : tables) {
      const std::string d = vlexadm(i, {"dump", "lock", t.table});
      EXPECT_NE(d.find(t.types), std::string::npos) << t.table << "\n" << d;
    }
    // 1000 files and 4000 stat entries: twice as many buckets, the stat
    // entries as the compact limit.
    const std::string files = vlexadm(i, {"dump", "lock", "File"});
    EXPECT_NE(files.find(", nBuckets 10000\n"), std::string::npos) << files;
    EXPECT_NE(files.find("  compacted entries: 0 in use (max 4000, "), std::string::npos) << files;
    // The kernel side's node table for both, asked once.
    const std::string limits = vlexadm(i, {"test", "filecache fs1"});
    EXPECT_NE(limits.find("file cache: limit 1000 max 1000 min 10, stat cache 4000, compact limit 4000, "
                          "cached 0, kernel nodes 5000\n"),
              std::string::npos)
        << limits;
    const std::string calls = vlexadm(i, {"dump", "iocounters"});
    EXPECT_NE(calls.find("   87        1 InitializeNodeHashTab\n"), std::string::npos) << calls;
  }
}

}  // namespace
