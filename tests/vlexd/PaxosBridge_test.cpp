// The tiebreaker disks as cluster management reaches them through the
// daemon's disk layer: a ballot sector write counts toward a disk quorum the
// moment it is acknowledged, so a host that crashes right after any of them
// finds it on the disk.

#include <sys/stat.h>

#include "cfgmgr/cluster/PaxosDisk.h"
#include "disk/DiskWorld.h"
#include "vlexd/PaxosBridge.h"

namespace disktest {
namespace {

class TiebreakerBridge : public DiskWorld {};

TEST_F(TiebreakerBridge, EveryAcknowledgedBallotWriteSurvivesAHostCrash) {
  // The ballot file's mutex stays off this test's mutex lists, which go with
  // the test's pool: it outlives them to the process's end.
  SharedSegmentValid = 0;
  ASSERT_EQ(paxosFileInitStep(), E_OK);
  SharedSegmentValid = 1;
  TiebreakerDisks* tb = tiebreakerDisks();
  ASSERT_NE(tb, nullptr);
  const std::string file = makeFile("tb", 4 << 20);
  Errno err = -1;
  void* disk = tb->create(file.c_str(), &err);
  ASSERT_EQ(err, E_OK);
  ASSERT_EQ(tb->open(disk), E_OK);
  ASSERT_EQ(tb->paxosSectors(disk), PAXOS_VOTERS);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  ASSERT_TRUE(cxiDiskRecorderStart(st.st_ino, file));
  constexpr int64_t FirstBallotSector = 4090;
  for (int round = 0; round < 2; round++)
    for (int k = 0; k < PAXOS_VOTERS; k++) {
      SCOPED_TRACE(testing::Message() << "round " << round << " sector " << k);
      const std::string sector(PAXOS_SECTOR_SIZE, char('a' + round * PAXOS_VOTERS + k));
      ASSERT_EQ(tb->writeSector(disk, k, sector.data()), E_OK);
      const std::string cut = path("crash");
      ASSERT_TRUE(cxiDiskRecorderCrashImage(cxiDiskRecorderWrites(), cut));
      EXPECT_EQ(fileBytes(cut, (FirstBallotSector + k) * PAXOS_SECTOR_SIZE, PAXOS_SECTOR_SIZE),
                sector);
    }
  tb->destroy(disk);
}

}  // namespace
}  // namespace disktest
