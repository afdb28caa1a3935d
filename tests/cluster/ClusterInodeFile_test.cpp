// fs1's inode file on real nodes: zvcrfs formats it, every node opens it
// with the file system, its dump shows the file and its
// pseudo-indirect descriptor while the file system is in use, a replica of
// block 0 that fails its check is read from the other, and a block 0 that
// no replica supplies, or whose inode 0 holds replica counts that cannot
// describe a pointer, fails the open with 228 and says why.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "cluster/Fs1ClusterTest.h"
#include "fs/InodeFormat.h"
#include "fs/inodcksm.h"
#include "platform/trace/TraceDevice.h"
#include "tests/fs/InodeReplicas.h"

namespace {

constexpr uint32_t TraceFSErrorRecord = 0x3070C002u;
constexpr int InodeSize = 512;

using inodereplicas::Replica;

class ClusterInodeFileTest : public Fs1ClusterTest {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    startWithFs1(3, 3);
  }

  // Block 0 of the inode file: the descriptor's inode-0 address.
  std::vector<Replica> block0() {
    return inodereplicas::block0(vlexadm(0, {"test", "readdesc", disks_[0]}),
                                 [this](int k) { return disks_[size_t(k - 1)]; }, 0);
  }
  static std::string getInode(const Replica& r) { return inodereplicas::get(r, InodeSize); }
  static void putInode(const Replica& r, const std::string& s) { inodereplicas::put(r, s); }

  std::string openfs(int node) { return vlexadm(node, {"test", "openfs", "fs1"}); }

  static size_t count(const std::string& text, const char* what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }

  std::string traced(int node) {
    std::vector<TraceRecord> recs;
    traceDecodeFile(fx.nodeRoot(node) + "/dev/trace0", &recs);
    std::string all;
    for (const TraceRecord& r : recs)
      if (r.id == TraceFSErrorRecord) all += r.text + "\n";
    return all;
  }
};

TEST_F(ClusterInodeFileTest, EveryNodeOpensTheInodeFileAndTheDumpShowsIt) {
  // The inode file's size as the format made it; every node opens the same.
  std::string geometry;
  for (int i = 0; i < 3; i++) {
    const std::string out = openfs(i);
    EXPECT_NE(out.find("openfs fs1: err 0\n"), std::string::npos) << out << oc.log(i);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("  inode file: \\d+ blocks of \\d+ records, 2 replicas\n")))
        << out;
    if (i == 0) geometry = m[0].str();
    EXPECT_EQ(m[0].str(), geometry) << i;
  }
  std::smatch g;
  ASSERT_TRUE(std::regex_search(geometry, g, std::regex("(\\d+) blocks of (\\d+) records")));
  const long long blocks = std::stoll(g[1].str()), perBlock = std::stoll(g[2].str());
  const long long blockBytes = perBlock * InodeSize, fileBytes = blocks * blockBytes;
  char size[64];
  snprintf(size, sizeof size, " file size %lld (0x%llX), indirectionLevel 1, nFullBlocks ", fileBytes, fileBytes);
  // A held token keeps fs1 in use: its inode file stays open for the dump.
  const std::string held = vlexadm(1, {"test", "token fs1 7 xw hold"});
  ASSERT_NE(held.find("err 0"), std::string::npos) << held;
  ASSERT_NE(openfs(1).find("openfs fs1: err 0\n"), std::string::npos);
  const std::string dump = vlexadm(1, {"dump", "llfile"});
  const std::vector<Replica> b0 = block0();
  ASSERT_EQ(b0.size(), 2u);
  for (const std::string& text :
       {std::string("\nInodeNum:0 (Inode File):  snapId 0\n"),
        " dataBytesPerFileBlock: " + std::to_string(blockBytes) + ", dataPtrsPerInode: 34 indPtrsPerInode: 34\n",
        std::string(" LLindListChangeCount: 1, LLindStealCount: 0\n"),
        " recordSize 512 recordSectors 1 recordsPerBlock " + std::to_string(perBlock) + "\n",
        std::string(" llInode0DA isOk "), std::string(" cachedRec inodeDA is NULL\n"),
        std::string(" Cached record addresses:\n"), std::string(size), std::string("  indBlockDesc "),
        std::string(" level 1 index 0 pseudo valid dirty 0 addr isNULL")})
    EXPECT_NE(dump.find(text), std::string::npos) << text << "\n" << dump;
  const std::string indblocks = vlexadm(1, {"dump", "indblocks"});
  // The pseudo-indirect descriptor: inode 0, level 1, index 0.
  EXPECT_NE(indblocks.find(":00000000:01000000:00000000\n"), std::string::npos) << indblocks;
  EXPECT_NE(indblocks.find("IndBlock: status valid"), std::string::npos) << indblocks;
}

// Damage to block 0, case by case on its two replicas, each case undone
// before the next: what the open answers on a node that did not cache it,
// and the error record it writes.
TEST_F(ClusterInodeFileTest, DamagedBlock0ReadsFromTheOtherReplicaOrFailsWith228) {
  const std::vector<Replica> b0 = block0();
  ASSERT_EQ(b0.size(), 2u);
  const std::string good[2] = {getInode(b0[0]), getInode(b0[1])};
  auto garbage = [](std::string* s) { (*s)[40] ^= 0x5A; };
  auto replicas = [](uint8_t n) {
    return [n](std::string* s) {
      auto* h = reinterpret_cast<InodeHeaderRec*>(s->data());
      h->maxDataReplicas = n;
      h->checksum.set(Inode::checksumOf(s->data(), InodeSize));
    };
  };
  struct Case {
    const char* name;
    std::function<void(std::string*)> damage;
    bool both;
    const char* answer;
    const char* message;
    const char* record;  // the error record written
  };
  const Case cases[] = {
      {"one replica fails its check", garbage, false, "openfs fs1: err 0\n", nullptr,
       "LogFSError code 108 "},
      {"both fail their check", garbage, true, "openfs fs1: err 228\n",
       "Too many disks are unavailable", "LogFSError code 108 "},
      {"replica count 0", replicas(0), true, "openfs fs1: err 228\n",
       "Too many disks are unavailable", "LogFSError code 104 "},
      {"replica count 3", replicas(3), true, "openfs fs1: err 228\n",
       "Too many disks are unavailable", "LogFSError code 104 "},
  };
  const int node = 2;
  vlexadm(node, {"trace", "errlog", "1"});
  for (const Case& c : cases) {
    for (int k = 0; k < (c.both ? 2 : 1); k++) {
      std::string s = good[k];
      c.damage(&s);
      putInode(b0[size_t(k)], s);
    }
    const size_t before = count(traced(node), c.record);
    const std::string out = openfs(node);
    EXPECT_NE(out.find(c.answer), std::string::npos) << c.name << "\n" << out << oc.log(node);
    if (c.message != nullptr) {
      EXPECT_TRUE(out.find(c.message) != std::string::npos ||
                  oc.log(node).find(c.message) != std::string::npos)
          << c.name << "\n" << out;
    }
    EXPECT_GT(count(traced(node), c.record), before) << c.name << "\n" << traced(node);
    for (int k = 0; k < 2; k++) putInode(b0[size_t(k)], good[k]);
  }
  EXPECT_NE(openfs(node).find("openfs fs1: err 0\n"), std::string::npos);
  EXPECT_TRUE(OrvoCluster::ready(fx, node));
}

}  // namespace
