// The debug console's allocation-map checks on a running daemon: two-bit
// maps, subblock indexes and block-map segments read from files the test
// writes, and the fuzz of every decoder, after which the daemon still
// serves.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "cfgmgr/cmds/CmdRun.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Suballocator.h"
#include "fs/AllocMapLayout.h"
#include "vlexd/VlexdNode.h"

namespace {

constexpr int ReadyMs = 60000;

class AllocCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.startKernel());
    node.startDaemon();
    ASSERT_TRUE(node.waitForLog("vlexd ready", ReadyMs)) << node.log();
  }

  ProgramRun adm(const std::string& line) {
    ProgramOptions o;
    o.ipcOf = node.daemon();
    return runProgram(std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm",
                      {"test", line}, node.root(), o);
  }
  std::string file(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = node.root() + "/tmp/" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
  }

  VlexdNode node;
};

TEST_F(AllocCheckTest, TwoBitMapsFromFiles) {
  // 18 items, all 0, whose last word's padding is set: counted as 18 zeros.
  std::vector<uint8_t> words(8, 0);
  putBE32(words.data() + 4, 0x0FFFFFFFu);
  const std::string path = file("fat", words);
  ProgramRun r = adm("alloc fatbitmap 18 " + path);
  EXPECT_NE(r.out.find("fatbitmap size 18: err 0 freq[00]=18 freq[01]=0 freq[10]=0 freq[11]=0\n"),
            std::string::npos)
      << r.out;
  r = adm("alloc fatbitmap 40 " + path);  // 3 words wanted, 2 given
  EXPECT_NE(r.out.find("fatbitmap size 40: err 22"), std::string::npos) << r.out;
  r = adm("alloc fatbitmap 18 " + node.root() + "/tmp/none");
  EXPECT_NE(r.out.find("cannot open"), std::string::npos) << r.out;
}

TEST_F(AllocCheckTest, SubblockIndexesFromFiles) {
  for (const bool tree : {false, true}) {
    SCOPED_TRACE(tree);
    BaseSuballocator s;
    s.subInit(70, tree ? BaseSuballocator::SummaryTree : BaseSuballocator::RunLists, 0);
    std::vector<uint8_t> area(size_t(s.areaBytes()));
    ASSERT_EQ(s.reinit(false, area.data()), E_OK);
    const std::string kind = tree ? "tree" : "lists";
    ProgramRun r = adm("alloc suballoc " + kind + " 70 " + file("sub", area));
    EXPECT_NE(r.out.find("size 70: check 0 unfragmented 64 fragmented 6\n"), std::string::npos)
        << r.out;
    // Chunk 1 marked in use behind the index's back.
    putBE32(area.data() + (tree ? 8 + 4 * 2 : 68 + 8), 0);
    r = adm("alloc suballoc " + kind + " 70 " + file("sub", area));
    EXPECT_NE(r.out.find("size 70: check 22"), std::string::npos) << r.out;
    r = adm("alloc suballoc " + kind + " 700 " + file("sub", area));
    EXPECT_NE(r.out.find("size 700: err 22"), std::string::npos) << r.out;
  }
}

TEST_F(AllocCheckTest, SegmentsFromFiles) {
  std::vector<uint8_t> seg(256, 0);
  AllocSegHeader* h = reinterpret_cast<AllocSegHeader*>(seg.data());
  h->magic.set(ALLOCMAP_MAGIC);
  h->format.set(AllocMapFormat);
  h->dataLen.set(256);
  h->checksum.set(AllocChecksumUnchecked);
  ProgramRun r = adm("alloc segment " + file("seg", seg));
  EXPECT_NE(r.out.find(": err 0\n"), std::string::npos) << r.out;
  h->dataLen.set(0x7FFFFFF0u);  // beyond the file
  r = adm("alloc segment " + file("seg", seg));
  EXPECT_NE(r.out.find(": err 214\n"), std::string::npos) << r.out;
  r = adm("alloc segment " + file("seg", seg) + " 0 nosuchfs");
  EXPECT_NE(r.out.find("stripe group \"nosuchfs\" not found"), std::string::npos) << r.out;
}

// Every decoder over mutated input: answers only, and the daemon serves on.
TEST_F(AllocCheckTest, FuzzOfEveryDecoder) {
  const ProgramRun r = adm("alloc fuzz 7 400");
  ASSERT_EQ(r.status, 0) << r.out << node.log();
  const std::regex counts(
      "segments: valid (\\d+) refused (\\d+); sections sound (\\d+) damaged (\\d+)\n"
      "  suballocators: answered (\\d+) damaged index (\\d+)\n"
      "  fatbitmaps: counted (\\d+) short (\\d+) faults (\\d+)\n"
      "  records: taken (\\d+) refused (\\d+); replies taken (\\d+) refused (\\d+)\n"
      "  record-lock answers: taken (\\d+) refused (\\d+)\n"
      "  token recovery phases: taken (\\d+) refused (\\d+)\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, counts)) << r.out;
  for (int i : {1, 2, 3, 4, 5, 7, 8, 10, 11, 12, 13, 14, 15, 16, 17}) EXPECT_GT(std::stoll(m[i].str()), 0) << i;
  EXPECT_EQ(m[9].str(), "0");  // no search left a map
  // A disk being added whose section lies outside its segment: every such
  // segment refused, no active length past the record.
  std::smatch added;
  ASSERT_TRUE(std::regex_search(r.out, added,
                                std::regex("sections of disks being added, damaged: refused (\\d+) "
                                           "taken (\\d+) lengths past the record (\\d+)\n")))
      << r.out;
  EXPECT_GT(std::stoll(added[1].str()), 0) << r.out;
  EXPECT_EQ(added[2].str(), "0") << r.out;
  EXPECT_EQ(added[3].str(), "0") << r.out;
  const ProgramRun again = adm("alloc fuzz 8 10");
  EXPECT_NE(again.out.find("alloc fuzz seed 8 rounds 10"), std::string::npos) << again.out;
  EXPECT_NE(adm("alloc nonsense").status, 0);
}

}  // namespace
