// What an NSD server takes from clients that misbehave, on real nodes: a
// client's daemon that answers the server's pulls of its Writes' data not at
// all, with an error, or with too little (a test fault of its own); a Write
// sent again while the first still waits in the queue; a node that verifies
// sectors of a disk it does not serve; GetInfo requests of NSDs the server
// does not know.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "cluster/NsdCluster.h"

namespace {

using namespace nsdtest;

// How often `what` appears in the dump section that begins with `title`.
int inSection(const std::string& dump, const std::string& title, const std::string& what) {
  const size_t from = dump.find("\n" + title + ":\n");
  if (from == std::string::npos) return 0;
  const size_t to = dump.find("\n\n", from + 1);
  const std::string part = dump.substr(from, to == std::string::npos ? std::string::npos : to - from);
  int n = 0;
  for (size_t p = part.find(what); p != std::string::npos; p = part.find(what, p + 1)) n++;
  return n;
}

// disk1 served by node 1 alone; node 3's daemon never answers the pulls of
// its Writes' data; writes of sectors 20000 to 20007 are held on node 1.
class NsdUnansweredTest : public NsdCluster {
 protected:
  static constexpr int Client = 2;
  static constexpr int Held = 20000;
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    startWith({0}, {{"ORVO_TEST_DISK_FAULT=hold write " + std::to_string(Held) + " 8"}, {},
                    {"ORVO_TEST_PULL_FAULT=unanswered"}});
    ASSERT_TRUE(waitFor([&] { return status(0, "active"); })) << dumpNsd(0);
  }
  // Writes of 1 MiB from the client, each pulled by the server and never
  // given: programs pin<k> for k in [from, to).
  void pin(int from, int to) {
    for (int k = from; k < to; k++) {
      NodeProgram p;
      p.name = "pin" + std::to_string(k);
      p.argv = {prog("cfgmgr/vlexadm/vlexadm"), "test",
                "nsdio disk1 write " + std::to_string(2048 * (k + 1)) + " 2048 /dev/zero 2048"};
      ASSERT_EQ(fx.startProgram(Client, p), E_OK);
    }
  }
  // The server's requests of 1 MiB in a section of its dump.
  int pinned(const std::string& section) {
    return inSection(dumpNsd(0), section, "nBytes 1048576");
  }
  // The held writes as node 1's dump lists them in a section.
  int held(const std::string& section) {
    return inSection(dumpNsd(0), section, "sector " + std::to_string(Held) + ", nBytes 4096");
  }
  void writeHeld(const std::string& name) {
    NodeProgram p;
    p.name = name;
    p.argv = {prog("cfgmgr/vlexadm/vlexadm"), "test",
              "nsdio disk1 write " + std::to_string(Held) + " 8 /dev/zero 8"};
    ASSERT_EQ(fx.startProgram(Client, p), E_OK);
  }
};

// Ten Writes whose data never comes take half of the server's eight workers
// at most: the other clients are served meanwhile, and the server's stop does
// not wait for the pulls.
TEST_F(NsdUnansweredTest, AClientThatNeverGivesItsDataHoldsNeitherTheServerNorItsStop) {
  pin(0, 10);
  ASSERT_TRUE(waitFor([&] { return pinned("Active requests") + pinned("Pending requests") == 10; }))
      << dumpNsd(0);
  EXPECT_EQ(pinned("Active requests"), 4) << dumpNsd(0);
  EXPECT_NE(nsdio(1, "disk1 read 16 8 /tmp/x").find("read 8 sectors"), std::string::npos)
      << dumpNsd(0);
  vlexadm(0, {"shutdown"});
  EXPECT_TRUE(waitFor([&] { return fx.runInNode(0, {"pidof", "vlexd"}) != 0; }))
      << dumpWaiters(0) << oc.log(0);
}

// The client writes the held sectors twice while its share of the workers
// is taken: the second Write answers for the first, which is not run after
// it. Once the pulls give up, one Write of the sectors runs.
TEST_F(NsdUnansweredTest, AWriteSentAgainWhileQueuedRunsOnceForBoth) {
  pin(0, 4);
  ASSERT_TRUE(waitFor([&] { return pinned("Active requests") == 4; })) << dumpNsd(0);
  writeHeld("first");
  ASSERT_TRUE(waitFor([&] { return held("Pending requests") == 1; })) << dumpNsd(0);
  writeHeld("again");
  ASSERT_TRUE(waitFor([&] {
    const std::string d = dumpNsd(0);
    return d.find("Requests: pending 0,") != std::string::npos && held("Active requests") > 0;
  })) << dumpNsd(0);
  EXPECT_EQ(held("Active requests"), 1) << dumpNsd(0);
  // The pulls that never came were refused, each to its writer (whose
  // answer may still be on its way).
  for (int k = 0; k < 4; k++) {
    const std::string name = "pin" + std::to_string(k);
    EXPECT_TRUE(waitFor([&] {
      return fx.readLog(Client, name).find("failed with error 110") != std::string::npos;
    })) << fx.readLog(Client, name);
  }
}

// disk1 served by node 1 with node 2 as backup; node 3's daemon answers the
// server's pulls with error 5, or with 4 KiB where 128 KiB were asked.
struct PullFault {
  const char* fault;
  int error;
};
void PrintTo(const PullFault& f, std::ostream* os) { *os << f.fault; }

class NsdPullFaultTest : public NsdCluster, public testing::WithParamInterface<PullFault> {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    startWith({0, 1}, {{}, {}, {std::string("ORVO_TEST_PULL_FAULT=") + GetParam().fault}});
  }
};

// The Write fails with the pull's error, or with 74 for too little data;
// nothing of it lands, and the disk stays with its server, whose device is
// sound.
TEST_P(NsdPullFaultTest, AWriteWhosePullFailsOrFallsShortIsRefusedWhereItIs) {
  ASSERT_TRUE(waitFor([&] { return status(0, "active") && status(1, "ready"); })) << dumpNsd(0);
  const int64_t at = 24000;
  const std::string before = fileBytes(disk, uint64_t(at) * 512, 128 << 10);
  const std::string out = nsdio(2, "disk1 write " + std::to_string(at) + " 256 /dev/urandom 256");
  EXPECT_NE(out.find("failed with error " + std::to_string(GetParam().error) + " "),
            std::string::npos)
      << out;
  EXPECT_TRUE(fileBytes(disk, uint64_t(at) * 512, 128 << 10) == before);
  EXPECT_TRUE(status(0, "active") && status(1, "ready")) << dumpNsd(0) << dumpNsd(1);
  // Writes that carry their data are not pulled.
  EXPECT_NE(nsdio(2, "disk1 write 16 8 /dev/zero").find("wrote 8 sectors"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Answers, NsdPullFaultTest,
                         testing::Values(PullFault{"error", 5}, PullFault{"short", 74}),
                         [](const testing::TestParamInfo<PullFault>& p) { return p.param.fault; });

// Node 1 lists nodes 1 and 2 as disk1's servers; nodes 2 and 3 list node 3
// and then node 1. Node 3's device fails reads of sectors 20000 to 20007, and
// node 1 would hold a read of them for ever.
class NsdVerifyTest : public NsdCluster {
 protected:
  static constexpr int Fault = 20000;
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    const std::string range = " read " + std::to_string(Fault) + " 8";
    startWith({0, 2}, {{"ORVO_TEST_DISK_FAULT=hold" + range}, {},
                       {"ORVO_TEST_DISK_FAULT=ioerror" + range}});
  }
  void prepareNodes() override {
    const std::string line = "disk1:0A5B000000000001:generic::";
    for (int i = 0; i < Nodes; i++) {
      undefine(i, "disk1");
      const std::string servers = i == 0 ? fx.address(0) + ":" + fx.address(1) + ":"
                                         : fx.address(2) + ":" + fx.address(0) + ":";
      std::ofstream(oc.etcDir(i) + "/nsds", std::ios::app) << line << servers << "\n";
    }
  }
};

// Node 3 fails the read and asks node 1, its next server, to verify the
// sectors: node 1 does not count node 3 among the disk's servers and refuses
// without reading; the client gets the error.
TEST_F(NsdVerifyTest, OnlyAServerOfTheDiskVerifiesIt) {
  ASSERT_TRUE(waitFor([&] { return status(0, "active") && status(2, "active"); }))
      << dumpNsd(0) << dumpNsd(2);
  const std::string out = nsdio(1, "disk1 read " + std::to_string(Fault) + " 8 /tmp/x");
  EXPECT_NE(out.find("failed with error 5 "), std::string::npos) << out;
  EXPECT_EQ(oc.log(0).find("disk fault: read of"), std::string::npos) << oc.log(0);
  EXPECT_NE(nsdio(1, "disk1 read 16 8 /tmp/x").find("read 8 sectors"), std::string::npos);
}

// Node 3 knows disk9, served by node 1, which does not: each of node 3's
// opens asks node 1 for its geometry.
class NsdUnknownTest : public NsdCluster {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    startWith({0});
  }
  void prepareNodes() override {
    std::ofstream(oc.etcDir(2) + "/nsds", std::ios::app)
        << "disk9:0A5B000000000009:generic::" << fx.address(0) << ":\n";
    // Each run of node 1's definition script leaves a line.
    const std::string bin = fx.nodeRoot(0) + "/usr/lvq/vlex/bin/";
    ASSERT_EQ(rename((bin + "qecommon").c_str(), (bin + "qecommon.real").c_str()), 0);
    ASSERT_TRUE(oc.writeNodeFile(0, "usr/lvq/vlex/bin/qecommon",
                                 "#!/bin/sh\n[ \"$1\" = getNsdData ] && echo run >> " + bin +
                                     "runs\nexec " + bin + "qecommon.real \"$@\"\n",
                                 0755));
  }
  int runs() {
    std::ifstream in(fx.nodeRoot(0) + "/usr/lvq/vlex/bin/runs");
    int n = 0;
    for (std::string line; std::getline(in, line);) n++;
    return n;
  }
};

// The server reads its configuration again for an NSD it does not know,
// since the NSD may be new, but not more than once in ten seconds whatever
// the clients ask.
TEST_F(NsdUnknownTest, GetInfosOfAnUnknownNsdReadTheConfigurationAgainOnlyNowAndThen) {
  const int first = runs();
  const auto start = std::chrono::steady_clock::now();
  std::string out;
  fx.runInNode(2,
               {"/bin/sh", "-c",
                "for i in $(seq 30); do " + prog("cfgmgr/vlexadm/vlexadm") +
                    " test 'nsdio disk9 read 0 8 /tmp/x'; done"},
               &out, 600000);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  int refused = 0;
  for (size_t p = out.find("open of disk9 failed with error 19"); p != std::string::npos;
       p = out.find("open of disk9 failed with error 19", p + 1))
    refused++;
  EXPECT_EQ(refused, 30) << out;
  EXPECT_LE(runs() - first, 2 + int(seconds / 10)) << "in " << seconds << " s";
  EXPECT_NE(nsdio(2, "disk1 read 16 8 /tmp/x").find("read 8 sectors"), std::string::npos);
}

}  // namespace
