// The tiebreaker disks as cluster management reaches them through the disk
// layer: a ballot sector write counts toward a disk quorum the moment it is
// acknowledged, so a host that crashes right after any of them finds it on
// the disk.

#include <sys/stat.h>

#include <memory>

#include "cfgmgr/cluster/PaxosDisk.h"
#include "cfgmgr/cluster/PaxosSector.h"
#include "disk/Buffer.h"
#include "disk/DiskWorld.h"

namespace disktest {
namespace {

class TiebreakerDiskIO : public DiskWorld {};

TEST_F(TiebreakerDiskIO, EveryAcknowledgedBallotWriteSurvivesAHostCrash) {
  const std::string file = makeFile("tb", 4 << 20);
  Errno err = -1;
  std::unique_ptr<Buffer> io(Buffer::newBuffer(PAXOS_DATA_SIZE, BufDiskDesc));
  PaxosDiskDisk disk(file.c_str(), io.get(), &err);
  ASSERT_EQ(err, E_OK);
  ASSERT_EQ(disk.pxOpen(0), E_OK);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  ASSERT_TRUE(cxiDiskRecorderStart(st.st_ino, file));
  constexpr int64_t FirstBallotSector = 4090;
  char buf[PAXOS_DATA_SIZE];
  for (int round = 0; round < 2; round++)
    for (int k = 0; k < PAXOS_VOTERS; k++) {
      SCOPED_TRACE(testing::Message() << "round " << round << " sector " << k);
      disk.myIndex = k;
      disk.mySector.nn = round * PAXOS_VOTERS + k;
      disk.mySector.committed.seq = 100 + round * PAXOS_VOTERS + k;
      ASSERT_EQ(disk.pxWriteMySector(buf), E_OK);
      const std::string sector(buf, PAXOS_SECTOR_SIZE);
      const std::string cut = path("crash");
      ASSERT_TRUE(cxiDiskRecorderCrashImage(cxiDiskRecorderWrites(), cut));
      EXPECT_EQ(fileBytes(cut, (FirstBallotSector + k) * PAXOS_SECTOR_SIZE, PAXOS_SECTOR_SIZE),
                sector);
    }
  disk.pxClose();
}

}  // namespace
}  // namespace disktest
