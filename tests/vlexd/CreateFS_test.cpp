// fs1 made by zvcrfs on a running daemon from three new disk files: the
// transcript in its order; the disks read back without a daemon, the block
// allocation map holding in use exactly the reserved sectors and the blocks
// of the reserved files; then a new daemon opens the file system from them.
// Failures after the disk descriptors or the format's open, and disk work
// long enough to report its progress.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cfgmgr/cmds/CmdRun.h"
#include "classes/basic/ByteOrder.h"
#include "pagemgr/MappedRange.h"
#include "tasking/config/ConfigKeys.h"
#include "tests/fs/LaidOutMap.h"
#include "tests/support/Eventually.h"
#include "tests/support/ZvcrfsArgs.h"
#include "tests/vlexd/VlexdNode.h"

namespace {

constexpr int ReadyMs = 60000;
constexpr std::chrono::milliseconds WaitLimit{120000};

class CreateFS : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pool_.ok());
    registerStoragePool(&pool_.pool);
    configReset();
    ASSERT_TRUE(node.startKernel());
    std::string why;
    const VlexdNode::Fs1 made = node.prepareFs1(16 << 20, &disks, &why);
    if (made == VlexdNode::Fs1::NoDeviceFiles) GTEST_SKIP() << why;
    ASSERT_EQ(made, VlexdNode::Fs1::Made) << why;
    if (startsDaemon()) {
      ASSERT_NO_FATAL_FAILURE(start({}));
    }
  }
  virtual bool startsDaemon() const { return true; }
  void start(const std::map<std::string, std::string>& env) {
    node.startDaemon({}, env);
    ASSERT_TRUE(node.waitForLog("vlexd ready\n", ReadyMs)) << node.log();
  }
  void TearDown() override { unregisterStoragePool(SharedPoolId); }

  ProgramRun adm(const std::string& line) { return node.vlexadm(line); }
  ProgramRun zvcrfs(const std::vector<std::string>& args) {
    ProgramOptions o;
    o.ipcOf = node.daemon();
    return runProgram(thinProgram("zvcrfs"), args, node.root(), o);
  }
  // What the test cluster's fs1 is made with; oneGroup: all disks in
  // failure group 1.
  std::vector<std::string> fs1Args(bool oneGroup = false) const { return zvcrfsArgs("fs1", disks, oneGroup); }

  MappedPool pool_{SharedPoolId, 64 * ContigStoragePoolAllocator::SliceSize, ContigStoragePoolAllocator::SliceSize};
  VlexdNode node;
  std::vector<std::string> disks;
};

// The lines of text, each found after the one before.
void expectInOrder(const std::string& text, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& l : lines) {
    const size_t p = text.find(l, at);
    EXPECT_NE(p, std::string::npos) << "missing in order: " << l << "\n" << text;
    if (p == std::string::npos) return;
    at = p + l.size();
  }
}

TEST_F(CreateFS, Fs1IsMadeInTheTranscriptsOrderAndReadsBackWhole) {
  const ProgramRun r = zvcrfs(fs1Args());
  ASSERT_EQ(r.status, 0) << r.out << r.err << node.log();
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines = {"\nThe following disks of :fs1 will be formatted on node "};
  for (const std::string& d : disks) lines.push_back("    " + d + ": size 16384 KB\n");
  for (const char* l : {"Formatting file system ...\n", "Creating Inode File\n", "Creating Allocation Maps\n",
                        "Clearing Inode Allocation Map\n", "Clearing Block Allocation Map\n",
                        "Flushing Allocation Maps\n", "Disks up to size ", " can be added to this file system.\n",
                        "Completed creation of file system fs1.\n"})
    lines.push_back(l);
  expectInOrder(r.out, lines);
  node.killDaemon();

  // The disks as a reader without a daemon finds them.
  laidout::LaidOut l;
  l.paths = disks;
  ASSERT_EQ(l.readDesc(), E_OK);
  const StripeGroupDesc& d = *l.d;
  EXPECT_STREQ(d.nameP, "fs1");
  EXPECT_EQ(d.nDiskDataItems, 3);
  EXPECT_EQ(d.diskAddrSize, 6);
  EXPECT_EQ(d.defaultMetadataReplicas, 2);
  EXPECT_EQ(d.defaultDataReplicas, 2);
  // m = 2 on three metadata failure groups: three logs, inodes 6 to 8.
  ASSERT_EQ(d.nLogDataItems, 3);
  for (int k = 0; k < d.nLogDataItems; k++) EXPECT_EQ(d.logDataP[k].logInodeNum, 6 + k);
  EXPECT_EQ(d.xAttrFileInode, 5);
  // Nothing is known of the new files' placement until a check runs.
  for (int f = 0; f < NFileStateFlags; f++) EXPECT_EQ(d.fileStateFlags[f], 1) << f;
  // The descriptor quorum was assigned over the three disks.
  EXPECT_GT(d.readQuorum[0], 0);
  EXPECT_GT(d.writeQuorum[0], 0);
  EXPECT_EQ(d.inode0Addr.nReplicas, 2);
  const int sps = d.subblockSize / d.sectorSize;
  for (int i = 0; i < d.nDiskDataItems; i++) {
    const SGDiskData* x = d.diskDataPP[i];
    const int64_t size = x->nSectors / sps;
    const int64_t covered = int64_t(x->allocBitsPerRegion) * d.nAllocRegions;
    // Below the first subblock past the inode-0 sector nothing is free.
    const int64_t first = (int64_t(x->inode0Sector) + d.sectorsPerInode + sps - 1) / sps;
    std::vector<bool> u(size_t(covered > size ? covered : size), false);
    for (int64_t s = 0; s < int64_t(u.size()); s++) u[size_t(s)] = s < first || s >= size;
    l.used.push_back(u);
  }
  const std::vector<char> block0 = l.inodeBlock0();
  // Inode 0's own record in its first block is reserved.
  EXPECT_EQ(reinterpret_cast<const InodeHeaderRec*>(block0.data())->status(), InodeReserved);
  const std::vector<RepDiskAddr> inodeBlocks = l.blocksOf(block0.data(), INODENUM_INODE_FILE, d.subblocksPerInodeBlock);
  EXPECT_EQ(int64_t(inodeBlocks.size()) * d.inodesPerBlock, int64_t(d.nInodes));
  const int iSpb = d.subblocksPerIAllocMapBlock > 0 ? d.subblocksPerIAllocMapBlock : d.subblocksPerFullBlock;
  EXPECT_FALSE(l.blocksOf(block0.data(), INODENUM_IALLOC_FILE, iSpb).empty());
  EXPECT_EQ(l.blocksOf(block0.data(), INODENUM_ROOT_DIR, d.subblocksPerDirBlock).size(), 1u);
  EXPECT_EQ(l.blocksOf(block0.data(), INODENUM_ACLDATA_FILE, d.subblocksPerFullBlock).size(), 1u);
  for (int k = 0; k < d.nLogDataItems; k++)
    EXPECT_FALSE(l.blocksOf(block0.data(), d.logDataP[k].logInodeNum, d.subblocksPerFullBlock).empty());
  EXPECT_TRUE(l.blocksOf(block0.data(), 5, d.subblocksPerFullBlock).empty());
  int64_t mismatched = 0, visited = 0, inUse = 0;
  l.readMap([&](int64_t rec, int disk, int64_t g, bool free) {
    visited++;
    inUse += free ? 0 : 1;
    ASSERT_LT(g, int64_t(l.used[size_t(disk)].size()));
    if (free == l.used[size_t(disk)][size_t(g)] && mismatched++ < 10)
      ADD_FAILURE() << "record " << rec << " disk " << disk << " subblock " << g << " free " << free;
  });
  EXPECT_EQ(mismatched, 0);
  // Every subblock of the three disks is in the map; the files' are used.
  EXPECT_GE(visited, 3 * (16 << 20) / d.subblockSize);
  EXPECT_GT(inUse, 0);

  // A new daemon opens the file system from its disks.
  node.startDaemon();
  ASSERT_TRUE(node.waitForLog("vlexd ready\n", ReadyMs)) << node.log();
  const ProgramRun o = adm("test openfs fs1");
  EXPECT_NE(o.out.find("openfs fs1: err 0"), std::string::npos) << o.out << node.log();
  EXPECT_NE(o.out.find("inode file: " + std::to_string(inodeBlocks.size()) + " blocks of 512 records, 2 replicas"),
            std::string::npos)
      << o.out;
  EXPECT_NE(adm("test inode fs1 3").out.find("inode 3: err 0"), std::string::npos) << node.log();
  EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
}

// A creation's disk writes, as "test diskrecord save" wrote them: device id,
// byte offset, length (big-endian), bytes.
struct DiskWrite {
  uint64_t dev;
  int64_t off;
  std::string bytes;
};
std::vector<DiskWrite> readWrites(const std::string& path) {
  std::vector<DiskWrite> w;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return w;
  unsigned char head[20];
  while (fread(head, sizeof head, 1, f) == 1) {
    DiskWrite x{getBE64(head), int64_t(getBE64(head + 8)), std::string(getBE32(head + 16), '\0')};
    if (fread(x.bytes.data(), 1, x.bytes.size(), f) != x.bytes.size()) break;
    w.push_back(std::move(x));
  }
  fclose(f);
  return w;
}

std::string fileBytes(const std::string& path, int64_t from) {
  std::string b;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return b;
  fseek(f, long(from), SEEK_SET);
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) b.append(buf, n);
  fclose(f);
  return b;
}

// The creation cut after each of its writes, the disks rebuilt from new
// ones: no cut before the file-system descriptor's first write leaves a
// disk a descriptor reads from; the descriptor writes come last, so a cut
// among them leaves everything else as the whole creation does. Disks cut
// just before the descriptor keep their disk descriptors: a new creation
// refuses them with its default check and takes them with "-v no".
TEST_F(CreateFS, ACutBeforeTheDescriptorLeavesNoFileSystemAndOneAfterTheRestWhole) {
  ASSERT_NE(adm("test diskrecord start").out.find("diskrecord start: ok"), std::string::npos);
  const ProgramRun r = zvcrfs(fs1Args());
  ASSERT_EQ(r.status, 0) << r.out << r.err << node.log();
  const std::string saved = node.root() + "/writes";
  const ProgramRun save = adm("test diskrecord save " + saved);
  ASSERT_NE(save.out.find("diskrecord save: ok"), std::string::npos) << save.out;
  node.killDaemon();
  const std::vector<DiskWrite> writes = readWrites(saved);
  ASSERT_GT(writes.size(), 10u);

  laidout::LaidOut whole;
  whole.paths = disks;
  ASSERT_EQ(whole.readDesc(), E_OK);
  // The labels and descriptor areas lie below every disk's inode-0 sector.
  int64_t descEnd = INT64_MAX;
  for (int i = 0; i < whole.d->nDiskDataItems; i++)
    descEnd = std::min(descEnd, int64_t(whole.d->diskDataPP[i]->inode0Sector) * whole.d->sectorSize);
  std::map<uint64_t, size_t> slot;
  std::vector<std::string> cut;
  for (size_t k = 0; k < disks.size(); k++) {
    struct stat st {};
    ASSERT_EQ(stat(disks[k].c_str(), &st), 0);
    slot[st.st_ino] = k;
    cut.push_back(node.root() + "/cut.d" + std::to_string(k + 1));
    ASSERT_EQ(truncate(cut.back().c_str(), 0) == 0 || errno == ENOENT, true);
    const int fd = open(cut.back().c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 16 << 20), 0);
    close(fd);
  }
  auto readsDesc = [&] {
    for (const std::string& c : cut) {
      laidout::LaidOut l;
      l.paths = {c};
      if (l.readDesc() == E_OK) return true;
    }
    return false;
  };
  int firstDesc = -1;  // the cut after which a descriptor first reads
  int beforeDesc = -1;
  for (size_t i = 0; i < writes.size() && firstDesc < 0; i++) {
    const DiskWrite& w = writes[i];
    ASSERT_EQ(slot.count(w.dev), 1u) << "write " << i << " to an unknown disk";
    const int fd = open(cut[slot[w.dev]].c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, w.bytes.data(), w.bytes.size(), w.off), ssize_t(w.bytes.size()));
    close(fd);
    if (w.off < descEnd && readsDesc()) {
      firstDesc = int(i) + 1;
      beforeDesc = int(i);
    }
  }
  ASSERT_GT(firstDesc, 0) << "no cut reads a descriptor";
  // Only the labels and descriptor areas change from that write on.
  for (size_t i = size_t(beforeDesc); i < writes.size(); i++)
    EXPECT_LE(writes[i].off + int64_t(writes[i].bytes.size()), descEnd) << "write " << i;
  // Past them the disks hold what the whole creation left.
  for (size_t k = 0; k < disks.size(); k++)
    EXPECT_TRUE(fileBytes(cut[k], descEnd) == fileBytes(disks[k], descEnd)) << cut[k];

  // The disks as the cut before the descriptor's first write left them.
  for (size_t k = 0; k < disks.size(); k++) {
    ASSERT_EQ(truncate(disks[k].c_str(), 0), 0);
    ASSERT_EQ(truncate(disks[k].c_str(), 16 << 20), 0);
  }
  for (int i = 0; i < beforeDesc; i++) {
    const int fd = open(disks[slot[writes[size_t(i)].dev]].c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, writes[size_t(i)].bytes.data(), writes[size_t(i)].bytes.size(), writes[size_t(i)].off),
              ssize_t(writes[size_t(i)].bytes.size()));
    close(fd);
  }
  ASSERT_NO_FATAL_FAILURE(start({}));
  EXPECT_EQ(adm("test openfs fs1").out.find("openfs fs1: err 0"), std::string::npos);
  const ProgramRun refused = zvcrfs(fs1Args());
  EXPECT_EQ(refused.status, 22) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("may still belong to an active file system."), std::string::npos) << refused.err << refused.out << node.log();
  std::vector<std::string> unchecked = fs1Args();
  unchecked.insert(unchecked.end(), {"-v", "no"});
  const ProgramRun taken = zvcrfs(unchecked);
  EXPECT_EQ(taken.status, 0) << taken.out << taken.err << node.log();
  EXPECT_NE(adm("test openfs fs1").out.find("openfs fs1: err 0"), std::string::npos) << node.log();
  EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
}

// One sector of a disk file.
std::string sectorOf(const std::string& path, int sector) {
  std::string s(512, '\0');
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "";
  const ssize_t n = pread(fd, s.data(), s.size(), off_t(sector) * 512);
  close(fd);
  return n == 512 ? s : "";
}

class CreateFSFault : public CreateFS {
 protected:
  bool startsDaemon() const override { return false; }
};

// A creation that fails after the disk descriptors are written, in the
// layout (two replicas on one failure group), in the reserved files, in the
// format's open (a read error on every disk) or in the descriptor's write
// after the open (a write error on one disk): every disk's descriptor
// sectors are invalidated, so no file system opens from them, and a new
// creation with the default check of its disks takes them.
TEST_F(CreateFSFault, AFailedCreationLeavesDisksANewCreationTakes) {
  const struct Row {
    const char* name;
    const char* fault;  // sectors of the second disk that fail to be written
    bool oneGroup;
    int status;
    const char* message;
  } rows[] = {
      {"one failure group", "", true, 22, "Change one or more of the following as suggested and try again:\n"
                                          "    increase the number of failure groups\n"
                                          "    decrease the value for -r\n"},
      {"reserved files", "ioerror write 8192 24576", false, 5, "Unable to complete lowlevel format for :fs1\n"},
      {"descriptor", "ioerror write 9 4000", false, 5, "Error writing file system descriptor for :fs1.\n"},
      {"open", "ioerror read 17921 2 dev=0", false, 5, "Failed to open :fs1.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // New disks for each row.
    for (const std::string& d : disks) {
      ASSERT_EQ(truncate(d.c_str(), 0), 0);
      ASSERT_EQ(truncate(d.c_str(), 16 << 20), 0);
    }
    struct stat st {};
    ASSERT_EQ(stat(disks[1].c_str(), &st), 0);
    std::map<std::string, std::string> env;
    if (row.fault[0] != '\0') env["ORVO_TEST_DISK_FAULT"] = std::string(row.fault) + " dev=" + std::to_string(st.st_ino);
    ASSERT_NO_FATAL_FAILURE(start(env));
    const ProgramRun r = zvcrfs(fs1Args(row.oneGroup));
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    EXPECT_EQ(r.out.find("Completed creation"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Formatting file system ...\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    for (const std::string& d : disks)
      for (int sector : {1, 8})
        EXPECT_EQ(sectorOf(d, sector).rfind("Disk invalidated by ORVO ", 0), 0u) << d << " sector " << sector;
    EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
    node.killDaemon();

    ASSERT_NO_FATAL_FAILURE(start({}));
    EXPECT_EQ(adm("test openfs fs1").out.find("openfs fs1: err 0"), std::string::npos);
    const ProgramRun again = zvcrfs(fs1Args());
    EXPECT_EQ(again.status, 0) << again.out << again.err << node.log();
    EXPECT_NE(adm("test openfs fs1").out.find("openfs fs1: err 0"), std::string::npos) << node.log();
    EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
    node.killDaemon();
  }
}

// The pid of this process's child that runs program, or -1.
pid_t childRunning(const std::string& program) {
  DIR* d = opendir("/proc");
  if (d == nullptr) return -1;
  pid_t found = -1;
  while (dirent* e = readdir(d)) {
    const pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) continue;
    char comm[64] = "";
    char state = 0;
    int ppid = 0;
    const int got = fscanf(f, "%*d (%63[^)]) %c %d", comm, &state, &ppid);
    fclose(f);
    if (got == 3 && ppid == getpid() && program == comm) found = pid;
  }
  closedir(d);
  return found;
}

// The command's program gone while the format opens the new file system
// (a read only that open makes held until the program is killed): the
// creation ends at the check after the open, its disks invalidated, and
// neither the stripe group nor a map of the disks is kept; a new creation
// takes the disks.
TEST_F(CreateFSFault, AProgramGoneWhileTheFormatOpensLeavesNothingOpen) {
  ASSERT_NO_FATAL_FAILURE(start({{"ORVO_TEST_DISK_FAULT", "hold read 17921 2 dev=0"}}));
  ProgramRun r;
  std::thread cmd([&] { r = zvcrfs(fs1Args()); });
  const bool held = eventually(
      [&] { return adm("test diskfault held").out.find("diskfault held 0") == std::string::npos; }, WaitLimit);
  EXPECT_TRUE(held) << node.log();
  const pid_t program = childRunning("zvcrfs");
  EXPECT_GT(program, 0);
  if (program > 0) kill(program, SIGKILL);
  cmd.join();
  EXPECT_NE(adm("test diskfault clear").out.find("diskfault clear: ok"), std::string::npos);
  ASSERT_TRUE(held);
  EXPECT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
  EXPECT_NE(r.out.find("Formatting file system ...\n"), std::string::npos) << r.out;
  EXPECT_TRUE(eventually([&] {
    for (const std::string& d : disks)
      for (int sector : {1, 8})
        if (sectorOf(d, sector).rfind("Disk invalidated by ORVO ", 0) != 0) return false;
    return true;
  }, WaitLimit)) << node.log();
  // The stripe group of no file system goes once the command has ended.
  EXPECT_TRUE(eventually([&] { return adm("dump stripe").out.find("State of StripeGroup") == std::string::npos; },
                         WaitLimit))
      << adm("dump stripe").out;
  ProgramOptions o;
  o.ipcOf = node.daemon();
  const ProgramRun maps =
      runProgram(std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm", {"dump", "ialloc all"}, node.root(), o);
  EXPECT_EQ(maps.status, 0) << maps.err;
  EXPECT_EQ(maps.out.find("Inode allocation dump for stripe group"), std::string::npos) << maps.out;

  const ProgramRun again = zvcrfs(fs1Args());
  EXPECT_EQ(again.status, 0) << again.out << again.err << node.log();
  EXPECT_NE(adm("test openfs fs1").out.find("openfs fs1: err 0"), std::string::npos) << node.log();
  EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
}

// Disk work that runs long (each disk descriptor write takes 5 seconds)
// reports its progress: the program shows the lines as text among the
// transcript, and the creation completes.
TEST_F(CreateFSFault, ProgressOfLongDiskWorkReachesTheProgram) {
  ASSERT_NO_FATAL_FAILURE(start({{"ORVO_TEST_DISK_FAULT", "latency write 1 1 5000"}}));
  const ProgramRun r = zvcrfs(fs1Args());
  EXPECT_EQ(r.status, 0) << r.out << r.err << node.log();
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n +\\d+ % complete on [^\n]+\nFormatting file system")))
      << r.out;
  EXPECT_NE(r.out.find("Completed creation of file system fs1.\n"), std::string::npos) << r.out;
  EXPECT_NE(adm("test openfs fs1").out.find("openfs fs1: err 0"), std::string::npos) << node.log();
}

}  // namespace
