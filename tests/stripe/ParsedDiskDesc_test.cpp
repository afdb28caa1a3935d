// Disk descriptors parsed into a command's disk list: both descriptor
// forms, usage words in any case, every message of the list's catalogue
// set as a table of cases, the lookups in a file system's disks, and the
// entry parser fuzzed with damaged descriptors.

#include "stripe/ParsedDiskDesc.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cfgmgr/cmdconn/CmdPrint.h"
#include "stripe/ReplicaWorld.h"
// After the file-system headers: its be32() helper hides their type be32.
#include "cfgmgr/cmdconn/CmdPeer.h"

namespace {

constexpr uint32_t EndSet = 99;

// The messages a parse printed to the program's end: (set, number) pairs.
struct Printed {
  std::vector<std::pair<uint32_t, uint32_t>> msgs;
  bool has(uint32_t set, uint32_t number) const {
    for (const auto& m : msgs)
      if (m.first == set && m.second == number) return true;
    return false;
  }
};

Printed drain(CmdPeer& peer) {
  eprintf(peer.daemonFd, EndSet, 0, "end\n");
  Printed p;
  for (;;) {
    const SeenRecord r = peer.record();
    if (r.params.set == EndSet || r.format.empty()) break;
    p.msgs.emplace_back(r.params.set, r.params.number);
  }
  return p;
}

struct Case {
  int format;
  const char* descriptor;
  Errno rc;
  uint32_t set, number;  // the message printed, 0 for none
  const char* name = nullptr;
  const char* type = nullptr;
  int sectorSize = 0, failureGroup = 0, metadata = 0, data = 0;
};

constexpr int Zv = ZvDiskDescriptor, Qe = QeDiskDescriptor;

TEST(ParsedDiskDesc, TheFormsTheirFieldsAndMessages) {
  const Case cases[] = {
      {Zv, "/dev/sdb1::1024", E_OK, 0, 0, "sdb1", "disk", 1024, -1, 1, 1},
      {Zv, "/dev//sdc", E_OK, 0, 0, "sdc", "disk", 512, -1, 1, 1},
      {Zv, "/dev/nbd0:file", E_OK, 0, 0, "/dev/nbd0", "file", 512, -1, 1, 1},
      {Zv, "d1:nsd:4096:7:0:1", E_OK, 0, 0, "d1", "nsd", 4096, 7, 0, 1},
      {Zv, "d1:::-1:1:0", E_OK, 0, 0, "d1", "disk", 512, -1, 1, 0},
      {Zv, "d1:::2147483647", E_OK, 0, 0, "d1", "disk", 512, 2147483647, 1, 1},
      {Zv, "", E_INVAL, 2, 1},
      {Zv, ":file", E_INVAL, 2, 1},
      {Zv, "d1:a:512:1:1:1:x", E_INVAL, 2, 2},
      {Zv, "d1::1000", E_INVAL, 2, 3},
      {Zv, "d1::16384", E_RANGE, 2, 6},
      {Zv, "d1::256", E_RANGE, 2, 6},
      {Zv, "d1::big", E_INVAL, 2, 7},
      {Zv, "d1:::-2", E_RANGE, 2, 8},
      {Zv, "d1:::2147483648", E_RANGE, 2, 8},
      {Zv, "d1:::one", E_INVAL, 2, 9},
      {Zv, "d1::::2", E_RANGE, 2, 10},
      {Zv, "d1::::y", E_INVAL, 2, 11},
      {Zv, "d1:::::2", E_RANGE, 2, 12},
      {Zv, "d1:::::n", E_INVAL, 2, 13},
      {Qe, "d1:::DESCONLY", E_OK, 0, 0, "d1", "disk", 512, -1, 0, 0},
      {Qe, "d1:s1:s2:dataonly:5", E_OK, 0, 0, "d1", "disk", 512, 5, 0, 1},
      {Qe, "d1:::MetaDataOnly", E_OK, 0, 0, "d1", "disk", 512, -1, 1, 0},
      {Qe, "d1:::dataAndMetadata:3", E_OK, 0, 0, "d1", "disk", 512, 3, 1, 1},
      {Qe, "d1", E_OK, 0, 0, "d1", "disk", 512, -1, 1, 1},
      {Qe, "d1:s1:s2:dataOnly:3:x", E_INVAL, 2, 2},
      {Qe, "d1:::sometimes", E_INVAL, 1, 61},  // the choice check's own message
      {Qe, "d1::::x", E_INVAL, 2, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descriptor);
    CmdPeer peer;
    Errno rc = -1;
    ParsedDiskDescEntry e(peer.daemonFd, 0, nullptr, c.descriptor, 0, 0, &rc, c.format);
    const Printed p = drain(peer);
    EXPECT_EQ(rc, c.rc);
    if (c.number != 0 || c.set != 0) {
      EXPECT_TRUE(p.has(c.set, c.number));
      continue;
    }
    EXPECT_TRUE(p.msgs.empty());
    EXPECT_STREQ(e.diskName, c.name);
    EXPECT_STREQ(e.driverType, c.type);
    EXPECT_EQ(e.sectorSize, c.sectorSize);
    EXPECT_EQ(e.failureGroup, c.failureGroup);
    EXPECT_EQ(e.holdsMetadata, c.metadata);
    EXPECT_EQ(e.holdsData, c.data);
    EXPECT_EQ(e.diskIndex, -1);
  }
}

TEST(ParsedDiskDesc, TheListRefusesARepeatedNameAndA2049thDisk) {
  CmdPeer peer;
  Errno rc = -1;
  ParsedDiskDescEntryList list(&rc);
  ASSERT_EQ(rc, E_OK);
  std::vector<std::string> names;
  for (int i = 0; i < MaxParsedDiskDescs; i++) names.push_back(std::string(1, 'd') + std::to_string(i));
  for (int i = 0; i < MaxParsedDiskDescs; i++) {
    auto* e = new ParsedDiskDescEntry(-1, i, nullptr, names[size_t(i)].c_str(), 0, 0, &rc, Zv);
    ASSERT_EQ(rc, E_OK);
    list.addtoList(-1, e, &rc);
    ASSERT_EQ(rc, E_OK);
  }
  std::unique_ptr<ParsedDiskDescEntry> again(
      new ParsedDiskDescEntry(-1, 0, nullptr, "d7", 0, 0, &rc, Zv));
  list.addtoList(peer.daemonFd, again.get(), &rc);
  EXPECT_EQ(rc, E_INVAL);
  EXPECT_TRUE(drain(peer).has(2, 4));
  std::unique_ptr<ParsedDiskDescEntry> more(
      new ParsedDiskDescEntry(-1, 0, nullptr, "d2048", 0, 0, &rc, Zv));
  list.addtoList(peer.daemonFd, more.get(), &rc);
  EXPECT_EQ(rc, E_INVAL);
  EXPECT_TRUE(drain(peer).has(2, 16));
  EXPECT_EQ(list.count, MaxParsedDiskDescs);
}

// A file system of three disk files, InUse, one failure group each.
class ParsedDiskDescFS : public sgtest::ReplicaWorld {};

TEST_F(ParsedDiskDescFS, ADiskThatMustExistTakesItsValuesAndANewOneMustNot) {
  const std::string disk1 = sg->disk(1)->nameP;
  CmdPeer peer;
  Errno rc = -1;
  {
    // An existing disk: its slot and values, the descriptor's fields over them.
    ParsedDiskDescEntry e(peer.daemonFd, 0, sg, (disk1 + ":::9").c_str(), 0, 1, &rc, Zv);
    EXPECT_TRUE(drain(peer).msgs.empty());
    EXPECT_EQ(rc, E_OK);
    EXPECT_EQ(e.diskIndex, 1);
    EXPECT_STREQ(e.driverType, "file");
    EXPECT_EQ(e.failureGroup, 9);
    EXPECT_EQ(e.sectorSize, 512);
  }
  {
    ParsedDiskDescEntry e(peer.daemonFd, 0, sg, "/tmp/nosuchdisk", 0, 1, &rc, Zv);
    EXPECT_TRUE(drain(peer).has(1, 23));  // "Disk '%s' is incorrect."
    EXPECT_EQ(rc, E_INVAL);
  }
  {
    ParsedDiskDescEntry e(peer.daemonFd, 0, sg, disk1.c_str(), 1, 0, &rc, Zv);
    EXPECT_TRUE(drain(peer).has(2, 5));
    EXPECT_EQ(rc, E_INVAL);
  }
  {
    // A disk being removed from the descriptor's references is not one of its disks.
    rec(sg, 1).status = DiskReferencesBeingRemoved;
    ParsedDiskDescEntry e(peer.daemonFd, 0, sg, disk1.c_str(), 1, 0, &rc, Zv);
    EXPECT_TRUE(drain(peer).msgs.empty());
    EXPECT_EQ(rc, E_OK);
    rec(sg, 1).status = DiskInUse;
  }
}

// Descriptors made of the characters a descriptor holds, cut and joined
// at random: every parse ends with 0, 22 or 34, and an accepted one has
// values within their ranges.
TEST(ParsedDiskDesc, FuzzedDescriptors) {
  std::mt19937 rng(4711);
  const std::string alphabet = "::::::0123456789-+/devxyzDATAONLYdataonlymetaDescOnly \t";
  const char* words[] = {"dataOnly", "DESCONLY", "512", "1024", "-1", "/dev/", "nsd", "4096", ""};
  for (int round = 0; round < 20000; round++) {
    std::string d;
    const int len = int(rng() % 40);
    for (int i = 0; i < len; i++) {
      if (rng() % 5 == 0)
        d += words[rng() % (sizeof words / sizeof words[0])];
      else
        d += alphabet[rng() % alphabet.size()];
    }
    for (int format : {Zv, Qe}) {
      Errno rc = -1;
      ParsedDiskDescEntry e(-1, round, nullptr, d.c_str(), 0, 0, &rc, format);
      ASSERT_TRUE(rc == E_OK || rc == E_INVAL || rc == E_RANGE) << d << " " << rc;
      if (rc != E_OK) continue;
      ASSERT_NE(e.diskName, nullptr);
      EXPECT_NE(e.driverType, nullptr);
      EXPECT_TRUE(e.sectorSize >= 512 && e.sectorSize <= 8192 && e.sectorSize % 512 == 0) << d;
      EXPECT_GE(e.failureGroup, -1) << d;
      EXPECT_TRUE(e.holdsMetadata == 0 || e.holdsMetadata == 1) << d;
      EXPECT_TRUE(e.holdsData == 0 || e.holdsData == 1) << d;
    }
  }
}

}  // namespace
