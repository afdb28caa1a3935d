// zvpreparedisk as the scripts run it: disk files under a root of its own
// whose device discovery lists them, the result line and exit status of
// each run, and the sectors it leaves on the disks.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cfgmgr/cluster/PaxosSector.h"
#include "cfgmgr/cmds/CmdRun.h"
#include "classes/basic/ByteOrder.h"
#include "nsd/NsdDesc.h"
#include "tests/support/ScratchDir.h"

namespace {

const std::string Prog = std::string(ORVO_BUILD_DIR) + "/nsd/zvpreparedisk/zvpreparedisk";

// The fields of "zvpreparedisk:%d:%s:%s:%s:%ld:%d:%s:".
struct Line {
  int rc = -1;
  std::string id, device, state;
  long size = -1;
  int detail = -1;
  std::string extra;
};

Line parseLine(const std::string& out) {
  Line l;
  const size_t p = out.rfind("zvpreparedisk:");
  if (p == std::string::npos) return l;
  std::vector<std::string> f;
  std::string cur;
  for (size_t i = p + 14; i < out.size() && out[i] != '\n'; i++)
    if (out[i] == ':') f.push_back(cur), cur.clear();
    else cur += out[i];
  if (f.size() != 7) return l;
  l.rc = std::stoi(f[0]);
  l.id = f[1];
  l.device = f[2];
  l.state = f[3];
  l.size = std::stol(f[4]);
  l.detail = std::stoi(f[5]);
  l.extra = f[6];
  return l;
}

std::string bytesAt(const std::string& path, off_t off, size_t n) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(off);
  std::string s(n, '\0');
  f.read(s.data(), std::streamsize(n));
  return s;
}

class ZvPrepareDisk : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"/var/vlex/etc", "/var/vlex/gen", "/var/vlex/tmp", "/usr/lvq/vlex/bin"})
      ASSERT_EQ(makeDirs(dir.path() + d), E_OK);
    std::ifstream in(std::string(ORVO_SOURCE_DIR) + "/platform/scripts/qedevdiscover");
    std::stringstream s;
    s << in.rdbuf();
    const std::string script = dir.path() + "/usr/lvq/vlex/bin/qedevdiscover";
    std::ofstream(script) << s.str();
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    std::ofstream list(dir.path() + "/var/vlex/etc/localdisks");
    for (int k = 0; k < 2; k++) {
      disks.push_back(dir / ("disk" + std::to_string(k + 1)));
      std::ofstream(disks.back()).flush();
      ASSERT_EQ(truncate(disks.back().c_str(), 4 << 20), 0);
      list << disks.back() << " generic\n";
    }
  }
  ProgramRun run(const std::vector<std::string>& args) { return runProgram(Prog, args, dir.path()); }
  Line prep(const std::vector<std::string>& args, int* status = nullptr) {
    const ProgramRun r = run(args);
    if (status != nullptr) *status = r.status;
    return parseLine(r.out);
  }
  std::string hints() {
    std::ifstream f(dir.path() + "/var/vlex/gen/nsdmap");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  ScratchDir dir{"zvprep"};
  std::vector<std::string> disks;
};

TEST_F(ZvPrepareDisk, NewIdsAreDistinctDescriptorsAndHintsAndAnOldIdIsKept) {
  int status = -1;
  const Line a = prep({"-n", disks[0]}, &status);
  const Line b = prep({"-n", disks[1]});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.state, "new");
  EXPECT_EQ(a.device, disks[0]);
  EXPECT_EQ(a.id.size(), 16u);
  EXPECT_EQ(a.extra, a.id);
  // Same host, sequence numbers one after the other at least.
  EXPECT_EQ(a.id.substr(0, 8), b.id.substr(0, 8));
  EXPECT_LT(std::stoul(a.id.substr(8), nullptr, 16), std::stoul(b.id.substr(8), nullptr, 16));

  const std::string desc = bytesAt(disks[0], NSD_DESC_OFFSET, NSD_DESC_LEN);
  EXPECT_EQ(getBE32(desc.data()), NSD_DESC_MAGIC);
  EXPECT_EQ(getBE32(desc.data() + nsddesc::PaxosFirst), 4090u);
  EXPECT_EQ(desc.compare(nsddesc::Text, 19 + disks[0].size(), "NSD descriptor for " + disks[0]),
            0);
  EXPECT_EQ(bytesAt(disks[0], NSD_VMID_OFFSET, 4), "_LVM");
  EXPECT_NE(hints().find(a.id + " " + disks[0] + " generic\n"), std::string::npos) << hints();

  // Again: the id on the disk is reported and nothing is written.
  const Line again = prep({"-n", disks[0]});
  EXPECT_EQ(again.state, "old");
  EXPECT_EQ(again.id, a.id);
  EXPECT_EQ(bytesAt(disks[0], NSD_DESC_OFFSET, NSD_DESC_LEN), desc);

  // Forced: a new id, the old one reported.
  const Line forced = prep({"-N", disks[0]});
  EXPECT_EQ(forced.state, "new");
  EXPECT_EQ(forced.extra, a.id);
  EXPECT_NE(forced.id, a.id);

  // Found by id (type zdisk is generic), then cleared: no longer found.
  const Line found = prep({"-p", forced.id, "-t", "zdisk"});
  EXPECT_EQ(found.rc, 0);
  EXPECT_EQ(found.state, "old");
  EXPECT_EQ(found.device, disks[0]);
  EXPECT_EQ(prep({"-z", forced.id, "-t", "generic"}).rc, 0);
  EXPECT_NE(bytesAt(disks[0], NSD_DESC_OFFSET + nsddesc::Text, 60).find("cleared by ORVO"),
            std::string::npos);
  const Line gone = prep({"-p", forced.id, "-t", "generic"}, &status);
  EXPECT_EQ(gone.rc, E_NODEV);
  EXPECT_EQ(gone.detail, NSD_STEP_NOT_FOUND);
  EXPECT_EQ(status, E_NODEV);

  // The listing names the disk that still carries its id.
  const ProgramRun list = run({"-s"});
  EXPECT_NE(list.out.find(b.id + " " + disks[1] + " generic\n"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find(disks[0] + " "), std::string::npos) << list.out;
}

// Two nodes with the same host id (cloned from one image) but host names of
// their own give ids of their own.
TEST_F(ZvPrepareDisk, NodesThatShareAHostIdGiveDistinctIds) {
  if (geteuid() != 0) GTEST_SKIP() << "a host name of its own needs root";
  auto asHost = [&](const std::string& name, const std::string& disk) {
    const ProgramRun r = runProgram("/usr/bin/unshare",
                                    {"-u", "/bin/sh", "-c",
                                     "hostname " + name + " && exec " + Prog + " -N " + disk},
                                    dir.path());
    return parseLine(r.out);
  };
  const Line a = asHost("node1", disks[0]);
  const Line b = asHost("node2", disks[1]);
  ASSERT_EQ(a.rc, 0);
  ASSERT_EQ(b.rc, 0);
  EXPECT_NE(a.id.substr(0, 8), b.id.substr(0, 8)) << a.id << " " << b.id;
  // The same node again: its part of the id stays.
  EXPECT_EQ(asHost("node1", disks[1]).id.substr(0, 8), a.id.substr(0, 8));
}

TEST_F(ZvPrepareDisk, BadCommandLinesGiveTheirDetailCodesBeforeAnyDiskIsTouched) {
  const struct {
    std::vector<std::string> args;
    int detail;
  } cases[] = {
      {{"-h"}, 1002},
      {{"-n", "disk1", "-N", "disk2"}, 1003},
      {{"-n", std::string(63, 'd')}, 1004},
      {{"-p", "0A5B0000", "-p", "00000001"}, 1005},
      {{"-p", std::string(19, '0'), "-t", "generic"}, 1006},
      {{"-c"}, 1007},
      {{"-m", "disk1"}, 1007},
      {{}, 1008},
      {{"-p", "0A5B000000000001"}, 1008},
      {{"-p", "0A5B000000000001", "-t", "generic", "-q", "1,x"}, 1008},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
    int status = -1;
    const Line l = prep(c.args, &status);
    EXPECT_EQ(l.rc, E_INVAL);
    EXPECT_EQ(l.detail, c.detail);
    EXPECT_EQ(status, E_INVAL);
  }
  EXPECT_EQ(bytesAt(disks[0], 0, 8192), std::string(8192, '\0'));
}

TEST_F(ZvPrepareDisk, PaxosSectorsGoToListedNodesAsTheElectionReadsThem) {
  const Line a = prep({"-n", disks[0]});
  ASSERT_EQ(a.rc, 0);
  // The owner of each sector as the election's decoder reads it; 0 for a
  // sector never written (no magic), which the election takes as nobody's.
  auto owners = [&] {
    std::vector<int32_t> nn;
    const std::string area = bytesAt(disks[0], 4090 * 512, PAXOS_DATA_SIZE);
    for (int k = 0; k < PAXOS_VOTERS; k++) {
      const PaxosSector s = decodePaxosSector(area.data() + k * PAXOS_SECTOR_SIZE);
      if (s.magic != PAXOS_MAGIC) {
        nn.push_back(0);
        continue;
      }
      EXPECT_EQ(s.committed.vote, -1);
      EXPECT_EQ(s.pending.mbal.num, -1);
      EXPECT_EQ(s.cr.response, -1);
      nn.push_back(s.nn);
    }
    return nn;
  };
  EXPECT_EQ(prep({"-p", a.id, "-t", "generic", "-q", "1,2,3"}).rc, 0);
  EXPECT_EQ(owners(), (std::vector<int32_t>{1, 2, 3, 0, 0, 0, 0, 0}));

  // -w: node 1 keeps its sector silently, node 2 (not listed) loses its
  // sector to the first new node, node 7 named twice gets one sector.
  ProgramRun r = run({"-p", a.id, "-t", "generic", "-q", "1,5,7,7,3", "-w"});
  EXPECT_EQ(parseLine(r.out).rc, 0) << r.out;
  EXPECT_EQ(owners(), (std::vector<int32_t>{1, 5, 3, 7, 0, 0, 0, 0}));
  EXPECT_NE(r.out.find("node 7 already on disk\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("node 1 already"), std::string::npos) << r.out;

  // Nine new nodes: eight sectors, then no room for the ninth.
  r = run({"-p", a.id, "-t", "generic", "-q", "11,12,13,14,15,16,17,18,19", "-w"});
  const Line full = parseLine(r.out);
  EXPECT_EQ(full.rc, E_NOSPC);
  EXPECT_EQ(full.detail, 1311);
  EXPECT_NE(r.out.find("Don't have space for nodes 19 and more\n"), std::string::npos) << r.out;
  EXPECT_EQ(owners(), (std::vector<int32_t>{11, 12, 13, 14, 15, 16, 17, 18}));

  r = run({"-p", a.id, "-t", "generic", "-l"});
  EXPECT_NE(r.out.find("PaxosInfo from '" + disks[0] + "'\n"), std::string::npos) << r.out;
  // Committed, then pending, then the challenge; every ballot <-1:0>.
  const std::string group = "    -1   -1   <-1:0>   <-1:0>";
  EXPECT_NE(r.out.find("   11" + group + group + "    -1   -1   -1\n"), std::string::npos)
      << r.out;
}

}  // namespace
