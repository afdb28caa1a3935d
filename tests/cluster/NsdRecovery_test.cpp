// Network shared disks through server failures and configuration changes on
// real nodes: a primary that comes back without its disk hands it to the
// backup, and a re-read that drops the NSDs that clients and the reopen use
// at that moment neither hangs nor destroys what they hold.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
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

// A client's re-read drops the NSD it is writing: the open client disk keeps
// the entry it holds and goes on writing; a new open no longer finds it.
TEST_F(NsdHandoverTest, AReReadThatDropsAnNsdInUseLeavesItToItsOpenClient) {
  ASSERT_TRUE(waitFor([&] { return status(0, "active"); })) << dumpNsd(0);
  std::mt19937 rng(4);
  std::vector<std::string> blocks;
  for (int k = 0; k < 2; k++) blocks.push_back(randomBlock(rng));
  startFeeder(Client, 9000, int(blocks.size()));
  ASSERT_TRUE(feed(0, blocks[0])) << feederResult();

  undefine(Client, "disk1");
  std::string out;
  ASSERT_EQ(rereadnsd(Client, &out), 0) << out;
  EXPECT_EQ(vlexadm(Client, {"dump", "nsd"}).find("\n  disk1 "), std::string::npos);

  EXPECT_TRUE(feed(1, blocks[1])) << feederResult() << oc.log(Client);
  const std::string result = feederResult();
  EXPECT_NE(result.find("wrote 16 sectors"), std::string::npos) << result;
  EXPECT_NE(nsdio(Client, "disk1 read 9000 8 /tmp/x").find("open of disk1 failed"),
            std::string::npos);
}

// Node 1 serves disk1 and three NSDs it has no device of: disk5, of a
// device type whose only device is a FIFO (its read stops the reopen of the
// server disks until the test opens the FIFO's other end), then disk6 and
// disk7.
class NsdReReadTest : public NsdCluster {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    const std::string a = fx.address(0);
    startWith({0}, {},
              "disk5:0A5B000000000005:fifo::" + a + ":\ndisk6:0A5B000000000006:generic::" + a +
                  ":\ndisk7:0A5B000000000007:generic::" + a + ":\n");
  }
  void prepareNodes() override {
    ASSERT_EQ(mkfifo(nodeTmp(0, "gate").c_str(), 0600), 0);
    std::ofstream(oc.etcDir(0) + "/localdisks", std::ios::app) << "/tmp/gate fifo\n";
  }
  void TearDown() override {
    if (gate >= 0) close(gate);
    NsdCluster::TearDown();
  }
  int gate = -1;
};

// The reopen holds disk5 while it reads the FIFO; a client's GetInfo of disk6
// holds disk6 until the reopen is done; a re-read drops disk6 and waits for
// that hold. Once the FIFO opens, the reopen goes on to disk7, which needs a
// search for its device: the search must not wait for the re-read, the
// re-read completes, and disk1 is served.
TEST_F(NsdReReadTest, AReReadThatDropsAnNsdInUseDuringAReopenCompletes) {
  ASSERT_TRUE(waitFor([&] { return status(0, "opening", "disk5"); })) << dumpNsd(0);
  NodeProgram open6;
  open6.name = "open6";
  open6.argv = {prog("cfgmgr/vlexadm/vlexadm"), "test", "nsdio disk6 read 0 8 /tmp/x"};
  ASSERT_EQ(fx.startProgram(1, open6), E_OK);
  ASSERT_TRUE(waitFor([&] {
    return std::regex_search(dumpNsd(0), std::regex("\\n  disk6 +[0-9A-F:]+ +inactive +1 "));
  })) << dumpNsd(0);

  undefine(0, "disk6");
  NodeProgram reread;
  reread.name = "reread";
  reread.argv = rereadnsdArgv(0);
  ASSERT_EQ(fx.startProgram(0, reread), E_OK);
  ASSERT_TRUE(waitFor([&] {
    return dumpWaiters(0).find("waiting to delete server disk") != std::string::npos;
  })) << dumpWaiters(0);

  // The reopen reads the FIFO once its other end opens, and so does every
  // reopen after it while the test keeps that end.
  gate = open(nodeTmp(0, "gate").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(gate, 0) << errno;
  EXPECT_TRUE(waitFor([&] { return !fx.running(0, "reread"); }))
      << dumpWaiters(0) << fx.readLog(0, "reread");
  EXPECT_EQ(fx.exitStatus(0, "reread"), 0) << fx.readLog(0, "reread");
  EXPECT_TRUE(waitFor([&] { return status(0, "active") && status(0, "broken", "disk7"); }))
      << dumpNsd(0);
  EXPECT_EQ(dumpNsd(0).find("\n  disk6 "), std::string::npos) << dumpNsd(0);
  EXPECT_TRUE(waitFor([&] { return !fx.running(1, "open6"); })) << fx.readLog(1, "open6");
  EXPECT_NE(nsdio(1, "disk1 read 16 8 /tmp/x").find("read 8 sectors"), std::string::npos);
}

// Reads of sectors 20000 to 20007 fail on the primary's device.
class NsdErrorDiskTest : public NsdCluster {
 protected:
  static constexpr int FaultSector = 20000;
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    startWith({0, 1}, {{"ORVO_TEST_DISK_FAULT=ioerror read " + std::to_string(FaultSector) + " 8"}});
  }
  // Descriptors of node i's daemon open on disk1's file.
  int openOnDisk(int i) {
    std::string out;
    fx.runInNode(i, {"/bin/sh", "-c", "ls -l /proc/$(pidof vlexd)/fd"}, &out);
    int n = 0;
    const std::string what = "-> " + ClusterFixture::attachedDiskPath("disk1") + "\n";
    for (size_t p = out.find(what); p != std::string::npos; p = out.find(what, p + 1)) n++;
    return n;
  }
};

// The primary's disk went to the backup after a read error ("error"); the
// backup fails, and the primary takes the disk again by opening its device
// anew: the device of the earlier open is closed first.
TEST_F(NsdErrorDiskTest, ADiskOpenedAgainAfterAnErrorKeepsOneDevice) {
  ASSERT_TRUE(waitFor([&] { return status(0, "active") && status(1, "ready"); })) << dumpNsd(0);
  EXPECT_EQ(openOnDisk(0), 1);
  const std::string where = " " + std::to_string(FaultSector) + " 8 ";
  ASSERT_NE(nsdio(2, "disk1 read" + where + "/tmp/got").find("read 8 sectors"), std::string::npos);
  ASSERT_TRUE(waitFor([&] { return status(0, "error") && status(1, "active"); }))
      << dumpNsd(0) << dumpNsd(1);

  ASSERT_EQ(fx.killNode(1), E_OK);
  ASSERT_TRUE(waitFor([&] { return status(0, "active"); })) << dumpNsd(0);
  EXPECT_EQ(openOnDisk(0), 1);
  EXPECT_NE(nsdio(2, "disk1 read 16 8 /tmp/x").find("read 8 sectors"), std::string::npos);
}

}  // namespace
