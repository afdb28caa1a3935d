// The NSD configuration: getNsdData lines, the packed information record,
// the re-read reconciliation and the records of other clusters' nodes.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/ByteOrder.h"
#include "classes/zvcomm/RpcContext.h"
#include "nsd/NsdDiskConfig.h"
#include "nsd/NsdServer.h"
#include "tests/support/SyncFixture.h"

namespace {

// 10.0.0.N as the node table keeps it.
IpAddr ipOf(int n) { return IpAddr(uint32_t(n) << 24 | 0x0000000Au); }

// directoryHooks.byIndex is a bare function pointer, so the lambda that SetUp installs cannot
// capture the fixture. These two globals carry the clusters' addresses to it instead, and must be
// set before anything looks up a cluster by index.
ClusterConfiguration* localCC = nullptr;
ClusterConfiguration* remoteCC = nullptr;

class NsdConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    synctest::syncTestSetUp();
    local.clusterIndex = 0;
    remote.clusterIndex = 1;
    remote.clusterId = 77;
    for (int i = 1; i <= 4; i++) local.addNode(NodeAddr(uint32_t(i)), ipOf(i), nullptr);
    localCC = &local;
    remoteCC = &remote;
    saved = directoryHooks.byIndex;
    directoryHooks.byIndex = [](int i) -> NodeDirectory* {
      return i == 0 ? localCC : i == 1 ? remoteCC : nullptr;
    };
    // Tests that ask what this node serves rely on it being node 1, that is 10.0.0.1.
    myNodeAddr = NodeAddr(1);
    NsdDiskConfig::classInit();
  }
  void TearDown() override {
    // Entries point at the fixture's clusters through clusterP, so the table goes first, while
    // both clusters still exist.
    NsdDiskConfig::classTerm();
    directoryHooks.byIndex = saved;
    myNodeAddr = NodeAddr(0xFFFFFFFDu);
  }

  // Parses one line and returns the entry, which the caller deletes or links into the table. A
  // line that yields no entry still parses with E_OK and comes back as null. EXPECT is used
  // because a gtest ASSERT cannot stand in a function that returns a value.
  NsdDiskConfig* line(const char* text, NodeDirectory* cc = nullptr) {
    NsdDiskConfig* e = nullptr;
    EXPECT_EQ(NsdDiskConfig::parseLine(text, cc != nullptr ? cc : &local, &e), E_OK);
    return e;
  }

  // The table as "name:servers" words, in order.
  std::string table() {
    std::string s;
    // The walk takes no lock, so no other thread may be changing the list. "a:3:2" is entry a with
    // servers 3 and 2 in that order, and "ra@r" is an entry of the remote cluster without servers.
    for (NsdDiskConfig* e = NsdDiskConfig::nsdTabHeadP; e != nullptr; e = e->nextP) {
      s += s.empty() ? "" : " ";
      s += e->nameP;
      for (int i = 0; i < e->nServers; i++) {
        s += ':';
        s += std::to_string(e->servers[i].addr);
      }
      if (e->clusterP == &remote) s += "@r";
    }
    return s;
  }

  ClusterConfiguration local, remote;
  NodeDirectory* (*saved)(int) = nullptr;
};

TEST_F(NsdConfig, ScriptLines) {
  NsdDiskConfig* e = line("d1:C0A80A0B4A3B2C1D:generic::10.0.0.1:10.0.0.2\n");
  ASSERT_NE(e, nullptr);
  const uint8_t want[8] = {0xC0, 0xA8, 0x0A, 0x0B, 0x4A, 0x3B, 0x2C, 0x1D};
  // The id bytes follow the hex digits from left to right, whatever the byte order of the machine.
  EXPECT_EQ(memcmp(e->nsdId.b, want, 8), 0);
  EXPECT_EQ(e->nServers, 2);
  EXPECT_EQ(e->servers[0].addr, 1u);
  EXPECT_EQ(e->servers[1].addr, 2u);
  // An empty device field leaves both names null instead of pointing at an empty string.
  EXPECT_EQ(e->localDevNameP.load(), nullptr);
  EXPECT_EQ(e->pDevNameP, nullptr);
  EXPECT_EQ(e->fenceType, FT_DLEASE);
  char text[128];
  // The text form gives back the input line without its newline, including the empty device field.
  EXPECT_STREQ(e->tostring(text, sizeof text), "d1:C0A80A0B4A3B2C1D:generic::10.0.0.1:10.0.0.2");
  delete e;

  struct Case {
    const char* what;
    const char* text;
    int nServers;
    const char* type;
    FT fence;
  };
  // Limits cut a line down instead of refusing it: of three servers the first two stay, and of a
  // 15-letter type the first 11 characters.
  const Case cases[] = {
      {"three servers keep two", "d2:0000000100000002:generic:/dev/x:10.0.0.1:10.0.0.2:10.0.0.3",
       2, "generic", FT_DLEASE},
      {"zdisk is stored as generic", "d3:0000000100000003:zdisk:::", 0, "generic", FT_DLEASE},
      {"a long type is cut to 11", "d4:0000000100000004:abcdefghijklmno::10.0.0.4", 1,
       "abcdefghijk", FT_DLEASE},
      {"qld of the local cluster", "d5:0000000100000005:qld::10.0.0.3", 1, "qld", FT_QLD},
      {"blank-led server list", "d6:0000000100000006:generic:: \t10.0.0.2", 1, "generic",
       FT_DLEASE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NsdDiskConfig* x = line(c.text);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->nServers, c.nServers);
    EXPECT_STREQ(x->ldevType, c.type);
    EXPECT_EQ(x->fenceType, c.fence);
    delete x;
  }
  // qld on a remote cluster's entry is fenced by lease.
  Errno err;
  // Same type as the d5 row above, which got FT_QLD: the cluster alone makes the difference.
  NsdDiskConfig r("q", NsdId::fromWords(1, 1), &remote, "", "qld", nullptr, &err);
  EXPECT_EQ(err, E_OK);
  EXPECT_EQ(r.fenceType, FT_DLEASE);

  // Skipped: an id that does not scan; dropped: a server no node has.
  EXPECT_EQ(line("d7:nothex:generic::10.0.0.1"), nullptr);
  EXPECT_EQ(line("d8:0000000100000008:generic::10.0.0.99"), nullptr);
}

TEST_F(NsdConfig, ScriptOutputKeepsOrderAndSkipsBadLines) {
  const char* out =
      "a:0000000100000001:generic::10.0.0.1\n"
      "b:bad:generic::10.0.0.1\n"
      "c:0000000100000003:generic::10.0.0.9\n"
      "d:0000000100000004:generic::10.0.0.2:10.0.0.1\n";
  // fmemopen lets parseConfig read a string as it would read the script's output. The stream is
  // opened for reading, so the const_cast leads to no write.
  FILE* f = fmemopen(const_cast<char*>(out), strlen(out), "r");
  NsdDiskConfig* head = nullptr;
  ASSERT_EQ(NsdDiskConfig::parseConfig(f, &head), E_OK);
  fclose(f);
  NsdDiskConfig::nsdTabHeadP = head;
  // b has an id that does not scan and c names an address no node has. Neither stops the parse,
  // and d is linked directly after a.
  EXPECT_EQ(table(), "a:1 d:2:1");
}

TEST_F(NsdConfig, InformationRecordPadding) {
  // One server: S = 12 + 8 + L + 1; 27, 28 and 30 characters all give 52.
  struct Case {
    int textLen;
    uint32_t want;
  };
  // The padding goes to the next multiple of 4 strictly above S, so there is at least one pad
  // byte. With L = 27, S is already 48 and still becomes 52; with L = 31, S = 52 becomes 56; with
  // L = 26, S = 47 becomes 48.
  const Case cases[] = {{27, 52}, {28, 52}, {30, 52}, {31, 56}, {26, 48}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.textLen);
    EXPECT_EQ(NsdDiskConfig::nsdInfoRecordLen(1, uint32_t(c.textLen)), c.want);
    // A name that makes the text that long: name + 1 + 16 + 1 + "generic".
    const std::string name(size_t(c.textLen - 25), 'n');
    Errno err;
    NsdDiskConfig e(name.c_str(), NsdId::fromWords(0xAB, 0xCD), &local, "10.0.0.2", "generic",
                    nullptr, &err);
    ASSERT_EQ(err, E_OK);
    char buf[128];
    uint32_t len;
    ASSERT_EQ(e.packNsdInfoForRpc(buf, sizeof buf, &len), E_OK);
    EXPECT_EQ(len, c.want);
    // Four length words lead the record: the whole record at 0, the text at 4, the server block at
    // 8 and one server entry at 12. With one server the text starts at 20.
    EXPECT_EQ(rd32(buf), c.want);
    EXPECT_EQ(rd32(buf + 4), uint32_t(c.textLen));
    EXPECT_EQ(rd32(buf + 8), 8u);
    EXPECT_EQ(rd32(buf + 12), 8u);
    // A server travels as its IP address, not its node address. The receiver has to find a node
    // with that address in its own table.
    const IpAddr ip2 = ipOf(2);
    EXPECT_EQ(memcmp(buf + 16, &ip2, 4), 0);
    EXPECT_EQ(std::string(buf + 20), name + ":000000AB000000CD:generic");
    EXPECT_EQ(buf[20 + c.textLen], '\0');
    // One byte less than the padded length is refused, so the buffer must have room for the
    // padding too.
    EXPECT_EQ(e.packNsdInfoForRpc(buf, c.want - 1, &len), E_2BIG);
  }
}

// Each row: the table before, what the script now prints, the table after,
// and the server disks this node (node 1) adds and removes.
TEST_F(NsdConfig, ReReadReconciliation) {
  struct Case {
    const char* what;
    std::vector<const char*> before, now;
    const char* after;
    const char* add;
    const char* remove;
  };
  // Node 1 is this node. A swap of nodes 2 and 3 changes the table but neither list, as this node
  // serves the disk neither before nor after. In the last row the script prints c before a, yet
  // the table keeps a in place and appends c.
  const Case cases[] = {
      {"unchanged", {"a:0000000100000001:generic::10.0.0.1"},
       {"a:0000000100000001:generic::10.0.0.1"}, "a:1", "", ""},
      {"swapped servers count as a change",
       {"a:0000000100000001:generic::10.0.0.2:10.0.0.3"},
       {"a:0000000100000001:generic::10.0.0.3:10.0.0.2"}, "a:3:2", "", ""},
      {"this node becomes a server", {"a:0000000100000001:generic::10.0.0.2"},
       {"a:0000000100000001:generic::10.0.0.2:10.0.0.1"}, "a:2:1", "a", ""},
      {"this node stops serving", {"a:0000000100000001:generic::10.0.0.1:10.0.0.2"},
       {"a:0000000100000001:generic::10.0.0.2"}, "a:2", "", "a"},
      {"stale local entry served here", {"a:0000000100000001:generic::10.0.0.1", "b:0000000100000002:generic::10.0.0.2"},
       {"b:0000000100000002:generic::10.0.0.2"}, "b:2", "", "a"},
      {"new entries at the tail", {"a:0000000100000001:generic::10.0.0.2"},
       {"c:0000000100000003:generic::10.0.0.1", "a:0000000100000001:generic::10.0.0.2"},
       "a:2 c:1", "c", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the table that the row before left, so that the rows do not depend on each other.
    NsdDiskConfig::classTerm();
    // Points at the link to fill next, which keeps the entries in the row's order without a
    // special case for the first one.
    NsdDiskConfig** tail = &NsdDiskConfig::nsdTabHeadP;
    for (const char* l : c.before) {
      *tail = line(l);
      tail = &(*tail)->nextP;
    }
    NsdDiskConfig* head = nullptr;
    NsdDiskConfig** nt = &head;
    for (const char* l : c.now) {
      *nt = line(l);
      nt = &(*nt)->nextP;
    }
    NsdReconcile r;
    nsdReconcileM(head, &r);
    EXPECT_EQ(table(), c.after);
    // The names are collected before the stale entries are deleted, because an entry that left the
    // table can still be listed in removeServer.
    std::string add, remove;
    for (NsdDiskConfig* e : r.addServer) add += e->nameP;
    for (NsdDiskConfig* e : r.removeServer) remove += e->nameP;
    EXPECT_EQ(add, c.add);
    EXPECT_EQ(remove, c.remove);
    // Entries handed back in stale belong to the caller.
    for (NsdDiskConfig* e : r.stale) delete e;
  }
}

TEST_F(NsdConfig, ReReadKeepsIdsAndRemoteEntries) {
  NsdDiskConfig::nsdTabHeadP = line("a:0000000100000001:generic::10.0.0.2");
  Errno err;
  // The script's output speaks for the local cluster, so this entry must survive although the new
  // list lacks it.
  NsdDiskConfig* remoteEntry =
      new NsdDiskConfig("ra", NsdId::fromWords(9, 9), &remote, "", "generic", nullptr, &err);
  NsdDiskConfig::nsdTabHeadP->nextP = remoteEntry;
  NsdReconcile r;
  // Same name, new server and new id: the existing entry takes server 3 but keeps id 1,1, and
  // since it stays in the table nothing becomes stale.
  nsdReconcileM(line("a:00000001000000FF:generic::10.0.0.3"), &r);
  EXPECT_EQ(table(), "a:3 ra@r");
  EXPECT_EQ(NsdDiskConfig::nsdTabHeadP->nsdId, NsdId::fromWords(1, 1));
  EXPECT_TRUE(r.stale.empty());

  // A merge does take the new id.
  ASSERT_EQ(NsdDiskConfig::mergeConfig(&local, line("a:00000001000000FF:generic::10.0.0.3")),
            E_OK);
  EXPECT_EQ(NsdDiskConfig::nsdTabHeadP->nsdId, NsdId::fromWords(1, 0xFF));
  // A null entry is an error, not an empty merge.
  EXPECT_EQ(NsdDiskConfig::mergeConfig(&local, nullptr), E_INVAL);
}

TEST_F(NsdConfig, NextServerAndChangeAddr) {
  NsdDiskConfig* e = line("a:0000000100000001:generic::10.0.0.2:10.0.0.1");
  NsdDiskConfig::nsdTabHeadP = e;
  // This node is last: no next server.
  EXPECT_EQ(e->findNextServer().addr, NODE_NONE);
  EXPECT_TRUE(e->isThisNodeAServer(NodeAddr(1)));
  EXPECT_FALSE(e->isThisNodeAServer(NodeAddr(3)));
  // The new address takes the old one's position in the list, so the order of servers is
  // unchanged.
  NsdDiskConfig::changeAddr(&local, NodeAddr(2), NodeAddr(4));
  EXPECT_EQ(table(), "a:4:1");
  // The entry does list node 4, but it belongs to the local cluster, and a change in the remote
  // one must not touch it.
  NsdDiskConfig::changeAddr(&remote, NodeAddr(4), NodeAddr(3));
  EXPECT_EQ(table(), "a:4:1");
}

// Records as a node of another cluster sends them, of either byte order.
TEST_F(NsdConfig, RemoteRecordsMergeAndBadLengthsAreRefused) {
  // The top byte of the node address is the cluster index, 1. In decimal it is 16777221, the
  // number table() prints. The node has to exist before the merge, since the record names its
  // server by IP address.
  remote.addNode(NodeAddr(0x01000005u), ipOf(5), nullptr);
  Errno err;
  NsdDiskConfig src("rd", NsdId::fromWords(0x11, 0x22), &remote, "10.0.0.5", "generic",
                    nullptr, &err);
  ASSERT_EQ(err, E_OK);
  char good[64];
  uint32_t len;
  ASSERT_EQ(src.packNsdInfoForRpc(good, sizeof good, &len), E_OK);
  NodeChar same;
  ASSERT_EQ(NsdDiskConfig::mergeRemoteNsdConfig(&remote, same, good, len), E_OK);
  EXPECT_EQ(table(), "rd:16777221@r");

  // The same record from a sender of the other byte order.
  char other[64];
  memcpy(other, good, len);
  // Only the four length words depend on byte order. The IP address is a string of bytes and the
  // id travels as hex text, so both stay as they are.
  for (int off : {0, 4, 8, 12}) wr32(other + off, __builtin_bswap32(rd32(good + off)));
  NodeChar swapped;
  swapped.swap = 1;
  ASSERT_EQ(NsdDiskConfig::mergeRemoteNsdConfig(&remote, swapped, other, len), E_OK);
  // The second merge finds the entry by name and updates it; there is no duplicate.
  EXPECT_EQ(table(), "rd:16777221@r");

  struct Bad {
    const char* what;
    int offset;
    uint32_t value;
    uint32_t room;
  };
  // The good record is 52 bytes with 27 characters of text at offset 20. A text length of 40 would
  // end at 61, past the record. A length of 20 stays inside, but byte 40 is then the g of
  // "generic" and not a terminator. A block of 24 bytes means three servers, one more than an
  // entry holds.
  const Bad bad[] = {
      {"record length past the buffer", 0, 200, len},
      {"record length shorter than its parts", 0, 16, len},
      {"text length past the record", 4, 40, len},
      {"server block not a multiple of 8", 8, 7, len},
      {"more servers than an entry holds", 8, 24, len},
      {"server entry length not 8", 12, 9, len},
      {"text without its terminator", 4, 20, len},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    char buf[64];
    // Each row starts from a fresh copy, so exactly one word is wrong.
    memcpy(buf, good, len);
    wr32(buf + b.offset, b.value);
    EXPECT_EQ(NsdDiskConfig::mergeRemoteNsdConfig(&remote, same, buf, b.room), E_INVAL);
  }
  EXPECT_EQ(table(), "rd:16777221@r");

  // A good record before a bad one is still merged.
  char two[128];
  NsdDiskConfig src2("re", NsdId::fromWords(0x33, 0x44), &remote, "", "generic", nullptr, &err);
  uint32_t len2;
  ASSERT_EQ(src2.packNsdInfoForRpc(two, sizeof two, &len2), E_OK);
  memcpy(two + len2, good, len);
  // Spoils the second record's length alone. E_INVAL therefore does not mean that the table is
  // unchanged: re was merged before the error was found.
  wr32(two + len2, 1000);
  EXPECT_EQ(NsdDiskConfig::mergeRemoteNsdConfig(&remote, same, two, len2 + len), E_INVAL);
  EXPECT_EQ(table(), "rd:16777221@r re@r");

  // Random bytes never read past what arrived.
  std::mt19937 rng(120);
  for (int i = 0; i < 5000; i++) {
    char buf[96];
    for (char& c : buf) c = char(rng() % 4 == 0 ? rng() % 64 : rng());
    // The result is ignored, since the bytes are random. The length runs from 0 to 95, so an empty
    // message is covered too.
    NsdDiskConfig::mergeRemoteNsdConfig(&remote, same, buf, uint32_t(rng() % sizeof buf));
  }
}

// A merge of another cluster's records changes an entry's NSD id while a
// client thread sends it and the dump walks the table: the id is read whole,
// one of the two the merges give.
TEST_F(NsdConfig, AMergeChangesAnIdThatClientsAndTheDumpReadMeanwhile) {
  remote.addNode(NodeAddr(0x01000005u), ipOf(5), nullptr);
  const NsdId ids[2] = {NsdId::fromWords(0x11, 0x22), NsdId::fromWords(0x33, 0x44)};
  char recs[2][64];
  uint32_t lens[2];
  for (int i = 0; i < 2; i++) {
    Errno err;
    NsdDiskConfig src("rd", ids[i], &remote, "10.0.0.5", "generic", nullptr, &err);
    ASSERT_EQ(err, E_OK);
    ASSERT_EQ(src.packNsdInfoForRpc(recs[i], sizeof recs[i], &lens[i]), E_OK);
  }
  NodeChar same;
  // The entry must exist before the threads start, so that the lookup below finds it.
  ASSERT_EQ(NsdDiskConfig::mergeRemoteNsdConfig(&remote, same, recs[0], lens[0]), E_OK);
  // The lookup comes with a hold, given back by release at the end, which keeps the entry valid
  // while merges run.
  NsdDiskConfig* entry = nsdLookup(&remote, "rd");
  ASSERT_NE(entry, nullptr);
  std::atomic<bool> done{false};
  std::thread merger([&] {
    // The two records alternate, so from the second round on each merge really changes the id.
    for (int k = 0; k < 2000; k++)
      EXPECT_EQ(NsdDiskConfig::mergeRemoteNsdConfig(&remote, same, recs[k % 2], lens[k % 2]), E_OK);
    done = true;
  });
  std::thread dumper([&] {
    while (!done) NsdDiskConfig::cfgAllDump();
  });
  int reads = 0;
  // The second condition guarantees at least one read, even if the merger finishes before this
  // loop starts.
  while (!done || reads == 0) {
    const NsdId got = getEntryNsdId(entry);
    // A torn read would pair the first word of one id with the second of the other, such as 0x11
    // with 0x44, and match neither.
    ASSERT_TRUE(got == ids[0] || got == ids[1]);
    reads++;
  }
  // Both threads must have ended before table() walks the list without a lock.
  merger.join();
  dumper.join();
  NsdDiskConfig::release(entry);
  EXPECT_EQ(table(), "rd:16777221@r");
}

}  // namespace
