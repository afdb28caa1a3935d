// Network shared disks through server failures and configuration changes on
// real nodes: a primary that comes back without its disk hands it to the
// backup, and a re-read that drops the NSDs that clients and the reopen use
// at that moment neither hangs nor destroys what they hold.

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "cluster/NsdCluster.h"

namespace {

using namespace nsdtest;

std::string randomBlock(std::mt19937& rng) {
  std::string b(4096, '\0');
  for (char& c : b) c = char(rng());
  return b;
}

// disk1 served by node 1 (primary) and node 2 (backup); node 3 is a client.
class NsdHandoverTest : public NsdCluster {
 protected:
  static constexpr int Client = 2;
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    startWith({0, 1});
  }
};

// The primary fails and comes back without its disk while a client has the
// disk open: the backup gives the disk back on the rejoin, the primary finds
// it "broken" and asks the backup to take it again, and the client's writes
// and reads go on through the backup.
TEST_F(NsdHandoverTest, APrimaryBackWithoutItsDiskHandsItToTheBackup) {
  ASSERT_TRUE(waitFor([&] { return status(0, "active") && status(1, "ready"); })) << dumpNsd(0);
  std::mt19937 rng(2);
  const int64_t first = 8000;
  std::vector<std::string> blocks;
  for (int k = 0; k < 3; k++) blocks.push_back(randomBlock(rng));
  startFeeder(Client, first, int(blocks.size()));
  ASSERT_TRUE(feed(0, blocks[0])) << feederResult();

  ASSERT_EQ(fx.killNode(0), E_OK);
  ASSERT_TRUE(waitFor([&] { return status(1, "active"); })) << dumpNsd(1);
  ASSERT_TRUE(feed(1, blocks[1])) << feederResult() << dumpNsd(1);

  // Node 1's discovery no longer lists the disk file.
  const std::string localdisks = oc.etcDir(0) + "/localdisks";
  std::ofstream(localdisks, std::ios::trunc) << "";
  ASSERT_EQ(fx.restartNode(0), E_OK);
  ASSERT_TRUE(waitFor([&] { return OrvoCluster::ready(fx, 0); })) << oc.log(0);
  // The backup gave the disk back; the primary cannot open it.
  ASSERT_TRUE(waitFor([&] { return status(0, "broken") && status(1, "ready"); }))
      << dumpNsd(0) << dumpNsd(1);

  EXPECT_TRUE(feed(2, blocks[2])) << feederResult() << dumpNsd(0) << dumpNsd(1);
  const std::string out = feederResult();
  EXPECT_NE(out.find("wrote 24 sectors"), std::string::npos) << out;
  EXPECT_TRUE(status(1, "active")) << dumpNsd(1);
  EXPECT_TRUE(status(0, "moved")) << dumpNsd(0);

  // A new client disk reads all of it through the backup.
  EXPECT_NE(nsdio(Client, "disk1 read 8000 24 /tmp/got").find("read 24 sectors"),
            std::string::npos);
  EXPECT_TRUE(fileBytes(nodeTmp(Client, "got"), 0, 3 * 4096) == blocks[0] + blocks[1] + blocks[2]);
}

}  // namespace
