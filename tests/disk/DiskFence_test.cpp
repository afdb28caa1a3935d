// Fencing in a cluster of type LC: which server each disk is sent to, which
// disks are never sent, what a disk's result becomes when servers fence
// only part of a list, and the file system's mark that a failed node may be
// left unfenced. The NSD facts and the fence exchange are the test's own.

#include <gtest/gtest.h>

#include <fstream>
#include <cstdlib>
#include <map>
#include <new>
#include <memory>
#include <string>
#include <vector>

#include "disk/DiskFence.h"
#include "disk/DiskFileSystem.h"
#include "platform/cxi/cxiDiskFence.h"
#include "tasking/config/ConfigKeys.h"
#include "tests/support/ScratchDir.h"

namespace {

constexpr int32_t Me = 1;

// While set, an array allocation of at least this many bytes fails, as on
// a node short of memory.
size_t failArraysFrom = 0;

}  // namespace

// Every array allocation of the test goes through these, so that the
// failing ones can be chosen; malloc and free pair them throughout.
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  if (failArraysFrom != 0 && n >= failArraysFrom) return nullptr;
  return malloc(n != 0 ? n : 1);
}
void* operator new[](std::size_t n) {
  void* p = operator new[](n, std::nothrow);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete[](void* p) noexcept { free(p); }
void operator delete[](void* p, std::size_t) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }

namespace {

class FakeFS : public DiskFileSystem {
 public:
  bool isPanicked() const override { return false; }
  bool wideDiskAddrs() const override { return false; }
  int homeCluster() const override { return 0; }
  const char* volumeName() const override { return "fs1"; }
  bool diskIsDown(int) const override { return false; }
  bool diskUIDOf(int, DiskUID*) const override { return false; }
  int descAreaBytes() const override { return 0; }
  int fullBlockBytes() const override { return 0; }
  HiResTime longIOWarningLength() const override { return HiResTime(); }
  Errno SGDiskFailed(int n, const int* indices, Errno* errors) override {
    for (int i = 0; i < n; i++) failed[indices[i]] = errors[i];
    return E_OK;
  }
  void SGPanic(Errno, const char*, int) override {}
  void setRemoteNodeFailed(bool f) override { remoteNodeFailed = f; }
  // "a", "b", ... are disks 0, 1, ...; "d<k>" is disk k.
  int diskIndexByName(const char* name) const override {
    return name[0] == 'd' ? atoi(name + 1) : name[0] - 'a';
  }
  bool isOwnDiskFile(const char* name) const override { return foreign != name; }

  bool remoteNodeFailed = false;
  std::map<int, Errno> failed;
  std::string foreign;  // the disk file that is none of the file system's
};

struct Server {
  std::map<uint64_t, Errno> results;  // what it says of each id; 0 when absent
  Errno status = E_OK;
};

// The disks of a case by name, and the servers by node number.
std::map<std::string, FenceDiskInfo> disks;
std::map<int32_t, Server> servers;
std::vector<int32_t> asked;
bool remoteFailed = false;

Errno describe(const char* name, FenceDiskInfo* out) {
  *out = disks.at(name);
  return E_OK;
}

Errno send(int32_t server, const uint64_t* ids, int n, const FenceList&, Errno* results) {
  asked.push_back(server);
  const Server& s = servers[server];
  if (s.status != E_OK) return s.status;
  // A server fences the disks it serves, unless told otherwise.
  auto serves = [server](uint64_t id) {
    for (const auto& d : disks)
      if (d.second.nsdId == id) return d.second.priServer == server || d.second.backupServer == server;
    return false;
  };
  for (int i = 0; i < n; i++) {
    auto it = s.results.find(ids[i]);
    results[i] = it != s.results.end() ? it->second : serves(ids[i]) ? Errno(E_OK) : Errno(E_NODEV);
  }
  return E_OK;
}

FenceDiskInfo nsd(uint64_t id, int32_t pri, int32_t backup, FT ft = FT_QLD, bool local = false) {
  FenceDiskInfo f;
  f.ftype = ft;
  f.nsdId = id;
  f.priServer = pri;
  f.backupServer = backup;
  f.localAttached = local;
  if (local) snprintf(f.rawName, sizeof f.rawName, "/dev/sd%llu", static_cast<unsigned long long>(id));
  return f;
}

class DiskFence : public ::testing::Test {
 protected:
  void SetUp() override {
    configReset();
    cfgValues.clusterType = CLUSTER_LC;
    fenceHooks = FenceHooks{};
    fenceHooks.describeDisk = describe;
    fenceHooks.sendFence = send;
    fenceHooks.myNodeNumber = [] { return Me; };
    fenceHooks.remoteNodeFailed = [] { return remoteFailed; };
    disks.clear();
    servers.clear();
    asked.clear();
    remoteFailed = false;
    list.reset(new Disklist);
    list->count = 0;
    list->markDown = 0;
    list->fence.NoNodes = 1;
    list->fence.nodes[0] = NodeAddr(7u);
    list->unfence.NoNodes = 0;
  }
  void TearDown() override { fenceHooks = FenceHooks{}; }

  void add(const char* name, DiskDriverType type = DT_NSD) {
    list->names[list->count] = name;
    list->passThrough[list->count++] = type;
  }
  std::vector<Errno> results() const {
    return std::vector<Errno>(list->results, list->results + list->count);
  }

  std::unique_ptr<Disklist> list;
  FakeFS fs;
};

TEST_F(DiskFence, EachDiskGoesToAServerThatIsNotThisNode) {
  struct Case {
    const char* what;
    std::map<std::string, FenceDiskInfo> disks;
    std::map<int32_t, Server> servers;
    Errno rc;
    std::vector<Errno> results;  // in name order: a, b, ...
    std::vector<int32_t> asked;
    bool remoteNodeFailedAfter;
  } cases[] = {
      {"primary is this node: the backup fences", {{"a", nsd(10, Me, 2)}}, {}, E_OK, {0}, {2}, false},
      {"both servers are this node", {{"a", nsd(10, Me, Me)}}, {}, E_OK, {E_NODEV}, {}, true},
      {"DLEASE disks are never sent", {{"a", nsd(10, 2, 3, FT_DLEASE)}}, {}, E_OK, {0}, {}, true},
      {"a server fences part: the rest go to their next server",
       {{"a", nsd(10, 2, 3)}, {"b", nsd(11, 2, 3)}},
       {{2, Server{{{11, Errno(E_IO)}}, E_OK}}},
       E_OK, {0, 0}, {2, 3}, false},
      {"a disk no server fenced keeps the server's error, never 0",
       {{"a", nsd(10, 2, 3)}, {"b", nsd(11, 2, 3)}},
       {{2, Server{{{11, Errno(E_IO)}}, E_OK}}, {3, Server{{{11, Errno(E_IO)}}, E_OK}}},
       E_OK, {0, E_IO}, {2, 3}, true},
      {"a dead primary: the backup fences every disk, and the call succeeds",
       {{"a", nsd(10, 2, 3)}, {"b", nsd(11, 2, 3)}},
       {{2, Server{{}, Errno(E_CONN_REFUSED)}}},
       E_OK, {0, 0}, {2, 3}, false},
      {"a failed send with a disk left unfenced: its status is the result",
       {{"a", nsd(10, 2, 3)}, {"b", nsd(11, 2, 3)}},
       {{2, Server{{}, Errno(E_CONN_REFUSED)}}, {3, Server{{{11, Errno(E_IO)}}, E_OK}}},
       E_CONN_REFUSED, {0, E_IO}, {2, 3}, true},
      {"a disk missing from the NSD configuration",
       {{"a", [] { FenceDiskInfo f; f.openErr = E_INVAL; return f; }()}, {"b", nsd(11, 2, 3)}},
       {}, E_OK, {E_INVAL, 0}, {2}, false},
      {"a local QLD disk on a device that is not a disk file: the hook cannot, a server does",
       {{"a", nsd(10, 2, 3, FT_QLD, true)}}, {}, E_OK, {0}, {2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    disks = c.disks;
    servers = c.servers;
    for (const auto& d : disks) add(d.first.c_str());
    EXPECT_EQ(FenceDisk(list.get(), &fs, -1), c.rc);
    EXPECT_EQ(results(), c.results);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(fs.remoteNodeFailed, c.remoteNodeFailedAfter);
  }
}

// A disk file is fenced in its own table: no server is asked, the fence
// list's nodes are marked, the unfence list's admitted unless also fenced.
TEST_F(DiskFence, DiskFilesAreFencedInTheirOwnTable) {
  ScratchDir dir("orvofence");
  const std::string d1 = dir / "fs1.d1";
  fenceHooks.nodeNumberOf = [](NodeAddr a) { return int32_t(uint32_t(a) & 0xFFFFFF); };
  ASSERT_EQ(cxiDiskFenceSet(d1.c_str(), 5, true), E_OK);
  add(d1.c_str(), DT_FILE);
  list->unfence.NoNodes = 2;
  list->unfence.nodes[0] = NodeAddr(5u);
  list->unfence.nodes[1] = NodeAddr(7u);
  EXPECT_EQ(FenceDisk(list.get(), &fs, -1), E_OK);
  EXPECT_EQ(results(), std::vector<Errno>{0});
  EXPECT_TRUE(asked.empty());
  EXPECT_FALSE(fs.remoteNodeFailed);
  EXPECT_TRUE(cxiDiskFenced(d1.c_str(), 7));
  EXPECT_FALSE(cxiDiskFenced(d1.c_str(), 5));

  // A table that cannot be made is the disk's result.
  const std::string missing = dir / "nofolder/fs1.d2";
  list->count = 0;
  add(missing.c_str(), DT_FILE);
  EXPECT_EQ(FenceDisk(list.get(), &fs, -1), E_OK);
  EXPECT_EQ(results(), std::vector<Errno>{ENOENT});

  // A name that is none of the file system's disks is refused, its table
  // left as it was; the others in the pass are fenced.
  const std::string d3 = dir / "fs1.d3";
  ASSERT_EQ(cxiDiskFenceSet(d3.c_str(), 5, true), E_OK);
  fs.foreign = d3;
  list->count = 0;
  add(d3.c_str(), DT_FILE);
  add(d1.c_str(), DT_FILE);
  cxiDiskFenceSet(d1.c_str(), 7, false);
  EXPECT_EQ(FenceDisk(list.get(), &fs, -1), E_OK);
  EXPECT_EQ(results(), (std::vector<Errno>{E_PERM, 0}));
  EXPECT_TRUE(cxiDiskFenced(d3.c_str(), 5));
  EXPECT_FALSE(cxiDiskFenced(d3.c_str(), 7));
  EXPECT_TRUE(cxiDiskFenced(d1.c_str(), 7));
}

// A QLD disk this node serves from a disk file: the QLD hook fences it in
// the file's table, and no server is asked.
TEST_F(DiskFence, ALocalQldDiskFileIsFencedByTheHook) {
  ScratchDir dir("orvofence");
  const std::string dev = dir / "nsd1";
  { std::ofstream(dev) << "disk"; }
  fenceHooks.nodeNumberOf = [](NodeAddr a) { return int32_t(uint32_t(a) & 0xFFFFFF); };
  FenceDiskInfo f = nsd(10, 2, 3, FT_QLD, true);
  snprintf(f.rawName, sizeof f.rawName, "%s", dev.c_str());
  disks = {{"a", f}};
  add("a");
  list->fence.NoNodes = 1;
  list->fence.nodes[0] = NodeAddr(4u);
  EXPECT_EQ(FenceDisk(list.get(), &fs, -1), E_OK);
  EXPECT_EQ(results(), std::vector<Errno>{0});
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(cxiDiskFenced(dev.c_str(), 4));
}

TEST_F(DiskFence, EmptyNodeListsSendNothingAndMarkOnlyARemoteFailure) {
  disks = {{"a", nsd(10, 2, 3)}};
  add("a");
  list->fence.NoNodes = 0;
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote);
    remoteFailed = remote;
    fs.remoteNodeFailed = false;
    EXPECT_EQ(FenceDisk(list.get(), &fs, -1), E_OK);
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(fs.remoteNodeFailed, remote);
  }
}

TEST_F(DiskFence, TheMarkDownFlagReportsTheDisksLeftUnfenced) {
  disks = {{"a", nsd(10, 2, 3)}, {"b", nsd(11, Me, Me)}};
  add("a");
  add("b");
  list->markDown = 1;
  EXPECT_EQ(FenceDisk(list.get(), &fs, -1), E_OK);
  EXPECT_EQ(fs.failed, (std::map<int, Errno>{{1, E_NODEV}}));
}

// Every disk left unfenced is reported, however many there are, and also
// when no list of them could be allocated.
TEST_F(DiskFence, TheMarkDownFlagReportsEveryDiskLeftUnfencedWithoutMemoryToSpare) {
  for (int n : {150, 2}) {
    SCOPED_TRACE(n);
    SetUp();
    fs.failed.clear();
    std::vector<std::string> names;
    for (int i = 0; i < n; i++) {
      std::string name = "d";
      name += std::to_string(i);
      names.push_back(name);
    }
    for (int i = 0; i < n; i++) disks[names[size_t(i)]] = nsd(uint64_t(100 + i), Me, Me);
    for (const std::string& name : names) add(name.c_str());
    list->markDown = 1;
    // Two disks' work fits below this; a list for every disk does not.
    if (n == 2) failArraysFrom = 4096;
    const Errno rc = FenceDisk(list.get(), &fs, -1);
    failArraysFrom = 0;
    EXPECT_EQ(rc, E_OK);
    ASSERT_EQ(fs.failed.size(), size_t(n));
    for (int i = 0; i < n; i++) EXPECT_EQ(fs.failed[i], E_NODEV) << i;
  }
}

TEST_F(DiskFence, OutsideAnLCClusterNothingIsFenced) {
  cfgValues.clusterType = CLUSTER_SINGLE;
  disks = {{"a", nsd(10, Me, Me)}};
  add("a");
  EXPECT_EQ(FenceDisk(list.get(), &fs, -1), E_OK);
  EXPECT_EQ(results(), std::vector<Errno>{0});
  EXPECT_TRUE(asked.empty());
}

}  // namespace
