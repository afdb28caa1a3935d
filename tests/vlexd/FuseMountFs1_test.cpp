// fs1 mounted through FUSE on a node: the mount call of the node's device
// (as the mount program makes it) reaches the daemon, which sets the mount
// up in the module; programs then see a file system at the mount point,
// whose statistics come from the daemon's file system and whose root is
// fs1's root directory, until the unmount call ends it.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lockmgr/SharedHashMB.h"
#include "tasking/ipc/KernelRequestParms.h"
#include "tests/support/Eventually.h"
#include "tests/support/PrivateMounts.h"
#include "tests/vlexd/Fs1Mount.h"
#include "tests/vlexd/Fs1Node.h"

namespace {

// The test's mounts stay in a mount namespace of its own, which vlexkernel,
// started from it, shares.
[[maybe_unused]] ::testing::Environment* const privateMounts =
    ::testing::AddGlobalTestEnvironment(new PrivateMounts);

// fs1 as the layout tool and zvcrfs make it: 256 KiB blocks of 32
// subblocks, two copies of data and metadata, on three disks of 16 MiB.
constexpr unsigned long Fs1BlockSize = 256 * 1024;
constexpr unsigned long Fs1DiskBlocks = 3 * (16 << 20) / Fs1BlockSize;
constexpr long Fs1SubblockSize = Fs1BlockSize / 32;
// The inode number the kernel shows for fs1's root directory (inode 3 of
// the active file system).
constexpr ino_t Fs1RootIno = 3;

enum class MadeBy { LayoutTool, Zvcrfs };
const char* nameOf(MadeBy m) { return m == MadeBy::Zvcrfs ? "Zvcrfs" : "LayoutTool"; }
void PrintTo(MadeBy m, std::ostream* os) { *os << nameOf(m); }

// Each test on fs1 as either maker leaves it.
class FuseMountFs1 : public Fs1Node, public testing::WithParamInterface<MadeBy> {
 protected:
  bool createsFs1() const override { return GetParam() == MadeBy::Zvcrfs; }
  void SetUp() override {
    Fs1Node::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    mnt = node.root() + "/mnt";
    mkdir(mnt.c_str(), 0755);
  }

  // The node of a single-node cluster whose configuration adds lines.
  void setUpConfigured(const std::string& lines) {
    VlexdNode::writeFile(node.etc("vlex.cfg"), "clusterType single\n" + lines, 0644);
    FuseMountFs1::SetUp();
  }

  // body's result as the exit code of a program of the node, which needs
  // no daemon: a child under the node's paths.
  int nodeProgram(const std::function<int()>& body) { return nodeProgramResult(node.root(), body); }

  // The mount call for fs1 at mnt from a process of the node: 0, or the
  // call's errno (120: the device did not open).
  int mountFs1() {
    const std::string point = mnt;
    return nodeProgram([point] { return fs1MountCall(point); });
  }
  // The unmount call: 0, or its errno.
  int unmountFs1(bool force) {
    const std::string point = mnt;
    return nodeProgram([point, force] { return fs1UnmountCall(point, force); });
  }
  // fs1 mounted, the file name made below mnt and open for writing in *fd,
  // and the module's program started on it (its inode the argument); -1
  // after a failed step.
  pid_t moduleProgramOnNewFile(const std::string& program, const std::string& name, int openFlags, int* fd) {
    *fd = -1;
    EXPECT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
    *fd = open((mnt + "/" + name).c_str(), O_CREAT | O_EXCL | openFlags, 0644);
    EXPECT_GE(*fd, 0) << strerror(errno) << node.log();
    struct stat st {};
    if (*fd < 0 || fstat(*fd, &st) != 0) return -1;
    StripeGroup* sg = nullptr;
    uint32_t words[2] = {0, 0};
    if (!openFs1(&sg, words)) {
      ADD_FAILURE() << adm("dump stripe").out;
      return -1;
    }
    return startModuleProgram(program, sg, words, std::to_string(st.st_ino));
  }
  // The daemon killed once what it logged is on disk (a synchronous mkdir
  // forces the log), started again, and path seen through the mount again
  // into *st.
  void killOnceLoggedAndSee(const std::string& path, struct stat* st) {
    const std::string forced = adm("test qvsopen fs1 3 mkdir forced 0,sync").out;
    ASSERT_NE(forced.find("mkdir forced: err 0 "), std::string::npos) << forced << node.log();
    node.killDaemon();
    node.startDaemon();
    ASSERT_TRUE(node.waitForLog("Remounted /dev/fs1\n", ReadyMs)) << node.log();
    ASSERT_TRUE(eventually([&] { return lstat(path.c_str(), st) == 0; }, std::chrono::milliseconds(ReadyMs)))
        << strerror(errno) << node.kernel.log();
  }

  // ino's value in the daemon's inode allocation map ("InodeFree", ...);
  // the console's whole answer when it gives none.
  std::string mapState(ino_t ino) {
    const std::string i = std::to_string(ino);
    const std::string out = adm("test qvsopen fs1 3 inode " + i).out;
    const std::string head = "inode " + i + ": err 0 ";
    const size_t at = out.find(head);
    return at == std::string::npos ? out : out.substr(at + head.size(), out.find('\n', at) - at - head.size());
  }

  // The free blocks hold the allocation manager's whole data total. The
  // manager of a file system whose summary file holds no figures yet
  // builds its totals region by region while it recovers, and a node
  // shows the totals of its latest exchange with it: a figure read before
  // that exchange counts only some regions, and later ones add the rest.
  // Right after the mount the node has allocated nothing since its
  // exchange, so the two figures are equal.
  bool freeBlocksHoldManagerTotal(const struct statvfs& s) {
    const std::string dump = adm("dump allocmgr all").out;
    std::smatch m;
    if (!std::regex_search(dump, m, std::regex("total freeDataSpace (\\d+) ")) ||
        dump.find("\nRecovery: first -1 last -1 count 0 ") == std::string::npos)
      return false;
    return s.f_bfree == std::stoull(m[1].str()) * Fs1SubblockSize / Fs1BlockSize;
  }

  // fs1 unmounted, the daemon started afresh and fs1 mounted again: what
  // is read next comes from the disks.
  void remountOnANewDaemon() {
    ASSERT_EQ(unmountFs1(false), 0) << node.log();
    node.killDaemon();
    node.startDaemon();
    ASSERT_TRUE(eventually([&] { return mountFs1() == 0; }, std::chrono::milliseconds(ReadyMs)))
        << node.log() << node.kernel.log();
  }

  // fs1 mounted and its statistics read into *s once they show free
  // blocks, every region's, and free inodes.
  void mountWithFreeFigures(struct statvfs* s) {
    ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
    ASSERT_TRUE(eventually([&] {
      return statvfs(mnt.c_str(), s) == 0 && s->f_bfree > 0 && s->f_ffree > 0 && freeBlocksHoldManagerTotal(*s);
    }, std::chrono::milliseconds(ReadyMs)))
        << "free blocks " << s->f_bfree << " inodes " << s->f_ffree << "\n"
        << adm("dump allocmgr").out << node.log();
  }

  std::string mnt;
};

TEST_P(FuseMountFs1, TheMountGivesADirectoryWithFs1sStatisticsAndTheUnmountEndsIt) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  EXPECT_EQ(osMountAt(mnt), "fuse.orvo /dev/fs1");
  struct statvfs s {};
  ASSERT_EQ(statvfs(mnt.c_str(), &s), 0) << strerror(errno);
  EXPECT_EQ(s.f_bsize, Fs1BlockSize);
  EXPECT_EQ(s.f_frsize, Fs1BlockSize);
  EXPECT_GT(s.f_blocks, 0u);
  EXPECT_LE(s.f_blocks, Fs1DiskBlocks);
  EXPECT_GT(s.f_files, 0u);
  EXPECT_EQ(s.f_namemax, 255u);
  // A second mount on the point is refused, and the first stays.
  EXPECT_EQ(mountFs1(), EBUSY) << node.log();
  ASSERT_EQ(statvfs(mnt.c_str(), &s), 0) << strerror(errno);

  ASSERT_EQ(unmountFs1(false), 0) << node.log();
  EXPECT_EQ(osMountAt(mnt), "");
  EXPECT_TRUE(node.waitForLog("Command: err 0: unmount", ProcessStartMs)) << node.log();
  // Nothing of the mount is left behind: fs1 mounts again.
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  EXPECT_EQ(osMountAt(mnt), "fuse.orvo /dev/fs1");
  EXPECT_EQ(unmountFs1(true), 0) << node.log();
  EXPECT_EQ(osMountAt(mnt), "");
}

// The kernel's way of mounting fs1 a second time, a bind mount of the
// mount point, shares the mount's session: the daemon is asked for no
// second mount, both points show the same files, and the bind mount's end
// asks nothing either.
TEST_P(FuseMountFs1, ABindMountOfTheMountPointSharesItAndAsksTheDaemonNothing) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::map<int, unsigned> mounted = mailboxRequests(node);
  ASSERT_EQ(mounted.count(MBMountType), 1u) << "the mount's request was not counted";
  const std::string bound = node.root() + "/bound";
  mkdir(bound.c_str(), 0755);
  ASSERT_EQ(mount(mnt.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  EXPECT_EQ(osMountAt(bound), "fuse.orvo /dev/fs1");
  const int fd = open((mnt + "/through-one").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno) << node.kernel.log();
  ASSERT_EQ(close(fd), 0);
  struct stat one {}, other {};
  ASSERT_EQ(stat((mnt + "/through-one").c_str(), &one), 0) << strerror(errno);
  ASSERT_EQ(stat((bound + "/through-one").c_str(), &other), 0) << strerror(errno) << node.kernel.log();
  EXPECT_EQ(other.st_ino, one.st_ino);
  struct statvfs s1 {}, s2 {};
  ASSERT_EQ(statvfs(mnt.c_str(), &s1), 0) << strerror(errno);
  ASSERT_EQ(statvfs(bound.c_str(), &s2), 0) << strerror(errno);
  EXPECT_EQ(s2.f_blocks, s1.f_blocks);
  std::map<int, unsigned> now = mailboxRequests(node);
  EXPECT_EQ(now[MBMountType], mounted.at(MBMountType)) << "a second mount request";
  ASSERT_EQ(umount2(bound.c_str(), 0), 0) << strerror(errno);
  EXPECT_EQ(osMountAt(bound), "");
  ASSERT_EQ(stat((mnt + "/through-one").c_str(), &one), 0) << strerror(errno) << node.kernel.log();
  // The one unmount the daemon hears of is the mount's own.
  ASSERT_EQ(unmountFs1(false), 0) << node.log();
  now = mailboxRequests(node);
  EXPECT_EQ(now[MBUnmountType], (mounted.count(MBUnmountType) ? mounted.at(MBUnmountType) : 0u) + 1u);
  EXPECT_EQ(now[MBMountType], mounted.at(MBMountType));
}

// Every way of asking gets fs1's root directory as its maker left it, from
// the module under the root's inode lock (the kernel caches no attributes).
TEST_P(FuseMountFs1, StatOfTheMountPointGivesFs1sRootDirectory) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  struct stat st {};
  ASSERT_EQ(stat(mnt.c_str(), &st), 0) << strerror(errno) << node.log() << node.kernel.log();
  EXPECT_EQ(st.st_mode, S_IFDIR | 0755u);
  EXPECT_EQ(st.st_ino, Fs1RootIno);
  EXPECT_GE(st.st_nlink, 2u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  // fs1's directory blocks are one subblock, the new root holds one, and
  // fs1 keeps two copies of everything: the space is twice the size.
  EXPECT_EQ(st.st_blksize, Fs1SubblockSize);
  EXPECT_EQ(st.st_size, Fs1SubblockSize);
  EXPECT_EQ(st.st_blocks * 512, 2 * st.st_size);
  EXPECT_GT(st.st_mtim.tv_sec, 0);

  const auto sameFile = [&](const struct stat& o) {
    return o.st_ino == st.st_ino && o.st_mode == st.st_mode && o.st_nlink == st.st_nlink &&
           o.st_size == st.st_size && o.st_blocks == st.st_blocks && o.st_mtim.tv_sec == st.st_mtim.tv_sec &&
           o.st_mtim.tv_nsec == st.st_mtim.tv_nsec;
  };
  struct stat again {};
  ASSERT_EQ(fstatat(AT_FDCWD, mnt.c_str(), &again, AT_SYMLINK_NOFOLLOW), 0) << strerror(errno);
  EXPECT_TRUE(sameFile(again));
  const int fd = open(mnt.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  again = {};
  EXPECT_EQ(fstat(fd, &again), 0) << strerror(errno);
  EXPECT_TRUE(sameFile(again));
  close(fd);
  // The daemon still unmounts the file system whose root the kernel knows.
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
  EXPECT_EQ(osMountAt(mnt), "");
  EXPECT_TRUE(node.waitForLog("Command: err 0: unmount", ProcessStartMs)) << node.log();
}

// One entry of a listing: its name, inode number and type.
struct Listed {
  std::string name;
  ino_t ino;
  unsigned type;
  bool operator==(const Listed&) const = default;
};
void PrintTo(const Listed& l, std::ostream* os) { *os << l.name << " " << l.ino << " " << l.type; }

// The directory's entries as getdents64 gives them, with a buffer of
// bufBytes bytes per call; an error as the errno in *err.
std::vector<Listed> listDir(const std::string& path, size_t bufBytes, int* err) {
  std::vector<Listed> out;
  *err = 0;
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return out;
  }
  std::vector<char> buf(bufBytes);
  for (;;) {
    const long n = syscall(SYS_getdents64, fd, buf.data(), buf.size());
    if (n < 0) {
      *err = errno;
      break;
    }
    if (n == 0) break;
    for (long at = 0; at < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf.data() + at);
      out.push_back(Listed{d->d_name, d->d_ino, d->d_type});
      at += d->d_reclen;
    }
  }
  close(fd);
  return out;
}

// The root lists ".", ".." and what fs1's maker put in it (both makers put
// nothing but ".." in the root's block), from the module's reading of the
// root's directory block; the same on every call and with a buffer that
// takes one entry at a time.
TEST_P(FuseMountFs1, ListingTheMountPointGivesFs1sRootEntries) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  int err = 0;
  const std::vector<Listed> all = listDir(mnt, 32768, &err);
  ASSERT_EQ(err, 0) << strerror(err) << node.log() << node.kernel.log();
  const std::vector<Listed> root = {{".", Fs1RootIno, DT_DIR}, {"..", Fs1RootIno, DT_DIR}};
  EXPECT_EQ(all, root);
  EXPECT_EQ(listDir(mnt, 32768, &err), all);
  EXPECT_EQ(err, 0) << strerror(err);
  // A buffer of one entry: every call resumes where the last one stopped.
  EXPECT_EQ(listDir(mnt, sizeof(struct dirent64) + 8, &err), all);
  EXPECT_EQ(err, 0) << strerror(err);
  // The offsets: the last entry's is the end's, which lists nothing; the
  // first one's resumes at the second entry; 0 starts again.
  const int fd = open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::vector<char> buf(32768);
  const auto entriesFrom = [&](off_t at, std::vector<std::pair<std::string, off_t>>* got) {
    got->clear();
    if (lseek(fd, at, SEEK_SET) != at) return false;
    const long n = syscall(SYS_getdents64, fd, buf.data(), buf.size());
    for (long i = 0; i < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf.data() + i);
      got->push_back({d->d_name, d->d_off});
      i += d->d_reclen;
    }
    return n >= 0;
  };
  std::vector<std::pair<std::string, off_t>> got;
  ASSERT_TRUE(entriesFrom(0, &got)) << strerror(errno);
  ASSERT_EQ(got.size(), all.size());
  EXPECT_EQ(got.back().second, 0x7FFFFFFF);
  const off_t second = got.front().second;
  ASSERT_TRUE(entriesFrom(0x7FFFFFFF, &got)) << strerror(errno);
  EXPECT_TRUE(got.empty());
  ASSERT_TRUE(entriesFrom(second, &got)) << strerror(errno);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().first, all[1].name);
  EXPECT_EQ(got.size(), all.size() - 1);
  close(fd);
  // A program lists the mount point as any directory.
  const ProgramRun ls = runProgram("/bin/ls", {"-a", mnt}, node.root(), ProgramOptions{});
  EXPECT_EQ(ls.status, 0) << ls.err;
  std::string want;
  for (const Listed& l : all) want += l.name + "\n";
  EXPECT_EQ(ls.out, want);
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// Names the daemon enters in the root, as a create enters them, n<from>
// to n<to - 1> (for inode 40): false when a command failed.
bool enterNames(VlexdNode& n, int from, int to, std::string* out) {
  for (int i = from; i < to; i += 40) {
    std::string line = "test dir fs1 3 log 0";
    for (int k = i; k < to && k < i + 40; k++) line += " insert n" + std::to_string(k) + "-entered 40";
    const ProgramRun r = n.vlexadm(line);
    *out = r.out + r.err;
    if (r.status != 0 || r.out.find(": err 0 block") == std::string::npos) return false;
  }
  return true;
}

// A root of many names, its blocks split as they filled: the listing walks
// the hash tree and gives every name once; a listing that stops, while the
// daemon enters more names (more blocks split), goes on without giving any
// name it gave again or losing one it had not reached.
TEST_P(FuseMountFs1, ARootOfManyBlocksListsEveryNameOnceAcrossSplits) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  std::string out;
  ASSERT_TRUE(enterNames(node, 0, 400, &out)) << out << node.log();
  // The root's block split as it filled.
  struct stat st {};
  ASSERT_EQ(stat(mnt.c_str(), &st), 0) << strerror(errno);
  const off_t grown = st.st_size;
  EXPECT_GT(grown, Fs1SubblockSize);
  int err = 0;
  const std::vector<Listed> all = listDir(mnt, 32768, &err);
  ASSERT_EQ(err, 0) << strerror(err) << node.log() << node.kernel.log();
  std::set<std::string> names;
  for (const Listed& l : all) EXPECT_TRUE(names.insert(l.name).second) << l.name;
  EXPECT_EQ(names.size(), 402u);
  EXPECT_TRUE(names.count(".") && names.count("..") && names.count("n0-entered") && names.count("n399-entered"));
  // Half of the listing, then 400 more names, then the rest.
  const int fd = open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::vector<char> buf(sizeof(struct dirent64) + 32);
  std::set<std::string> seen;
  const auto take = [&](size_t most) {
    while (seen.size() < most) {
      const long n = syscall(SYS_getdents64, fd, buf.data(), buf.size());
      if (n <= 0) return n;
      for (long i = 0; i < n;) {
        const auto* d = reinterpret_cast<const struct dirent64*>(buf.data() + i);
        EXPECT_TRUE(seen.insert(d->d_name).second) << d->d_name << " again";
        i += d->d_reclen;
      }
    }
    return 1l;
  };
  ASSERT_EQ(take(201), 1);
  ASSERT_TRUE(enterNames(node, 400, 800, &out)) << out << node.log();
  ASSERT_EQ(stat(mnt.c_str(), &st), 0) << strerror(errno);
  EXPECT_GT(st.st_size, grown) << "more blocks split between the two halves";
  EXPECT_EQ(take(~size_t(0)), 0) << strerror(errno);
  close(fd);
  for (const std::string& n : names) EXPECT_TRUE(seen.count(n)) << n << " lost";
  EXPECT_EQ(listDir(mnt, 32768, &err).size(), 802u);
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// The type a listing shows for a file of this mode.
unsigned direntTypeOf(mode_t mode) { return IFTODT(mode); }

// Every name the root lists is found by its path, as the same file and
// kind the listing shows, and every way of asking for one gets the same
// answer; a name that is not there is not found, and one longer than a
// name may be is refused before any directory is searched.
TEST_P(FuseMountFs1, StatOfEachListedNameAgreesWithTheListing) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  // Names in the root as the kernel's create requests make them, of two
  // modes.
  const std::string made = adm("test qvsopen fs1 3 log 0 maps create plain 42 create owned 42,mode=81ed").out;
  ASSERT_NE(made.find("create owned: err 0 "), std::string::npos) << made << node.log();
  int err = 0;
  const std::vector<Listed> all = listDir(mnt, 32768, &err);
  ASSERT_EQ(err, 0) << strerror(err) << node.log() << node.kernel.log();
  std::vector<std::string> names;
  for (const Listed& l : all) names.push_back(l.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "owned", "plain"})) << made;
  for (const Listed& l : all) {
    // ".." of the mount point is the directory it is mounted on.
    if (l.name == "..") continue;
    SCOPED_TRACE(l.name);
    const std::string path = mnt + "/" + l.name;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << strerror(errno) << node.log() << node.kernel.log();
    EXPECT_EQ(st.st_ino, l.ino);
    EXPECT_EQ(direntTypeOf(st.st_mode), l.type);
    struct stat again {};
    ASSERT_EQ(fstatat(AT_FDCWD, path.c_str(), &again, AT_SYMLINK_NOFOLLOW), 0) << strerror(errno);
    EXPECT_EQ(again.st_ino, st.st_ino);
    EXPECT_EQ(again.st_mode, st.st_mode);
  }
  struct stat st {};
  ASSERT_EQ(stat((mnt + "/plain").c_str(), &st), 0) << strerror(errno);
  EXPECT_EQ(st.st_mode, S_IFREG | 0644u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(stat((mnt + "/owned").c_str(), &st), 0) << strerror(errno);
  EXPECT_EQ(st.st_mode, S_IFREG | 0755u);

  const struct {
    std::string name;
    int err;
  } refused[] = {
      {"missing", ENOENT},
      {"plai", ENOENT},                     // a prefix of a name
      {std::string(255, 'm'), ENOENT},      // the longest name there may be
      {std::string(256, 'm'), ENAMETOOLONG},
      {"plain/below", ENOTDIR},             // a path through a file
      {"missing/below", ENOENT},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name.substr(0, 20) + " of " + std::to_string(r.name.size()));
    errno = 0;
    EXPECT_EQ(stat((mnt + "/" + r.name).c_str(), &st), -1);
    EXPECT_EQ(errno, r.err) << strerror(errno);
  }
  // Nothing of a refusal is cached: the name made now is found at once.
  const std::string later = adm("test qvsopen fs1 3 log 0 maps create missing 42").out;
  ASSERT_NE(later.find("create missing: err 0 "), std::string::npos) << later << node.log();
  EXPECT_EQ(stat((mnt + "/missing").c_str(), &st), 0) << strerror(errno) << node.kernel.log();
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// A root grown past one block: each name is found in the block its hash
// selects at the level the blocks record, as the listing names it.
TEST_P(FuseMountFs1, EveryNameOfARootOfManyBlocksIsFoundAsListed) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  constexpr int Names = 400;
  constexpr int PerCommand = 20;
  for (int from = 0; from < Names; from += PerCommand) {
    std::string steps = "test qvsopen fs1 3 log 0 maps";
    for (int i = from; i < from + PerCommand; i++) steps += " create name-of-some-length-" + std::to_string(i) + " 42";
    const std::string made = adm(steps).out;
    const std::string last = "create name-of-some-length-" + std::to_string(from + PerCommand - 1) + ": err 0 ";
    ASSERT_NE(made.find(last), std::string::npos) << made << node.log();
  }
  struct stat root {};
  ASSERT_EQ(stat(mnt.c_str(), &root), 0) << strerror(errno);
  EXPECT_GT(root.st_size, Fs1SubblockSize) << "the root did not grow past one block";
  int err = 0;
  const std::vector<Listed> all = listDir(mnt, 32768, &err);
  ASSERT_EQ(err, 0) << strerror(err) << node.kernel.log();
  EXPECT_EQ(all.size(), size_t(Names) + 2);
  for (const Listed& l : all) {
    if (l.name == "." || l.name == "..") continue;
    struct stat st {};
    ASSERT_EQ(stat((mnt + "/" + l.name).c_str(), &st), 0) << l.name << ": " << strerror(errno) << node.kernel.log();
    EXPECT_EQ(st.st_ino, l.ino) << l.name;
    EXPECT_EQ(IFTODT(st.st_mode), l.type) << l.name;
  }
  // Found once, each name is found again from the blocks the module holds,
  // at whatever level its block lies, without asking the daemon.
  const std::map<int, unsigned> warm = mailboxRequests(node);
  for (const Listed& l : all) {
    if (l.name == "..") continue;  // above the mount point
    struct stat st {};
    EXPECT_EQ(stat((mnt + "/" + l.name).c_str(), &st), 0) << l.name << ": " << strerror(errno);
    EXPECT_EQ(st.st_ino, l.ino) << l.name;
  }
  EXPECT_EQ(mailboxRequests(node), warm);
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// A path walk the node has made once is answered again from what the
// module holds (the files' tokens and cached inodes, the root's cached
// block): no request of any type reaches the daemon, for a name found, a
// name missing, or a path through a file. The mount's own request shows
// the daemon's count is live.
TEST_P(FuseMountFs1, AWarmPathWalkAsksTheDaemonNothing) {
  const std::map<int, unsigned> unmounted = mailboxRequests(node);
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::map<int, unsigned> mounted = mailboxRequests(node);
  EXPECT_NE(mounted, unmounted) << "the mount's request was not counted";
  const std::string made = adm("test qvsopen fs1 3 log 0 maps create plain 42").out;
  ASSERT_NE(made.find("create plain: err 0 "), std::string::npos) << made << node.log();

  const struct {
    std::string path;
    int err;
  } walks[] = {
      {"", 0},  // the mount point
      {"/plain", 0},
      {"/missing", ENOENT},
      {"/plain/below", ENOTDIR},
  };
  const auto walkAll = [&] {
    std::vector<struct stat> got;
    for (const auto& w : walks) {
      SCOPED_TRACE(w.path);
      struct stat st {};
      errno = 0;
      EXPECT_EQ(stat((mnt + w.path).c_str(), &st), w.err == 0 ? 0 : -1);
      EXPECT_EQ(errno, w.err) << strerror(errno) << node.kernel.log();
      got.push_back(st);
    }
    return got;
  };
  const std::vector<struct stat> first = walkAll();
  const std::map<int, unsigned> cold = mailboxRequests(node);
  const std::vector<struct stat> again = walkAll();
  EXPECT_EQ(mailboxRequests(node), cold);
  for (size_t i = 0; i < first.size(); i++) {
    EXPECT_EQ(again[i].st_ino, first[i].st_ino) << walks[i].path;
    EXPECT_EQ(again[i].st_mode, first[i].st_mode) << walks[i].path;
  }
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// Each file the kernel knows has one node, kept while the kernel holds a
// lookup of it: readers racing over the same names share their nodes, the
// kernel's forgetting them (its caches dropped) lets them go, and a later
// walk makes them again for the unchanged files. The mount's end gives
// back what the kernel still holds, and a new mount starts afresh.
TEST_P(FuseMountFs1, TheKernelsLookupsShareOneNodePerFileAndItsForgetsLetItGo) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string made = adm("test qvsopen fs1 3 log 0 maps create one 42 create two 42,mode=81ed").out;
  ASSERT_NE(made.find("create two: err 0 "), std::string::npos) << made << node.log();
  std::map<std::string, struct stat> known;
  for (const char* name : {"", "/one", "/two"}) {
    struct stat st {};
    ASSERT_EQ(stat((mnt + name).c_str(), &st), 0) << name << ": " << strerror(errno) << node.kernel.log();
    known[name] = st;
  }
  EXPECT_EQ(known["/two"].st_mode, S_IFREG | 0755u);
  // Wrong answers of readers that walk every path at once.
  const auto racingWalks = [&] {
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; t++)
      readers.emplace_back([&] {
        for (int i = 0; i < 40; i++)
          for (const auto& [name, st] : known) {
            struct stat got {};
            if (stat((mnt + name).c_str(), &got) != 0 || got.st_ino != st.st_ino || got.st_mode != st.st_mode)
              wrong++;
          }
      });
    for (std::thread& r : readers) r.join();
    return wrong.load();
  };
  // Dropping the kernel's name and inode caches sends it FORGETs for the
  // nodes nothing uses.
  const auto forgetAll = [] {
    const int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, "2\n", 2) == 2;
    close(fd);
    return ok;
  };
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE(round);
    EXPECT_EQ(racingWalks(), 0) << node.kernel.log();
    EXPECT_TRUE(forgetAll()) << strerror(errno);
  }
  EXPECT_EQ(racingWalks(), 0) << node.kernel.log();
  EXPECT_EQ(unmountFs1(false), 0) << node.log() << node.kernel.log();
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  EXPECT_EQ(racingWalks(), 0) << node.kernel.log();
  EXPECT_EQ(unmountFs1(false), 0) << node.log() << node.kernel.log();
  EXPECT_TRUE(node.kernel.running()) << node.kernel.log();
}

// Four threads that repeat a check until stop(), counting the passes and
// the failed checks (with the errno of the latest).
class Readers {
 public:
  explicit Readers(std::function<bool()> check) {
    for (int t = 0; t < 4; t++)
      threads_.emplace_back([this, check] {
        while (!stopping_.load()) {
          errno = 0;
          if (!check()) {
            wrong_++;
            lastErr_ = errno;
          }
          walks_++;
        }
      });
  }
  ~Readers() { stop(); }
  // Until the readers passed n more times.
  void passMore(int n) {
    const int before = walks_.load();
    waitUntil([&] { return walks_.load() > before + n; });
  }
  void stop() {
    stopping_ = true;
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }
  int wrong() const { return wrong_.load(); }
  int lastErr() const { return lastErr_.load(); }

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<int> walks_{0}, wrong_{0}, lastErr_{0};
  std::vector<std::thread> threads_;
};

// The daemon's invalidation of a file the kernel knows (call 69, here from
// a steal of the file out of the daemon's cache) reaches the kernel as
// notifications: the kernel's entry of the file's name is dropped, so a
// descriptor held on it names a path no longer in the kernel's name cache.
// Each comes while readers walk other names of the same directory, whose
// lookups the kernel's drop of the name waits for: none of them waits for
// it, and none is wrong.
TEST_P(FuseMountFs1, TheDaemonsInvalidationOfAKnownFileReachesTheKernelWhileRequestsRun) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string made = adm("test qvsopen fs1 3 log 0 maps create plain 42 create other 42").out;
  ASSERT_NE(made.find("create other: err 0 "), std::string::npos) << made << node.log();
  const std::string path = mnt + "/plain", other = mnt + "/other";
  struct stat known {}, otherKnown {};
  ASSERT_EQ(stat(path.c_str(), &known), 0) << strerror(errno) << node.kernel.log();
  ASSERT_EQ(stat(other.c_str(), &otherKnown), 0) << strerror(errno) << node.kernel.log();
  const std::string steal = "test steal fs1 " + std::to_string(known.st_ino);
  // The path a descriptor of the name, opened for its path alone (no
  // request but the lookup), names.
  const auto heldPath = [](int fd) {
    char buf[4096];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, size_t(n));
  };

  Readers readers([&] {
    struct stat st {};
    return stat(other.c_str(), &st) == 0 && st.st_ino == otherKnown.st_ino && stat(mnt.c_str(), &st) == 0;
  });
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE(round);
    const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(heldPath(fd), path);
    const std::string stolen = adm(steal).out;
    EXPECT_NE(stolen.find("StealOpenFile returns 0."), std::string::npos) << stolen;
    // Only the notification drops the entry: nothing else walks the name.
    EXPECT_TRUE(eventually([&] { return heldPath(fd) == path + " (deleted)"; })) << heldPath(fd)
                                                                                 << node.kernel.log();
    close(fd);
  }
  readers.passMore(8);
  readers.stop();
  EXPECT_EQ(readers.wrong(), 0) << strerror(readers.lastErr()) << node.kernel.log();
  struct stat again {};
  EXPECT_EQ(stat(path.c_str(), &again), 0) << strerror(errno);
  EXPECT_EQ(again.st_ino, known.st_ino);
  EXPECT_EQ(unmountFs1(false), 0) << node.log() << node.kernel.log();
  EXPECT_TRUE(node.kernel.running()) << node.kernel.log();
}

// A file stolen out of the daemon's cache again and again while readers
// stat it by name is found by every stat, as the same file.
TEST_P(FuseMountFs1, AFileStolenWhileReadersStatItIsFoundByEveryStat) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string made = adm("test qvsopen fs1 3 log 0 maps create stolen 42").out;
  ASSERT_NE(made.find("create stolen: err 0 "), std::string::npos) << made << node.log();
  const std::string path = mnt + "/stolen";
  struct stat known {};
  ASSERT_EQ(stat(path.c_str(), &known), 0) << strerror(errno) << node.kernel.log();
  Readers readers([&] {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && st.st_ino == known.st_ino;
  });
  const std::string steal = "test steal fs1 " + std::to_string(known.st_ino);
  for (int round = 0; round < 12; round++) {
    const std::string stolen = adm(steal).out;
    EXPECT_NE(stolen.find("StealOpenFile returns 0."), std::string::npos) << stolen;
    // Each steal meets stats in flight: readers go on between them.
    readers.passMore(4);
  }
  readers.stop();
  EXPECT_EQ(readers.wrong(), 0) << strerror(readers.lastErr()) << node.kernel.log();
  EXPECT_EQ(unmountFs1(false), 0) << node.log() << node.kernel.log();
}

// The kernel keeps the attributes it was told, and the daemon's own
// changes make them stale at once: a name made in the root changes the
// root's times, a name the daemon removes is gone, though the kernel had
// just walked it.
TEST_P(FuseMountFs1, WhatTheKernelKeepsFollowsTheDaemonsOwnChanges) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string made = adm("test qvsopen fs1 3 log 0 maps create kept 42").out;
  ASSERT_NE(made.find("create kept: err 0 "), std::string::npos) << made << node.log();
  const std::string kept = mnt + "/kept";
  struct stat root {}, file {}, now {};
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(stat(mnt.c_str(), &root), 0) << strerror(errno);
    ASSERT_EQ(stat(kept.c_str(), &file), 0) << strerror(errno);
  }
  const auto sameTime = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  const std::string more = adm("test qvsopen fs1 3 log 0 maps create more 42").out;
  ASSERT_NE(more.find("create more: err 0 "), std::string::npos) << more << node.log();
  ASSERT_EQ(stat(mnt.c_str(), &now), 0) << strerror(errno);
  EXPECT_FALSE(sameTime(now.st_mtim, root.st_mtim) && sameTime(now.st_ctim, root.st_ctim))
      << "the root's times as before the name was made";
  const std::string gone = adm("test dir fs1 3 log 0 delete kept").out;
  ASSERT_NE(gone.find("delete kept: err 0 "), std::string::npos) << gone << node.log();
  errno = 0;
  EXPECT_EQ(stat(kept.c_str(), &now), -1);
  EXPECT_EQ(errno, ENOENT) << strerror(errno);
  EXPECT_EQ(stat((mnt + "/more").c_str(), &now), 0) << strerror(errno);
  EXPECT_EQ(unmountFs1(false), 0) << node.log() << node.kernel.log();
}

// A daemon that caches few files keeps the rest as compacted entries: a
// lookup of such a file has it expanded (by the daemon, which holds the
// class's operations) and finds it as any other.
class FuseMountFs1FewCachedFiles : public FuseMountFs1 {
 protected:
  static constexpr int CachedFiles = 50;
  void SetUp() override { setUpConfigured("maxFilesToCache " + std::to_string(CachedFiles) + "\n"); }

  // Files prefix0 .. prefix(files - 1) created in the root by the daemon,
  // a few to a command.
  void createInRoot(const std::string& prefix, int files) {
    constexpr int PerCommand = 20;
    for (int from = 0; from < files; from += PerCommand) {
      std::string steps = "test qvsopen fs1 3 log 0 maps";
      const int end = std::min(from + PerCommand, files);
      for (int i = from; i < end; i++) steps += " create " + prefix + std::to_string(i) + " 42";
      const std::string made = adm(steps).out;
      const std::string last = "create " + prefix + std::to_string(end - 1) + ": err 0 ";
      ASSERT_NE(made.find(last), std::string::npos) << made << node.log();
    }
  }
};

TEST_P(FuseMountFs1FewCachedFiles, AFileKeptCompactedIsFoundByItsName) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  constexpr int Files = 3 * CachedFiles;
  ASSERT_NO_FATAL_FAILURE(createInRoot("f", Files));
  int err = 0;
  const std::vector<Listed> all = listDir(mnt, 32768, &err);
  ASSERT_EQ(err, 0) << strerror(err) << node.kernel.log();
  EXPECT_EQ(all.size(), size_t(Files) + 2);
  // The oldest files first: those the daemon compacted.
  for (int i = 0; i < Files; i++) {
    const std::string name = "f" + std::to_string(i);
    struct stat st {};
    ASSERT_EQ(stat((mnt + "/" + name).c_str(), &st), 0) << name << ": " << strerror(errno) << node.log();
    EXPECT_EQ(st.st_mode, S_IFREG | 0644u) << name;
    const auto listed = std::find_if(all.begin(), all.end(), [&](const Listed& l) { return l.name == name; });
    ASSERT_NE(listed, all.end()) << name;
    EXPECT_EQ(st.st_ino, listed->ino) << name;
  }
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// The number re's first group matches in out; -1 when re does not match.
int figureIn(const std::string& out, const std::regex& re) {
  std::smatch m;
  return std::regex_search(out, m, re) ? std::stoi(m[1]) : -1;
}

// The rounds the daemon's file cleaners ran, from its file-cache line; -1
// when the line is missing.
int cleanerRounds(const std::string& out) {
  static const std::regex re("file cleaners: rounds (\\d+) ");
  return figureIn(out, re);
}

// Opens and creates through the mount beyond the cache's limit make their
// workers clean the cache (flushing closed files ahead of the steals); the
// first files, the cleaner's first to flush, keep what was written into
// them (the small fs1 has no room for data in all).
TEST_P(FuseMountFs1FewCachedFiles, OpensBeyondTheCacheLimitRunTheFileCleaner) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string before = adm("test filecache fs1").out;
  ASSERT_EQ(cleanerRounds(before), 0) << before;
  constexpr int Files = 3 * CachedFiles;
  constexpr int Written = 10;
  const auto content = [](int i) {
    std::string text;
    if (i < Written) text.append("file ").append(std::to_string(i)).append("\n");
    return text;
  };
  for (int i = 0; i < Files; i++) {
    const std::string path = mnt + "/c" + std::to_string(i);
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno) << node.log();
    const std::string text = content(i);
    if (!text.empty()) {
      EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size())) << path << ": " << strerror(errno);
    }
    ASSERT_EQ(close(fd), 0) << path << ": " << strerror(errno);
  }
  for (int i = 0; i < Files; i++) {
    const std::string path = mnt + "/c" + std::to_string(i);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno) << node.log();
    char buf[64] = {};
    const ssize_t n = read(fd, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), content(i)) << path;
    ASSERT_EQ(close(fd), 0) << path << ": " << strerror(errno);
  }
  std::string after;
  EXPECT_TRUE(eventually([&] {
    after = adm("test filecache fs1").out;
    return cleanerRounds(after) > 0;
  }, std::chrono::milliseconds(ReadyMs)))
      << after << node.log();
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

INSTANTIATE_TEST_SUITE_P(MadeBy, FuseMountFs1FewCachedFiles, testing::Values(MadeBy::LayoutTool, MadeBy::Zvcrfs),
                         [](const testing::TestParamInfo<MadeBy>& i) { return std::string(nameOf(i.param)); });

TEST_P(FuseMountFs1, AKilledDaemonLeavesTheMountStaleAndTheUnmountStillEndsIt) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  struct statvfs s {};
  ASSERT_EQ(statvfs(mnt.c_str(), &s), 0) << strerror(errno);
  struct stat st {};
  ASSERT_EQ(stat(mnt.c_str(), &st), 0) << strerror(errno) << node.kernel.log();
  node.killDaemon();
  // The module sees the daemon's death through its own watch of it.
  EXPECT_TRUE(eventually([&] { return statvfs(mnt.c_str(), &s) == -1 && errno == ESTALE; },
                         std::chrono::milliseconds(ReadyMs)))
      << strerror(errno);
  // The root's attributes are the daemon's file system's: gone with it.
  EXPECT_EQ(stat(mnt.c_str(), &st), -1);
  EXPECT_EQ(errno, ESTALE) << strerror(errno);
  EXPECT_EQ(unmountFs1(false), 0) << node.kernel.log();
  EXPECT_EQ(osMountAt(mnt), "");
}

// What a caller of another user sees below the mount point: a child that
// enters the mount's root as root, then becomes uid (group uid, the given
// supplementary groups) and runs body; its result is body's errno, 0 when
// body succeeded, 126 when the child could not become uid.
int asUserWithGroupsInRoot(const std::string& root, uid_t uid, const std::vector<gid_t>& groups,
                           const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(root.c_str()) != 0) _exit(125);
    if (setgroups(groups.size(), groups.data()) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0)
      _exit(126);
    _exit(body());
  }
  return exitCodeWithin(pid, 5 * ProcessStartMs);
}
int asUserInRoot(const std::string& root, uid_t uid, const std::function<int()>& body) {
  return asUserWithGroupsInRoot(root, uid, {}, body);
}

int statErrno(const char* path) {
  struct stat st {};
  errno = 0;
  return stat(path, &st) == 0 ? 0 : errno;
}

// A call through the mount refused: the errno the call on the name gives
// (as root below root, or as uid from within the root, by the name alone).
struct Refusal {
  const char* what;
  std::string name;
  uid_t uid;
  int err;
};
using NamedCall = std::function<std::function<int()>(std::string)>;
void expectRefusals(const std::string& root, const std::vector<Refusal>& rows, const NamedCall& call,
                    const std::string& log) {
  for (const Refusal& r : rows) {
    SCOPED_TRACE(r.what);
    const int got = r.uid == 0 ? call(root + "/" + r.name)() : asUserInRoot(root, r.uid, call(r.name));
    EXPECT_EQ(got, r.err) << strerror(got) << log;
  }
}

int listErrno() {
  DIR* d = opendir(".");
  if (d == nullptr) return errno;
  errno = 0;
  int n = 0;
  while (readdir(d) != nullptr) n++;
  const int err = errno;
  closedir(d);
  return err != 0 ? err : n >= 3 ? 0 : 61;
}

// The root's ACL decides who may search it and list it: the kernel side
// reads the ACL's record in place from the ACL file, and sees each new ACL
// the daemon stores in a block it has read before.
TEST_P(FuseMountFs1, TheRootsAclDecidesWhoMaySearchAndListIt) {
  if (GetParam() != MadeBy::Zvcrfs) GTEST_SKIP() << "only zvcrfs makes fs1 an ACL file";
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string made = adm("test qvsopen fs1 3 log 0 maps create plain 42").out;
  ASSERT_NE(made.find("create plain: err 0 "), std::string::npos) << made << node.log();
  constexpr uid_t Named = 1000, Other = 1001;
  const auto setAcl = [&](const std::string& entries) {
    const ProgramRun r = adm("test fileacl fs1 3 " + entries);
    return r.out.find("fileacl 3: err 0 ") != std::string::npos ? std::string() : r.out + r.err + node.log();
  };
  struct Case {
    std::string acl;
    int namedSearch, namedList, otherSearch, otherList;
  } cases[] = {
      // The root's mode (0755) alone.
      {"none", 0, 0, 0, 0},
      // A named user without search or read; others by the mode's other bits.
      {"u=1000:0", EACCES, EACCES, 0, 0},
      // Search without read: names are found, the directory is not listed.
      {"u=1000:1", 0, EACCES, 0, 0},
      {"u=1000:5", 0, 0, 0, 0},
      // A named group the caller's group is: refused though others are granted.
      {"g=1000:0", EACCES, EACCES, 0, 0},
      {"g=1000:1", 0, EACCES, 0, 0},
      {"none", 0, 0, 0, 0},
  };
  const std::string root = mnt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acl);
    ASSERT_EQ(setAcl(c.acl), "");
    EXPECT_EQ(asUserInRoot(root, Named, [] { return statErrno("plain"); }), c.namedSearch) << node.kernel.log();
    EXPECT_EQ(asUserInRoot(root, Named, listErrno), c.namedList) << node.kernel.log();
    EXPECT_EQ(asUserInRoot(root, Other, [] { return statErrno("plain"); }), c.otherSearch) << node.kernel.log();
    EXPECT_EQ(asUserInRoot(root, Other, listErrno), c.otherList) << node.kernel.log();
    // access(2) asks the same checks; F_OK only that the directory is there.
    const auto accessErrno = [](int mask) { return [mask] { return access(".", mask) == 0 ? 0 : errno; }; };
    EXPECT_EQ(asUserInRoot(root, Named, accessErrno(X_OK)), c.namedSearch);
    EXPECT_EQ(asUserInRoot(root, Named, accessErrno(R_OK)), c.namedList);
    EXPECT_EQ(asUserInRoot(root, Named, accessErrno(F_OK)), 0);
    EXPECT_EQ(asUserInRoot(root, Other, accessErrno(R_OK | X_OK)), 0);
    // The superuser is never refused.
    EXPECT_EQ(statErrno((root + "/plain").c_str()), 0);
  }
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// A caller of more supplementary groups than a credential's record holds
// is checked by all of them, by the kernel side and the daemon alike: an
// ACL entry or the owning group's bits that name its 38th group decide for
// it, both ways, where a caller of its first 32 groups gets the others'
// bits.
TEST_P(FuseMountFs1, EveryOneOfFortySupplementaryGroupsCountsInTheRootsChecks) {
  if (GetParam() != MadeBy::Zvcrfs) GTEST_SKIP() << "only zvcrfs makes fs1 an ACL file";
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string made = adm("test qvsopen fs1 3 log 0 maps create plain 42").out;
  ASSERT_NE(made.find("create plain: err 0 "), std::string::npos) << made << node.log();
  constexpr uid_t Caller = 1000;
  std::vector<gid_t> all(40);
  for (size_t i = 0; i < all.size(); i++) all[i] = gid_t(3000 + i);
  const gid_t g38 = all[37];
  const std::vector<gid_t> first32(all.begin(), all.begin() + 32);
  const auto setAcl = [&](const std::string& entries) {
    const ProgramRun r = adm("test fileacl fs1 3 " + entries);
    return r.out.find("fileacl 3: err 0 ") != std::string::npos ? std::string() : r.out + r.err + node.log();
  };
  struct Case {
    const char* what;
    mode_t mode;
    gid_t group;
    std::string acl;
    int allSearch, first32Search;
  } cases[] = {
      {"a named group's entry refuses the 38th group", 0755, 0, "g=" + std::to_string(g38) + ":0", EACCES, 0},
      {"a named group's entry admits the 38th group", 0750, 0, "g=" + std::to_string(g38) + ":1", 0, EACCES},
      {"the owning group's bits refuse the 38th group", 0705, g38, "none", EACCES, 0},
      {"the owning group's bits admit the 38th group", 0750, g38, "none", 0, EACCES},
  };
  const std::string root = mnt;
  const auto searchErrno = [] { return statErrno("plain"); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(chown(root.c_str(), 0, c.group), 0) << strerror(errno) << node.kernel.log();
    ASSERT_EQ(chmod(root.c_str(), c.mode), 0) << strerror(errno) << node.kernel.log();
    ASSERT_EQ(setAcl(c.acl), "");
    struct stat st {};
    ASSERT_EQ(stat(root.c_str(), &st), 0) << strerror(errno);
    ASSERT_EQ(st.st_mode & 07777, c.mode);
    ASSERT_EQ(st.st_gid, c.group);
    EXPECT_EQ(asUserWithGroupsInRoot(root, Caller, all, searchErrno), c.allSearch) << node.kernel.log();
    EXPECT_EQ(asUserWithGroupsInRoot(root, Caller, first32, searchErrno), c.first32Search) << node.kernel.log();
    // access(2) asks the module's check with the same credential.
    EXPECT_EQ(asUserWithGroupsInRoot(root, Caller, all, [] { return access(".", X_OK) == 0 ? 0 : errno; }),
              c.allSearch);
  }
  // The daemon gets the whole credential too (in a block beside the
  // request): a file the caller makes where only its 38th group may write
  // is the caller's, and so is its removal.
  ASSERT_EQ(setAcl("none"), "");
  ASSERT_EQ(chown(root.c_str(), 0, g38), 0) << strerror(errno);
  ASSERT_EQ(chmod(root.c_str(), 0770), 0) << strerror(errno);
  const auto makeErrno = [] {
    const int fd = open("made", O_CREAT | O_EXCL | O_WRONLY, 0640);
    if (fd < 0) return errno;
    close(fd);
    return mkdir("madedir", 0750) == 0 ? 0 : errno;
  };
  EXPECT_EQ(asUserWithGroupsInRoot(root, Caller, first32, makeErrno), EACCES) << node.log();
  ASSERT_EQ(asUserWithGroupsInRoot(root, Caller, all, makeErrno), 0) << node.log() << node.kernel.log();
  for (const char* name : {"made", "madedir"}) {
    struct stat st {};
    ASSERT_EQ(stat((root + "/" + name).c_str(), &st), 0) << name << ": " << strerror(errno);
    EXPECT_EQ(st.st_uid, Caller) << name;
    EXPECT_EQ(st.st_gid, Caller) << name;
  }
  EXPECT_EQ(asUserWithGroupsInRoot(root, Caller, first32, [] { return unlink("made") == 0 ? 0 : errno; }), EACCES);
  EXPECT_EQ(asUserWithGroupsInRoot(root, Caller, all,
                                   [] { return unlink("made") == 0 && rmdir("madedir") == 0 ? 0 : errno; }),
            0)
      << node.log();
  EXPECT_EQ(statErrno((root + "/made").c_str()), ENOENT);
  EXPECT_EQ(chown(root.c_str(), 0, 0), 0) << strerror(errno);
  EXPECT_EQ(chmod(root.c_str(), 0755), 0) << strerror(errno);
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// A file created through the mount: the daemon makes it and opens it for
// the caller, the kernel's entry is the new file, the close ends the open
// at the daemon, and a listing and a stat show the file. The refusals are
// the caller's errno, and leave no file behind.
TEST_P(FuseMountFs1, AFileCreatedThroughTheMountIsMadeOpenedAndClosed) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::map<int, unsigned> before = mailboxRequests(node);
  const mode_t oldMask = umask(027);
  const std::string path = mnt + "/made";
  const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
  umask(oldMask);
  ASSERT_GE(fd, 0) << strerror(errno) << node.log() << node.kernel.log();
  struct stat opened {};
  ASSERT_EQ(fstat(fd, &opened), 0) << strerror(errno);
  // The mode less the caller's umask, applied by the daemon.
  EXPECT_EQ(opened.st_mode, S_IFREG | 0640u);
  EXPECT_EQ(opened.st_size, 0);
  EXPECT_EQ(opened.st_nlink, 1u);
  EXPECT_EQ(opened.st_uid, 0u);
  const std::map<int, unsigned> whileOpen = mailboxRequests(node);
  EXPECT_EQ(whileOpen.at(MBCreateFileType), before.count(MBCreateFileType) ? before.at(MBCreateFileType) + 1 : 1u);
  const unsigned closesBefore = whileOpen.count(MBCloseFileType) ? whileOpen.at(MBCloseFileType) : 0;
  ASSERT_EQ(close(fd), 0) << strerror(errno);
  // The kernel's release comes after close(2) returns.
  EXPECT_TRUE(eventually(
      [&] {
        const std::map<int, unsigned> now = mailboxRequests(node);
        return now.count(MBCloseFileType) && now.at(MBCloseFileType) == closesBefore + 1;
      },
      std::chrono::milliseconds(ReadyMs)))
      << node.log() << node.kernel.log();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0) << strerror(errno) << node.kernel.log();
  EXPECT_EQ(st.st_ino, opened.st_ino);
  EXPECT_EQ(st.st_mode, S_IFREG | 0640u);
  int err = 0;
  std::set<std::string> names;
  for (const Listed& l : listDir(mnt, 32768, &err)) {
    names.insert(l.name);
    if (l.name == "made") {
      EXPECT_EQ(l.ino, st.st_ino);
    }
  }
  EXPECT_EQ(err, 0) << strerror(err);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "made"}));
  // A second create of the name without O_EXCL opens the file there.
  const int again = open(path.c_str(), O_CREAT | O_RDONLY, 0600);
  EXPECT_GE(again, 0) << strerror(errno);
  if (again >= 0) close(again);

  const std::string root = mnt;
  const auto createErrno = [](std::string name) {
    return [name] {
      const int f = open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
      if (f < 0) return errno;
      close(f);
      return 0;
    };
  };
  expectRefusals(root,
                 {
                     {"an existing name, exclusive", "made", 0, EEXIST},
                     {"a name of 256 bytes", std::string(256, 'n'), 0, ENAMETOOLONG},
                     {"below a regular file", "made/below", 0, ENOTDIR},
                     {"a user without write on the root", "denied", 1000, EACCES},
                 },
                 createErrno, node.kernel.log());
  EXPECT_EQ(statErrno((root + "/denied").c_str()), ENOENT);
  // The longest name there may be is made.
  EXPECT_EQ(createErrno(root + "/" + std::string(255, 'n'))(), 0) << node.kernel.log();
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// An open of an existing file makes an open at the daemon after the
// module's check of what the flags ask, and its close ends it.
TEST_P(FuseMountFs1, AnOpenOfAnExistingFileIsCheckedMadeAtTheDaemonAndClosed) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string made = adm("test qvsopen fs1 3 log 0 maps create plain 42").out;
  ASSERT_NE(made.find("create plain: err 0 "), std::string::npos) << made << node.log();
  const auto count = [&](int type) {
    const std::map<int, unsigned> m = mailboxRequests(node);
    return m.count(type) ? m.at(type) : 0u;
  };
  const unsigned opens = count(MBOpenFileType), closes = count(MBCloseFileType);
  const int fd = open((mnt + "/plain").c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << strerror(errno) << node.kernel.log();
  EXPECT_EQ(count(MBOpenFileType), opens + 1);
  ASSERT_EQ(close(fd), 0);
  EXPECT_TRUE(eventually([&] { return count(MBCloseFileType) == closes + 1; }, std::chrono::milliseconds(ReadyMs)))
      << node.log() << node.kernel.log();

  const auto openErrno = [](std::string name, int flags) {
    return [name, flags] {
      const int f = open(name.c_str(), flags);
      if (f < 0) return errno;
      close(f);
      return 0;
    };
  };
  const std::string root = mnt;
  // plain is the superuser's, mode 0644.
  const struct {
    const char* what;
    std::string name;
    int flags;
    uid_t uid;
    int err;
  } cases[] = {
      {"read by others", "plain", O_RDONLY, 1000, 0},
      {"write by others", "plain", O_WRONLY, 1000, EACCES},
      {"a truncate by others", "plain", O_RDONLY | O_TRUNC, 1000, EACCES},
      {"a missing name", "missing", O_RDONLY, 0, ENOENT},
      {"a directory for write", ".", O_WRONLY, 0, EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int got = c.uid == 0 ? openErrno(root + "/" + c.name, c.flags)()
                               : asUserInRoot(root, c.uid, openErrno(c.name, c.flags));
    EXPECT_EQ(got, c.err) << strerror(got) << node.kernel.log();
  }
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// The names of a directory's listing, with each one's inode.
std::map<std::string, ino_t> namesIn(const std::string& path, int* err) {
  std::map<std::string, ino_t> names;
  for (const Listed& l : listDir(path, 32768, err)) names[l.name] = l.ino;
  return names;
}

// A directory made through the mount: "." and ".." in its listing, two
// links, the mode less the caller's umask, its parent one link more; a file
// made in it is listed there, and a path four directories deep is walked.
TEST_P(FuseMountFs1, ADirectoryMadeThroughTheMountIsListedWalkedAndFilled) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  struct stat root {};
  ASSERT_EQ(stat(mnt.c_str(), &root), 0) << strerror(errno);
  const auto count = [&](int type) {
    const std::map<int, unsigned> m = mailboxRequests(node);
    return m.count(type) ? m.at(type) : 0u;
  };
  const unsigned mkdirs = count(MBMkdirType);
  const std::string dir = mnt + "/d";
  const mode_t oldMask = umask(027);
  const int made = mkdir(dir.c_str(), 0777);
  const int madeErr = errno;
  umask(oldMask);
  ASSERT_EQ(made, 0) << strerror(madeErr) << node.log() << node.kernel.log();
  EXPECT_EQ(count(MBMkdirType), mkdirs + 1);
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0) << strerror(errno) << node.kernel.log();
  EXPECT_EQ(st.st_mode, S_IFDIR | 0750u);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_NE(st.st_ino, root.st_ino);
  struct stat rootAfter {};
  ASSERT_EQ(stat(mnt.c_str(), &rootAfter), 0) << strerror(errno);
  EXPECT_EQ(rootAfter.st_nlink, root.st_nlink + 1);
  int err = 0;
  std::map<std::string, ino_t> names = namesIn(dir, &err);
  EXPECT_EQ(err, 0) << strerror(err);
  ASSERT_EQ(names.size(), 2u) << node.kernel.log();
  ASSERT_EQ(names.count("."), 1u);
  EXPECT_EQ(names.count(".."), 1u);
  EXPECT_EQ(names.at("."), st.st_ino);
  EXPECT_EQ(namesIn(mnt, &err).at("d"), st.st_ino);

  // A file made in it (a create under the new directory) is listed there.
  const int fd = open((dir + "/inner").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << strerror(errno) << node.kernel.log();
  ASSERT_EQ(close(fd), 0);
  names = namesIn(dir, &err);
  EXPECT_EQ(err, 0) << strerror(err);
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(names.count("inner"), 1u);
  // A file adds no link to its directory.
  ASSERT_EQ(stat(dir.c_str(), &st), 0) << strerror(errno);
  EXPECT_EQ(st.st_nlink, 2u);

  // Four levels made one below the other, then walked from the top.
  std::string path = mnt;
  for (const char* level : {"a", "b", "c", "e"}) {
    path += std::string("/") + level;
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path << ": " << strerror(errno) << node.kernel.log();
  }
  ASSERT_EQ(stat((mnt + "/a/b/c/e").c_str(), &st), 0) << strerror(errno);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_nlink, 2u);
  ASSERT_EQ(stat((mnt + "/a/b").c_str(), &st), 0) << strerror(errno);
  EXPECT_EQ(st.st_nlink, 3u);
  EXPECT_EQ(namesIn(mnt + "/a/b/c", &err).count("e"), 1u);

  const auto mkdirErrno = [](std::string name) {
    return [name] { return mkdir(name.c_str(), 0755) == 0 ? 0 : errno; };
  };
  const std::string top = mnt;
  expectRefusals(top,
                 {
                     {"an existing directory", "d", 0, EEXIST},
                     {"an existing file", "d/inner", 0, EEXIST},
                     {"a name of 256 bytes", std::string(256, 'n'), 0, ENAMETOOLONG},
                     {"below a regular file", "d/inner/below", 0, ENOTDIR},
                     {"a user without write on the root", "denied", 1000, EACCES},
                 },
                 mkdirErrno, node.kernel.log());
  EXPECT_EQ(statErrno((top + "/denied").c_str()), ENOENT);
  ASSERT_EQ(stat(mnt.c_str(), &st), 0) << strerror(errno);
  EXPECT_EQ(st.st_nlink, root.st_nlink + 2) << "only d and a are the root's";
  // The longest name there may be is made.
  EXPECT_EQ(mkdirErrno(top + "/" + std::string(255, 'm'))(), 0) << node.kernel.log();
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// The daemon's mkdir as the kernel's request calls it, through the
// console's "test qvsopen" on the mounted fs1 (the mount gives the node the
// regions the new directories' first blocks take).
bool has(const std::string& out, const std::string& line) { return out.find(line) != std::string::npos; }

// Whether the console's map state of ino says its file lost its last name:
// marked to be deleted while something holds it, or freed.
bool unlinkedInMap(const std::string& out, const std::string& ino) {
  return has(out, "inode " + ino + ": err 0 ToBeDeleted") || has(out, "inode " + ino + ": err 0 InodeFree");
}
// The inode a "create NAME:" line names, and the free inodes after each
// step that counts them.
std::string createdInode(const std::string& out, const std::string& name) {
  std::smatch m;
  return std::regex_search(out, m, std::regex("create " + name + ": err 0 inode (\\d+) ")) ? m[1].str() : "";
}
std::vector<std::string> freeCounts(const std::string& out) {
  std::vector<std::string> v;
  const std::regex re("free: err 0 inodes (\\d+)\n");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
    v.push_back((*it)[1].str());
  return v;
}

// The fields a "mkdir NAME:" line shows: the new inode, then what the
// made directory and its parent hold.
struct MkdirLine {
  std::string inode, made, parentLinks;
};
MkdirLine mkdirLine(const std::string& out, const std::string& name) {
  std::smatch m;
  const std::regex re("mkdir " + name + ": err 0 inode (\\d+) gen 0x[0-9A-F]{8} made (mode \\d+ nlink \\d+ uid \\d+ gid \\d+) "
                      "parent mode \\d+ nlink (\\d+) ");
  if (!std::regex_search(out, m, re)) return {};
  return {m[1].str(), m[2].str(), m[3].str()};
}
std::string parentLinksBefore(const std::string& out, const std::string& name) {
  std::smatch m;
  return std::regex_search(out, m, std::regex("mkdir " + name + ": err \\d+ inode -?\\d+ gen 0x[0-9A-F]{8}.* parent mode \\d+ nlink (\\d+)"))
             ? m[1].str()
             : "";
}

// A directory made by the kernel's mkdir request: two links, its parent
// one more, the name entered; the name again is refused and gives its
// inode back.
TEST_P(FuseMountFs1, AMkdirMakesADirectoryWithTwoLinksAndRaisesItsParents) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const auto run = [&](const std::string& args) { return adm("test qvsopen fs1 " + args).out; };
  const std::string out = run("3 log 0 maps mkdir d1 0 lookup d1 mkdir d1 0 lookup d1");
  const MkdirLine made = mkdirLine(out, "d1");
  ASSERT_FALSE(made.inode.empty()) << out << node.log();
  EXPECT_EQ(made.made, "mode 40755 nlink 2 uid 0 gid 0") << out;
  EXPECT_TRUE(has(out, "lookup d1: err 0 inode " + made.inode + " ")) << out;
  EXPECT_TRUE(has(out, "mkdir d1: err 17 inode -1 ")) << out;
  // The refused one left the parent's count as the first made it.
  EXPECT_EQ(parentLinksBefore(out.substr(out.find("mkdir d1: err 17")), "d1"), made.parentLinks) << out;
  const std::vector<std::string> free = freeCounts(out);
  ASSERT_EQ(free.size(), 2u) << out;
  EXPECT_EQ(free[1], free[0]) << out;
  // A directory made in the new one raises its count to 3.
  const std::string below = run("3 log 0 maps mkdir d2 0,dir=" + made.inode);
  EXPECT_EQ(mkdirLine(below, "d2").parentLinks, "3") << below;
  EXPECT_EQ(mkdirLine(below, "d2").made, "mode 40755 nlink 2 uid 0 gid 0") << below;
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// The new directory's owner and group: the caller's, or the parent's group
// and its set-group-id bit when the parent has that bit.
TEST_P(FuseMountFs1, ANewDirectoryTakesTheCallersGroupOrItsSetGroupIdParents) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const auto run = [&](const std::string& args) { return adm("test qvsopen fs1 " + args).out; };
  const std::string mine = run("3 log 0 maps mkdir g7 0,gid=7,mode=1c0");
  EXPECT_EQ(mkdirLine(mine, "g7").made, "mode 40700 nlink 2 uid 0 gid 7") << mine << node.log();
  const std::string inherited = run("3 log 0 maps open 1 sgid 0 55 mkdir g55 0,gid=7");
  EXPECT_EQ(mkdirLine(inherited, "g55").made, "mode 42755 nlink 2 uid 0 gid 55") << inherited << node.log();
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// A refused mkdir enters nothing, leaves the parent's count and gives its
// inode back (the count before and after it equal).
TEST_P(FuseMountFs1, ARefusedMkdirLeavesNothing) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const auto run = [&](const std::string& args) { return adm("test qvsopen fs1 " + args).out; };
  const std::string made = run("3 log 0 maps create plain 42");
  const std::string plain = createdInode(made, "plain");
  ASSERT_FALSE(plain.empty()) << made << node.log();
  // One run: a mkdir that counts the free inodes, then each refusal, the
  // root's links made full last.
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"mkdir under 0,dir=" + plain, "mkdir under: err 20 "},         // the parent a regular file
      {"mkdir under 0,dir=4", "mkdir under: err 20 "},                // the parent a system file
      {"mkdir under 0,dir=3999999", "mkdir under: err "},             // no such parent
      {"mkdir plain 0", "mkdir plain: err 17 "},                      // a file's name
      {"mkdir under 0,uid=1000,gid=1000", "mkdir under: err 13 "},    // no write on the root
      // A parent of no links is a removed one, gone before its count
      // would rise to the 1 no directory has.
      {"open 1 nlink 0 0 mkdir under 0", "mkdir under: err 2 "},
      {"open 1 nlink 0 65535 mkdir under 0", "mkdir under: err 31 "},  // the root's links full
  };
  std::string all = "3 log 0 maps mkdir counted 0";
  for (const auto& st : steps) all += " " + st.first;
  const std::string out = run(all + " lookup under");
  ASSERT_FALSE(mkdirLine(out, "counted").inode.empty()) << out << node.log();
  for (const auto& st : steps) EXPECT_TRUE(has(out, st.second)) << st.first << "\n" << out;
  EXPECT_FALSE(has(out, "mkdir under: err 0 ")) << out;
  EXPECT_TRUE(has(out, "lookup under: err 2 ")) << out;
  // Every refused one gave its inode back.
  const std::vector<std::string> free = freeCounts(out);
  ASSERT_EQ(free.size(), steps.size() + 1) << out;
  for (const std::string& f : free) EXPECT_EQ(f, free[0]) << out;
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// A daemon killed after two mkdirs (one through the mount, then one whose
// request forces the log, and with it the first's records) finds both
// once it restarts: its log replayed, the mount served again, the new
// directories with their links, ".." and room for names.
TEST_P(FuseMountFs1, DirectoriesMadeBeforeTheDaemonsKillAreThereAfterItsLogIsReplayed) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  struct stat root {};
  ASSERT_EQ(stat(mnt.c_str(), &root), 0) << strerror(errno);
  ASSERT_EQ(mkdir((mnt + "/viaMount").c_str(), 0755), 0) << strerror(errno) << node.kernel.log();
  const std::string forced = adm("test qvsopen fs1 3 mkdir forced 0,sync").out;
  const MkdirLine made = mkdirLine(forced, "forced");
  ASSERT_FALSE(made.inode.empty()) << forced << node.log();
  node.killDaemon();
  node.startDaemon();
  ASSERT_TRUE(node.waitForLog("Remounted /dev/fs1\n", ReadyMs)) << node.log();
  EXPECT_EQ(node.log().find("unmounted by the system"), std::string::npos) << node.log();
  struct stat st {};
  ASSERT_TRUE(eventually([&] { return stat(mnt.c_str(), &st) == 0; }, std::chrono::milliseconds(ReadyMs)))
      << strerror(errno) << node.kernel.log();
  EXPECT_EQ(st.st_nlink, root.st_nlink + 2);
  for (const char* name : {"viaMount", "forced"}) {
    SCOPED_TRACE(name);
    const std::string dir = mnt + "/" + name;
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << strerror(errno) << node.kernel.log();
    EXPECT_EQ(st.st_mode, S_IFDIR | 0755u);
    EXPECT_EQ(st.st_nlink, 2u);
    int err = 0;
    const std::map<std::string, ino_t> names = namesIn(dir, &err);
    EXPECT_EQ(err, 0) << strerror(err);
    EXPECT_EQ(names.size(), 2u);
    EXPECT_EQ(names.count(".."), 1u);
    // Its replayed first block takes a name.
    EXPECT_EQ(mkdir((dir + "/below").c_str(), 0755), 0) << strerror(errno) << node.kernel.log();
    EXPECT_EQ(namesIn(dir, &err).count("below"), 1u);
  }
  EXPECT_EQ(std::to_string(st.st_ino), made.inode);
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// A hard link made through the mount: both names show one inode of two
// links (three with a third name in a directory), its change time the
// link's and its modification time kept; every name is listed with that
// inode, and the root gains no link. Refusals change no count.
TEST_P(FuseMountFs1, AHardLinkGivesTheFileAnotherNameOfTheSameInode) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const auto count = [&](int type) {
    const std::map<int, unsigned> m = mailboxRequests(node);
    return m.count(type) ? m.at(type) : 0u;
  };
  const std::string a = mnt + "/a", b = mnt + "/b";
  const int fd = open(a.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << strerror(errno) << node.kernel.log();
  ASSERT_EQ(close(fd), 0);
  ASSERT_EQ(mkdir((mnt + "/d").c_str(), 0755), 0) << strerror(errno);
  struct stat before {}, root {};
  ASSERT_EQ(stat(a.c_str(), &before), 0) << strerror(errno);
  ASSERT_EQ(stat(mnt.c_str(), &root), 0) << strerror(errno);
  EXPECT_EQ(before.st_nlink, 1u);
  // The link comes at a later time than the create's and the mkdir's, as
  // the clock shows.
  const time_t last = std::max(before.st_ctime, root.st_mtime);
  ASSERT_TRUE(eventually([&] { return time(nullptr) > last; }, std::chrono::milliseconds(ReadyMs)));
  const unsigned links = count(MBLinkFileType);
  ASSERT_EQ(link(a.c_str(), b.c_str()), 0) << strerror(errno) << node.log() << node.kernel.log();
  EXPECT_EQ(count(MBLinkFileType), links + 1);
  struct stat sa {}, sb {};
  ASSERT_EQ(stat(a.c_str(), &sa), 0) << strerror(errno);
  ASSERT_EQ(stat(b.c_str(), &sb), 0) << strerror(errno);
  EXPECT_EQ(sa.st_ino, before.st_ino);
  EXPECT_EQ(sb.st_ino, before.st_ino);
  EXPECT_EQ(sa.st_nlink, 2u);
  EXPECT_EQ(sb.st_nlink, 2u);
  EXPECT_EQ(sb.st_mode, S_IFREG | 0644u);
  EXPECT_GT(sa.st_ctime, before.st_ctime);
  EXPECT_EQ(sa.st_mtime, before.st_mtime);
  EXPECT_EQ(sa.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  ASSERT_EQ(link(b.c_str(), (mnt + "/d/c").c_str()), 0) << strerror(errno) << node.kernel.log();
  ASSERT_EQ(stat((mnt + "/d/c").c_str(), &sb), 0) << strerror(errno);
  EXPECT_EQ(sb.st_ino, before.st_ino);
  EXPECT_EQ(sb.st_nlink, 3u);
  int err = 0;
  const std::map<std::string, ino_t> names = namesIn(mnt, &err);
  EXPECT_EQ(err, 0) << strerror(err);
  ASSERT_EQ(names.count("a") + names.count("b"), 2u);
  EXPECT_EQ(names.at("a"), before.st_ino);
  EXPECT_EQ(names.at("b"), before.st_ino);
  EXPECT_EQ(namesIn(mnt + "/d", &err).count("c"), 1u);
  struct stat rootAfter {};
  ASSERT_EQ(stat(mnt.c_str(), &rootAfter), 0) << strerror(errno);
  EXPECT_EQ(rootAfter.st_nlink, root.st_nlink);
  EXPECT_GT(rootAfter.st_mtime, root.st_mtime) << "the root gained names";

  // The refusals, as the system's link gives them.
  const std::string top = mnt;
  const auto linkTo = [](const std::string& from) {
    return [from](std::string name) {
      return [from, name] { return link(from.c_str(), name.c_str()) == 0 ? 0 : errno; };
    };
  };
  expectRefusals(top,
                 {
                     {"a taken name", "b", 0, EEXIST},
                     {"a directory's name", "d", 0, EEXIST},
                     {"a name of 256 bytes", std::string(256, 'n'), 0, ENAMETOOLONG},
                     {"below a missing directory", "none/x", 0, ENOENT},
                     {"a user without write on the root", "denied", 1000, EACCES},
                 },
                 linkTo(a), node.kernel.log());
  expectRefusals(top, {{"a missing file", "fromNone", 0, ENOENT}}, linkTo(top + "/none"), node.kernel.log());
  expectRefusals(top, {{"a directory", "dirLink", 0, EPERM}}, linkTo(top + "/d"), node.kernel.log());
  for (const char* gone : {"/denied", "/fromNone", "/dirLink"}) EXPECT_EQ(statErrno((top + gone).c_str()), ENOENT);
  ASSERT_EQ(stat(a.c_str(), &sa), 0) << strerror(errno);
  EXPECT_EQ(sa.st_nlink, 3u);
  // The longest name there may be is made.
  EXPECT_EQ(link(a.c_str(), (top + "/" + std::string(255, 'l')).c_str()), 0) << strerror(errno);
  ASSERT_EQ(stat(a.c_str(), &sa), 0) << strerror(errno);
  EXPECT_EQ(sa.st_nlink, 4u);
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// The fields a "link NAME:" line shows: its result, the target's links and
// the directory's.
struct LinkLine {
  std::string err, targetLinks, dirLinks;
};
LinkLine linkLine(const std::string& out, const std::string& name) {
  std::smatch m;
  const std::regex re("link " + name + ": err (\\d+) target mode \\d+ nlink (\\d+) uid \\d+ gid \\d+ "
                      "dir mode \\d+ nlink (\\d+) ");
  if (!std::regex_search(out, m, re)) return {};
  return {m[1].str(), m[2].str(), m[3].str()};
}

// The daemon's link as the kernel's request calls it, on the mounted fs1:
// what the system's link cannot ask (a target of another generation or of
// a snapshot, a directory, a count at its limit) is refused there, and
// nothing refused changes a count or enters a name.
TEST_P(FuseMountFs1, TheDaemonsLinkRefusesWhatItCannotLinkAndChangesNothingThen) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const auto run = [&](const std::string& args) { return adm("test qvsopen fs1 " + args).out; };
  const std::string made = run("3 log 0 maps create plain 42 create taken 42 mkdir sub 0");
  const std::string plain = createdInode(made, "plain"), taken = createdInode(made, "taken");
  const std::string sub = mkdirLine(made, "sub").inode;
  ASSERT_FALSE(plain.empty() || taken.empty() || sub.empty()) << made << node.log();
  const std::string linked = run("3 link first " + plain + " lookup first");
  EXPECT_EQ(linkLine(linked, "first").err, "0") << linked << node.log();
  EXPECT_EQ(linkLine(linked, "first").targetLinks, "2") << linked;
  EXPECT_TRUE(has(linked, "lookup first: err 0 inode " + plain + " ")) << linked;
  struct Row {
    std::string name, target, err;
  };
  const std::vector<Row> rows = {
      {"taken", plain, "17"},                         // the name exists
      {"regen", plain + ",gen=1234", "2"},            // the inode is another file now
      {"insnap", plain + ",snap=1", "314"},           // a snapshot's file
      {"ofdir", sub, "1"},                            // a directory
      {"ofnone", "4294967295", "22"},                 // no file
      {"infile", plain + ",dir=" + taken, "20"},      // into a regular file
      {"denied", plain + ",uid=1000,gid=1000", "13"},  // no write on the root
  };
  std::string all = "3";
  for (const Row& r : rows) all += " link " + r.name + " " + r.target;
  for (const Row& r : rows) all += " lookup " + r.name;
  const std::string out = run(all);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(has(out, "link " + r.name + ": err " + r.err + " ")) << out << node.log();
    if (r.name != "taken") {
      EXPECT_TRUE(has(out, "lookup " + r.name + ": err 2 ")) << out;
    }
  }
  // None of them changed the target's count: the next link makes it 3.
  const std::string next = run("3 link second " + plain);
  EXPECT_EQ(linkLine(next, "second").targetLinks, "3") << next << node.log();
  // A count at the limit: the link that reaches it is made, the next one
  // refused with the count kept.
  const std::string full = run("3 open 1,ino=" + plain + " nlink 0 65534 link max " + plain + " link over " + plain);
  EXPECT_EQ(linkLine(full, "max").err, "0") << full << node.log();
  EXPECT_EQ(linkLine(full, "max").targetLinks, "65535") << full;
  EXPECT_EQ(linkLine(full, "over").err, "31") << full;
  EXPECT_EQ(linkLine(full, "over").targetLinks, "65535") << full;
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// A daemon killed after two links (one through the mount, then one whose
// request forces the log, and with it the first's records) finds both once
// it restarts: the names, and the count of three its replayed log gives.
TEST_P(FuseMountFs1, LinksMadeBeforeTheDaemonsKillAreThereAfterItsLogIsReplayed) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string a = mnt + "/a";
  const int fd = open(a.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << strerror(errno) << node.kernel.log();
  ASSERT_EQ(close(fd), 0);
  struct stat st {};
  ASSERT_EQ(stat(a.c_str(), &st), 0) << strerror(errno);
  const ino_t ino = st.st_ino;
  ASSERT_EQ(link(a.c_str(), (mnt + "/viaMount").c_str()), 0) << strerror(errno) << node.kernel.log();
  const std::string forced = adm("test qvsopen fs1 3 link forced " + std::to_string(ino) + ",sync").out;
  ASSERT_EQ(linkLine(forced, "forced").err, "0") << forced << node.log();
  node.killDaemon();
  node.startDaemon();
  ASSERT_TRUE(node.waitForLog("Remounted /dev/fs1\n", ReadyMs)) << node.log();
  ASSERT_TRUE(eventually([&] { return stat(mnt.c_str(), &st) == 0; }, std::chrono::milliseconds(ReadyMs)))
      << strerror(errno) << node.kernel.log();
  for (const char* name : {"a", "viaMount", "forced"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(stat((mnt + "/" + name).c_str(), &st), 0) << strerror(errno) << node.kernel.log();
    EXPECT_EQ(st.st_ino, ino);
    EXPECT_EQ(st.st_nlink, 3u);
  }
  int err = 0;
  const std::map<std::string, ino_t> names = namesIn(mnt, &err);
  EXPECT_EQ(err, 0) << strerror(err);
  EXPECT_EQ(names.count("viaMount") + names.count("forced"), 2u);
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// The text readlink(2) gives for path with a buffer of room bytes, or
// "errno N".
std::string readlinkText(const std::string& path, size_t room) {
  std::vector<char> buf(room);
  const ssize_t n = readlink(path.c_str(), buf.data(), room);
  if (n < 0) return "errno " + std::to_string(errno);
  return std::string(buf.data(), size_t(n));
}

// A symbolic link made through the mount: its own attributes (a link of
// every permission, its size the text's length), its text read back whole
// or cut to a short buffer, the file it names reached through it; the
// longest text there may be, and the refusals.
TEST_P(FuseMountFs1, ASymbolicLinkMadeThroughTheMountIsReadAndFollowed) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const auto count = [&](int type) {
    const std::map<int, unsigned> m = mailboxRequests(node);
    return m.count(type) ? m.at(type) : 0u;
  };
  const std::string target = mnt + "/target";
  const int fd = open(target.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0640);
  ASSERT_GE(fd, 0) << strerror(errno) << node.kernel.log();
  ASSERT_EQ(close(fd), 0);
  struct stat file {};
  ASSERT_EQ(stat(target.c_str(), &file), 0) << strerror(errno);
  ASSERT_EQ(mkdir((mnt + "/d").c_str(), 0755), 0) << strerror(errno);

  const unsigned symlinks = count(MBSymlinkType);
  const std::string link = mnt + "/l";
  ASSERT_EQ(symlink("target", link.c_str()), 0) << strerror(errno) << node.log() << node.kernel.log();
  EXPECT_EQ(count(MBSymlinkType), symlinks + 1);
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0) << strerror(errno) << node.kernel.log();
  EXPECT_EQ(st.st_mode, S_IFLNK | 0777u);
  EXPECT_EQ(st.st_size, 6);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_NE(st.st_ino, file.st_ino);
  EXPECT_EQ(readlinkText(link, 1024), "target") << node.kernel.log();
  EXPECT_EQ(readlinkText(link, 3), "tar");
  // Followed, the link gives the file it names.
  struct stat through {};
  ASSERT_EQ(stat(link.c_str(), &through), 0) << strerror(errno) << node.kernel.log();
  EXPECT_EQ(through.st_ino, file.st_ino);
  EXPECT_EQ(through.st_mode, S_IFREG | 0640u);
  // A link inside a directory, naming a path back out of it.
  ASSERT_EQ(symlink("../d", (mnt + "/d/up").c_str()), 0) << strerror(errno);
  ASSERT_EQ(stat((mnt + "/d/up/up/up").c_str(), &through), 0) << strerror(errno);
  EXPECT_TRUE(S_ISDIR(through.st_mode));
  int err = 0;
  EXPECT_EQ(namesIn(mnt, &err).at("l"), st.st_ino);
  EXPECT_EQ(err, 0) << strerror(err);

  // The longest text there may be is kept whole; the two ends tell it
  // from a text cut or shifted.
  const std::string longest = "/" + std::string(1021, 'x') + "z";
  ASSERT_EQ(longest.size(), 1023u);
  ASSERT_EQ(symlink(longest.c_str(), (mnt + "/long").c_str()), 0) << strerror(errno) << node.kernel.log();
  EXPECT_EQ(readlinkText(mnt + "/long", 4096), longest);
  ASSERT_EQ(lstat((mnt + "/long").c_str(), &st), 0) << strerror(errno);
  EXPECT_EQ(st.st_size, 1023);

  const auto symlinkErrno = [](std::string name) {
    return [name] { return symlink("target", name.c_str()) == 0 ? 0 : errno; };
  };
  const unsigned before = count(MBSymlinkType);
  expectRefusals(mnt,
                 {
                     {"an existing link", "l", 0, EEXIST},
                     {"an existing file", "target", 0, EEXIST},
                     {"an existing directory", "d", 0, EEXIST},
                     {"a name of 256 bytes", std::string(256, 'n'), 0, ENAMETOOLONG},
                     {"below a regular file", "target/below", 0, ENOTDIR},
                     {"a user without write on the root", "denied", 1000, EACCES},
                 },
                 symlinkErrno, node.kernel.log());
  EXPECT_EQ(statErrno((mnt + "/denied").c_str()), ENOENT);
  // A text of 1024 bytes is refused before the daemon is asked.
  errno = 0;
  EXPECT_EQ(symlink((longest + "y").c_str(), (mnt + "/toolong").c_str()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG) << strerror(errno);
  EXPECT_EQ(count(MBSymlinkType), before);
  EXPECT_EQ(readlinkText(mnt + "/toolong", 16), "errno " + std::to_string(ENOENT));
  // Only a link has a text.
  EXPECT_EQ(readlinkText(target, 16), "errno " + std::to_string(EINVAL));
  EXPECT_EQ(readlinkText(mnt + "/d", 16), "errno " + std::to_string(EINVAL));
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// The daemon's symlink as the kernel's request calls it (console): a link
// of every permission whose size is its text's length, an empty text
// (which no system call makes) read back empty through the mount, the
// caller's group or a set-group-id parent's (without the bit); a taken
// name is refused and gives its inode back.
TEST_P(FuseMountFs1, TheDaemonsSymlinkKeepsItsTextAndOwnerAndRefusesATakenName) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string out = adm("test qvsopen fs1 3 log 0 maps symlink s target 0 symlink e - 0 symlink g7 t 0,gid=7 "
                              "symlink s other 0 open 1 sgid 0 55 symlink g55 t 0,gid=7")
                              .out;
  const auto made = [&](const std::string& name) {
    std::smatch m;
    const std::regex re("symlink " + name + ": err 0 inode \\d+ gen 0x[0-9A-F]{8} made (mode \\d+ nlink \\d+ uid "
                        "\\d+ gid \\d+ size \\d+)\n");
    return std::regex_search(out, m, re) ? m[1].str() : "";
  };
  EXPECT_EQ(made("s"), "mode 120777 nlink 1 uid 0 gid 0 size 6") << out << node.log();
  EXPECT_EQ(made("e"), "mode 120777 nlink 1 uid 0 gid 0 size 0") << out;
  EXPECT_EQ(made("g7"), "mode 120777 nlink 1 uid 0 gid 7 size 1") << out;
  EXPECT_EQ(made("g55"), "mode 120777 nlink 1 uid 0 gid 55 size 1") << out;
  EXPECT_TRUE(has(out, "symlink s: err 17 inode -1 ")) << out;
  const std::vector<std::string> free = freeCounts(out);
  ASSERT_EQ(free.size(), 5u) << out;
  EXPECT_EQ(free[3], free[2]) << out;
  EXPECT_EQ(readlinkText(mnt + "/s", 1024), "target") << node.kernel.log();
  EXPECT_EQ(readlinkText(mnt + "/e", 1024), "") << node.kernel.log();
  struct stat st {};
  ASSERT_EQ(lstat((mnt + "/e").c_str(), &st), 0) << strerror(errno);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// A link made before the daemon's kill (its records forced by a later
// mkdir's) is there once the log is replayed: its text, its size, the file
// it names.
TEST_P(FuseMountFs1, ALinkMadeBeforeTheDaemonsKillIsThereAfterItsLogIsReplayed) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  ASSERT_EQ(mkdir((mnt + "/named").c_str(), 0755), 0) << strerror(errno);
  const std::string text = "named/" + std::string(200, 'p') + "/" + std::string(200, 'q');
  ASSERT_EQ(symlink("named", (mnt + "/l").c_str()), 0) << strerror(errno) << node.kernel.log();
  ASSERT_EQ(symlink(text.c_str(), (mnt + "/dangling").c_str()), 0) << strerror(errno);
  struct stat before {};
  ASSERT_EQ(lstat((mnt + "/l").c_str(), &before), 0) << strerror(errno);
  struct stat st {};
  ASSERT_NO_FATAL_FAILURE(killOnceLoggedAndSee(mnt + "/l", &st));
  EXPECT_EQ(st.st_ino, before.st_ino);
  EXPECT_EQ(st.st_mode, S_IFLNK | 0777u);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(readlinkText(mnt + "/l", 1024), "named") << node.kernel.log();
  ASSERT_EQ(stat((mnt + "/l").c_str(), &st), 0) << strerror(errno);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(readlinkText(mnt + "/dangling", 1024), text);
  EXPECT_EQ(statErrno((mnt + "/dangling").c_str()), ENOENT);
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

int makeFile(const std::string& path) {
  const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  if (fd < 0) return errno;
  return close(fd) == 0 ? 0 : errno;
}

// Names removed through the mount: a file's name and an empty directory
// gone from the listing and from a lookup, one request each, the parent's
// links one down for a directory; the names made again afterwards.
TEST_P(FuseMountFs1, RmAndRmdirThroughTheMountRemoveTheNames) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const auto count = [&](int type) {
    const std::map<int, unsigned> m = mailboxRequests(node);
    return m.count(type) ? m.at(type) : 0u;
  };
  struct stat root {};
  ASSERT_EQ(stat(mnt.c_str(), &root), 0) << strerror(errno);
  const std::string file = mnt + "/f", dir = mnt + "/d";
  ASSERT_EQ(makeFile(file), 0) << node.kernel.log();
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << strerror(errno) << node.kernel.log();
  ASSERT_EQ(makeFile(dir + "/inner"), 0) << node.kernel.log();
  const unsigned removes = count(MBRemoveFileType), rmdirs = count(MBRmdirType);

  ASSERT_EQ(unlink(file.c_str()), 0) << strerror(errno) << node.log() << node.kernel.log();
  EXPECT_EQ(count(MBRemoveFileType), removes + 1);
  EXPECT_EQ(statErrno(file.c_str()), ENOENT);
  ASSERT_EQ(unlink((dir + "/inner").c_str()), 0) << strerror(errno) << node.kernel.log();
  ASSERT_EQ(rmdir(dir.c_str()), 0) << strerror(errno) << node.log() << node.kernel.log();
  EXPECT_EQ(count(MBRmdirType), rmdirs + 1);
  EXPECT_EQ(statErrno(dir.c_str()), ENOENT);
  int err = 0;
  const std::map<std::string, ino_t> names = namesIn(mnt, &err);
  EXPECT_EQ(err, 0) << strerror(err);
  EXPECT_EQ(names.count("f"), 0u);
  EXPECT_EQ(names.count("d"), 0u);
  struct stat st {};
  ASSERT_EQ(stat(mnt.c_str(), &st), 0) << strerror(errno);
  EXPECT_EQ(st.st_nlink, root.st_nlink) << "the removed directory's link is gone";
  // The daemon's lookup agrees.
  const std::string looked = adm("test qvsopen fs1 3 lookup f lookup d").out;
  EXPECT_TRUE(has(looked, "lookup f: err 2 ")) << looked;
  EXPECT_TRUE(has(looked, "lookup d: err 2 ")) << looked;

  // Made again, each name names a new file.
  ASSERT_EQ(makeFile(file), 0) << node.kernel.log();
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << strerror(errno) << node.kernel.log();
  ASSERT_EQ(stat(dir.c_str(), &st), 0) << strerror(errno);
  EXPECT_EQ(st.st_mode, S_IFDIR | 0700u);
  EXPECT_EQ(st.st_nlink, 2u);
  ASSERT_EQ(stat(file.c_str(), &st), 0) << strerror(errno);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// Removals the system refuses, as the kernel maps them: each leaves the
// name where it was.
TEST_P(FuseMountFs1, RefusedRemovalsLeaveTheNames) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  ASSERT_EQ(makeFile(mnt + "/file"), 0) << node.kernel.log();
  ASSERT_EQ(mkdir((mnt + "/full").c_str(), 0755), 0) << strerror(errno);
  ASSERT_EQ(makeFile(mnt + "/full/inner"), 0) << node.kernel.log();
  ASSERT_EQ(mkdir((mnt + "/parent").c_str(), 0755), 0) << strerror(errno);
  ASSERT_EQ(mkdir((mnt + "/parent/sub").c_str(), 0755), 0) << strerror(errno);
  ASSERT_EQ(mkdir((mnt + "/empty").c_str(), 0755), 0) << strerror(errno);
  // A sticky directory everyone may write, with a file of uid 1000.
  const std::string sticky = adm("test qvsopen fs1 3 mkdir sticky 0,mode=3ff").out;
  ASSERT_FALSE(mkdirLine(sticky, "sticky").inode.empty()) << sticky << node.log();
  ASSERT_EQ(asUserInRoot(mnt, 1000, [] { return makeFile("sticky/owned"); }), 0) << node.kernel.log();

  const auto unlinkErrno = [](std::string name) {
    return [name] { return unlink(name.c_str()) == 0 ? 0 : errno; };
  };
  const auto rmdirErrno = [](std::string name) {
    return [name] { return rmdir(name.c_str()) == 0 ? 0 : errno; };
  };
  const std::string top = mnt;
  expectRefusals(top,
                 {
                     {"no such name", "missing", 0, ENOENT},
                     {"a directory", "empty", 0, EISDIR},
                     {"below a file", "file/below", 0, ENOTDIR},
                     {"a user without write on the root", "file", 1000, EACCES},
                     {"a sticky directory's file of another user", "sticky/owned", 1001, EPERM},
                 },
                 unlinkErrno, node.kernel.log());
  expectRefusals(top,
                 {
                     {"no such name", "missing", 0, ENOENT},
                     {"a file", "file", 0, ENOTDIR},
                     {"a directory with a file", "full", 0, ENOTEMPTY},
                     {"a directory with a directory", "parent", 0, ENOTEMPTY},
                     {"a user without write on the root", "empty", 1000, EACCES},
                     {"the directory itself", "empty/.", 0, EINVAL},
                     {"its parent", "empty/..", 0, ENOTEMPTY},
                 },
                 rmdirErrno, node.kernel.log());
  for (const char* name : {"file", "full/inner", "parent/sub", "empty", "sticky/owned"})
    EXPECT_EQ(statErrno((top + "/" + name).c_str()), 0) << name;
  // The daemon refuses what the kernel would let through: a caller who is
  // neither the sticky directory's owner nor the file's.
  const std::string out = adm("test qvsopen fs1 3 remove owned 0,dir=" + mkdirLine(sticky, "sticky").inode +
                              ",uid=1001,gid=1001")
                              .out;
  EXPECT_TRUE(has(out, "remove owned: err 1 ")) << out;
  // The owner of the file may, and so may uid 0 in any directory.
  EXPECT_EQ(asUserInRoot(mnt, 1000, [] { return unlink("sticky/owned") == 0 ? 0 : errno; }), 0)
      << node.kernel.log();
  EXPECT_EQ(unlinkErrno(top + "/full/inner")(), 0);
  EXPECT_EQ(rmdirErrno(top + "/full")(), 0);
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// The last name of an open file removed: the open still finds the file,
// and the inode stays allocated, marked to be deleted in the map, while an
// open of the kernel's or of the daemon's own holds it.
TEST_P(FuseMountFs1, AnOpenFileRemovedKeepsItsInodeMarkedToBeDeleted) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string file = mnt + "/open";
  const int fd = open(file.c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
  ASSERT_GE(fd, 0) << strerror(errno) << node.kernel.log();
  struct stat before {};
  ASSERT_EQ(fstat(fd, &before), 0) << strerror(errno);
  ASSERT_EQ(unlink(file.c_str()), 0) << strerror(errno) << node.log() << node.kernel.log();
  EXPECT_EQ(statErrno(file.c_str()), ENOENT);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0) << strerror(errno) << node.kernel.log();
  EXPECT_EQ(st.st_ino, before.st_ino);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  const std::string ino = std::to_string(before.st_ino);
  const std::string held = adm("test qvsopen fs1 3 inode " + ino).out;
  EXPECT_TRUE(has(held, "inode " + ino + ": err 0 ToBeDeleted")) << held;
  EXPECT_EQ(close(fd), 0);

  // An open the daemon holds itself, the file's last name removed.
  const std::string out = adm("test qvsopen fs1 3 log 0 maps create held 42,inst remove held 0 lookup held").out;
  const std::string made = createdInode(out, "held");
  ASSERT_FALSE(made.empty()) << out << node.log();
  EXPECT_TRUE(has(out, "remove held: err 0 inode " + made + " ")) << out;
  EXPECT_TRUE(has(out, "inode " + made + ": err 0 ToBeDeleted")) << out;
  EXPECT_TRUE(has(out, "lookup held: err 2 ")) << out;
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// The last close of a removed file destroys it: its inode is free in the
// map again. The close is the held instance's at the command's end, or the
// removal's own instance when nothing else has the file open.
TEST_P(FuseMountFs1, ARemovedFileIsFreedAtItsLastClose) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string out = adm("test qvsopen fs1 3 log 0 maps create held 42,inst create gone 42 remove held 0 "
                              "remove gone 0").out;
  const std::string held = createdInode(out, "held"), gone = createdInode(out, "gone");
  ASSERT_FALSE(held.empty() || gone.empty()) << out << node.log();
  EXPECT_TRUE(has(out, "inode " + held + ": err 0 ToBeDeleted")) << out;
  EXPECT_TRUE(has(out, "inode " + gone + ": err 0 InodeFree")) << out << node.log();
  const std::string after = adm("test qvsopen fs1 3 inode " + held + " inode " + gone).out;
  EXPECT_TRUE(has(after, "inode " + held + ": err 0 InodeFree")) << after << node.log();
  EXPECT_TRUE(has(after, "inode " + gone + ": err 0 InodeFree")) << after;
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// The daemon's remove and rmdir as the kernel's requests call them, with
// what the kernel never sends: a name that names another file than the
// caller believes (followed for any generation, left for a given one), a
// stale generation, a directory to remove, a file to rmdir.
TEST_P(FuseMountFs1, TheDaemonsRemovalFollowsTheNameOrRefusesAsTheCallerAsks) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const auto run = [&](const std::string& args) { return adm("test qvsopen fs1 " + args).out; };
  const std::string made = run("3 log 0 maps create a 42 create b 42 mkdir d 0 mkdir e 0");
  const std::string a = createdInode(made, "a"), b = createdInode(made, "b");
  const std::string d = mkdirLine(made, "d").inode, rootLinks = mkdirLine(made, "e").parentLinks;
  ASSERT_FALSE(a.empty() || b.empty() || d.empty() || rootLinks.empty()) << made << node.log();
  ASSERT_EQ(makeFile(mnt + "/d/inner"), 0) << node.kernel.log();
  const std::vector<std::pair<std::string, std::string>> steps = {
      // b's name believed to be a's, of a's generation (the first, 65536,
      // in stored form): nothing removed.
      {"remove b 0,ino=" + a + ",gen=100", "remove b: err 0 inode " + a + " "},
      {"lookup b", "lookup b: err 0 inode " + b + " "},
      // a generation whose low 16 bits the entry does not have (65537)
      {"remove a 0,ino=" + a + ",gen=1000100", "remove a: err 2 "},
      {"remove d 0", "remove d: err 21 "},
      {"rmdir a 0", "rmdir a: err 20 "},
      {"rmdir d 0", "rmdir d: err 17 "},
      {"rmdir missing 0,ino=" + a, "rmdir missing: err 2 "},
      {"remove missing 0", "remove missing: err 2 "},
      {"remove a 0,uid=1000,gid=1000", "remove a: err 13 "},
      // Believed to be a's, with any generation: b's name is followed.
      {"remove b 0,ino=" + a, "remove b: err 0 inode " + b + " "},
      {"lookup b", "lookup b: err 2 "},
      {"lookup a", "lookup a: err 0 inode " + a + " "},
      {"rmdir e 0", "rmdir e: err 0 "},
  };
  std::string all = "3";
  for (const auto& st : steps) all += " " + st.first;
  const std::string out = run(all);
  for (const auto& st : steps) EXPECT_TRUE(has(out, st.second)) << st.first << "\n" << out;
  // Only e's link left the root.
  EXPECT_TRUE(has(out, "rmdir e: err 0 inode " + mkdirLine(made, "e").inode + " gen 0x")) << out;
  struct stat st {};
  ASSERT_EQ(stat(mnt.c_str(), &st), 0) << strerror(errno);
  EXPECT_EQ(std::to_string(st.st_nlink), std::to_string(std::stoi(rootLinks) - 1));
  // Nothing else had b or e open: the removal's own close freed them, e
  // with its logged directory block never written.
  EXPECT_TRUE(has(out, "inode " + b + ": err 0 InodeFree")) << out;
  EXPECT_TRUE(has(out, "inode " + mkdirLine(made, "e").inode + ": err 0 InodeFree")) << out;
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// Removals before a kill -9 of the daemon hold after its restart: its log,
// forced by a later request, replays the deletes and the link counts.
TEST_P(FuseMountFs1, RemovalsBeforeTheDaemonsKillHoldAfterItsLogIsReplayed) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  struct stat root {};
  ASSERT_EQ(stat(mnt.c_str(), &root), 0) << strerror(errno);
  ASSERT_EQ(makeFile(mnt + "/gone"), 0) << node.kernel.log();
  ASSERT_EQ(makeFile(mnt + "/kept"), 0) << node.kernel.log();
  ASSERT_EQ(mkdir((mnt + "/dgone").c_str(), 0755), 0) << strerror(errno);
  ASSERT_EQ(unlink((mnt + "/gone").c_str()), 0) << strerror(errno) << node.kernel.log();
  ASSERT_EQ(rmdir((mnt + "/dgone").c_str()), 0) << strerror(errno) << node.kernel.log();
  const std::string forced = adm("test qvsopen fs1 3 mkdir forced 0,sync").out;
  ASSERT_FALSE(mkdirLine(forced, "forced").inode.empty()) << forced << node.log();
  node.killDaemon();
  node.startDaemon();
  ASSERT_TRUE(node.waitForLog("Remounted /dev/fs1\n", ReadyMs)) << node.log();
  struct stat st {};
  ASSERT_TRUE(eventually([&] { return stat(mnt.c_str(), &st) == 0; }, std::chrono::milliseconds(ReadyMs)))
      << strerror(errno) << node.kernel.log();
  EXPECT_EQ(st.st_nlink, root.st_nlink + 1) << "only forced is the root's";
  int err = 0;
  const std::map<std::string, ino_t> names = namesIn(mnt, &err);
  EXPECT_EQ(err, 0) << strerror(err);
  EXPECT_EQ(names.count("gone"), 0u);
  EXPECT_EQ(names.count("dgone"), 0u);
  EXPECT_EQ(names.count("kept"), 1u);
  EXPECT_EQ(names.count("forced"), 1u);
  EXPECT_EQ(statErrno((mnt + "/gone").c_str()), ENOENT);
  // The names are free to be made again.
  EXPECT_EQ(makeFile(mnt + "/gone"), 0) << node.kernel.log();
  EXPECT_EQ(mkdir((mnt + "/dgone").c_str(), 0755), 0) << strerror(errno);
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

nlink_t linksOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

// The inode a directory's ".." names, as the daemon reads it.
std::string dotDotOf(VlexdNode& n, ino_t dir) {
  const std::string out = n.vlexadm("test qvsopen fs1 " + std::to_string(dir) + " lookup ..").out;
  const size_t at = out.find("lookup ..: err 0 inode ");
  if (at == std::string::npos) return out;
  const size_t from = at + strlen("lookup ..: err 0 inode ");
  return out.substr(from, out.find(' ', from) - from);
}

// Names renamed through the mount: within the root and into a directory,
// over an existing file (its inode then marked to be deleted), a directory
// moved to another parent (its ".." and both parents' counts) and over an
// empty directory; one request each; the daemon's lookups agree.
TEST_P(FuseMountFs1, RenamesThroughTheMountMoveNamesAndTheirCounts) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const auto count = [&] {
    const std::map<int, unsigned> m = mailboxRequests(node);
    return m.count(MBRenameType) ? m.at(MBRenameType) : 0u;
  };
  const std::string a = mnt + "/a", d1 = mnt + "/d1", d2 = mnt + "/d2";
  ASSERT_EQ(makeFile(a), 0) << node.kernel.log();
  ASSERT_EQ(mkdir(d1.c_str(), 0755), 0) << strerror(errno);
  ASSERT_EQ(mkdir(d2.c_str(), 0755), 0) << strerror(errno);
  const ino_t fileIno = inodeOf(a);
  const nlink_t rootLinks = linksOf(mnt);
  const unsigned before = count();

  ASSERT_EQ(rename(a.c_str(), (mnt + "/b").c_str()), 0) << strerror(errno) << node.log() << node.kernel.log();
  EXPECT_EQ(count(), before + 1);
  EXPECT_EQ(statErrno(a.c_str()), ENOENT);
  EXPECT_EQ(inodeOf(mnt + "/b"), fileIno);
  ASSERT_EQ(rename((mnt + "/b").c_str(), (d1 + "/c").c_str()), 0) << strerror(errno) << node.log();
  EXPECT_EQ(inodeOf(d1 + "/c"), fileIno);
  EXPECT_EQ(linksOf(d1 + "/c"), 1u);
  EXPECT_EQ(linksOf(mnt), rootLinks) << "a file's move changes no directory's count";

  // Over an existing file: the old one's last link goes.
  ASSERT_EQ(makeFile(d1 + "/old"), 0) << node.kernel.log();
  const ino_t oldIno = inodeOf(d1 + "/old");
  ASSERT_EQ(rename((d1 + "/c").c_str(), (d1 + "/old").c_str()), 0) << strerror(errno) << node.log();
  EXPECT_EQ(inodeOf(d1 + "/old"), fileIno);
  EXPECT_EQ(statErrno((d1 + "/c").c_str()), ENOENT);
  const std::string state = adm("test qvsopen fs1 3 inode " + std::to_string(oldIno)).out;
  EXPECT_TRUE(unlinkedInMap(state, std::to_string(oldIno))) << state;

  // A directory to another parent.
  ASSERT_EQ(mkdir((d1 + "/sub").c_str(), 0755), 0) << strerror(errno);
  ASSERT_EQ(makeFile(d1 + "/sub/inner"), 0) << node.kernel.log();
  const ino_t subIno = inodeOf(d1 + "/sub");
  ASSERT_EQ(linksOf(d1), 3u);
  ASSERT_EQ(rename((d1 + "/sub").c_str(), (d2 + "/sub").c_str()), 0) << strerror(errno) << node.log();
  EXPECT_EQ(linksOf(d1), 2u);
  EXPECT_EQ(linksOf(d2), 3u);
  EXPECT_EQ(inodeOf(d2 + "/sub"), subIno);
  EXPECT_EQ(statErrno((d2 + "/sub/inner").c_str()), 0);
  EXPECT_EQ(dotDotOf(node, subIno), std::to_string(inodeOf(d2)));

  // Over an empty directory of another parent: that parent's count stays,
  // the replaced directory's inode is marked to be deleted.
  ASSERT_EQ(mkdir((d1 + "/empty").c_str(), 0755), 0) << strerror(errno);
  const ino_t emptyIno = inodeOf(d1 + "/empty");
  ASSERT_EQ(rename((d2 + "/sub").c_str(), (d1 + "/empty").c_str()), 0) << strerror(errno) << node.log();
  EXPECT_EQ(linksOf(d1), 3u);
  EXPECT_EQ(linksOf(d2), 2u);
  EXPECT_EQ(inodeOf(d1 + "/empty"), subIno);
  EXPECT_EQ(dotDotOf(node, subIno), std::to_string(inodeOf(d1)));
  const std::string gone = adm("test qvsopen fs1 3 inode " + std::to_string(emptyIno)).out;
  EXPECT_TRUE(unlinkedInMap(gone, std::to_string(emptyIno))) << gone;

  // Within one directory, a directory over an empty one: the common
  // parent loses the replaced directory's link.
  ASSERT_EQ(mkdir((d2 + "/x").c_str(), 0755), 0) << strerror(errno);
  ASSERT_EQ(mkdir((d2 + "/y").c_str(), 0755), 0) << strerror(errno);
  ASSERT_EQ(linksOf(d2), 4u);
  ASSERT_EQ(rename((d2 + "/x").c_str(), (d2 + "/y").c_str()), 0) << strerror(errno) << node.log();
  EXPECT_EQ(linksOf(d2), 3u);
  int err = 0;
  const std::map<std::string, ino_t> names = namesIn(d2, &err);
  EXPECT_EQ(err, 0) << strerror(err);
  EXPECT_EQ(names.count("x"), 0u);
  EXPECT_EQ(names.count("y"), 1u);
  const std::string looked = adm("test qvsopen fs1 3 lookup a lookup b").out;
  EXPECT_TRUE(has(looked, "lookup a: err 2 ")) << looked;
  EXPECT_TRUE(has(looked, "lookup b: err 2 ")) << looked;
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// Renames the system refuses, as the kernel maps them: each leaves both
// names as they were.
TEST_P(FuseMountFs1, RefusedRenamesLeaveTheNames) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  for (const char* dir : {"full", "empty", "empty/sub"})
    ASSERT_EQ(mkdir((mnt + "/" + dir).c_str(), 0755), 0) << dir << strerror(errno);
  for (const char* file : {"file", "full/inner"}) ASSERT_EQ(makeFile(mnt + "/" + file), 0) << file;
  const std::string sticky = adm("test qvsopen fs1 3 mkdir sticky 0,mode=3ff").out;
  ASSERT_FALSE(mkdirLine(sticky, "sticky").inode.empty()) << sticky << node.log();
  ASSERT_EQ(asUserInRoot(mnt, 1000, [] { return makeFile("sticky/owned"); }), 0) << node.kernel.log();

  struct Row {
    const char* what;
    std::string from, to;
    uid_t uid;
    unsigned flags;
    int err;
  };
  const std::vector<Row> rows = {
      {"no such name", "missing", "other", 0, 0, ENOENT},
      {"a file over a directory", "file", "empty", 0, 0, EISDIR},
      {"a directory over a file", "full", "file", 0, 0, ENOTDIR},
      {"a directory over one that is not empty", "empty/sub", "full", 0, 0, ENOTEMPTY},
      {"a directory into itself", "empty", "empty/sub/below", 0, 0, EINVAL},
      {"a user without write on the root", "file", "moved", 1000, 0, EACCES},
      {"a sticky directory's file of another user", "sticky/owned", "sticky/taken", 1001, 0, EPERM},
      {"no replace", "file", "moved", 0, RENAME_NOREPLACE, EINVAL},
      {"an exchange", "file", "full", 0, RENAME_EXCHANGE, EINVAL},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string from = r.from, to = r.to;
    const unsigned flags = r.flags;
    const auto call = [from, to, flags] {
      return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0 ? 0 : errno;
    };
    EXPECT_EQ(asUserInRoot(mnt, r.uid, call), r.err) << node.kernel.log();
  }
  for (const char* name : {"file", "full/inner", "empty/sub", "sticky/owned"})
    EXPECT_EQ(statErrno((mnt + "/" + name).c_str()), 0) << name;
  for (const char* name : {"other", "moved", "sticky/taken"})
    EXPECT_EQ(statErrno((mnt + "/" + name).c_str()), ENOENT) << name;
  // The owner of the file may move it.
  EXPECT_EQ(asUserInRoot(mnt, 1000, [] { return rename("sticky/owned", "sticky/mine") == 0 ? 0 : errno; }), 0)
      << node.kernel.log();
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// The daemon's rename as the kernel's request calls it, with what the
// kernel refuses before it asks: a directory below itself (the ancestor
// walk) or into itself, a source name that names another file than the
// caller believes (followed), a destination that appeared meanwhile
// (replaced), the daemon's own sticky refusal.
TEST_P(FuseMountFs1, TheDaemonsRenameWalksAncestorsAndFollowsTheNames) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const auto run = [&](const std::string& args) { return adm("test qvsopen fs1 " + args).out; };
  ASSERT_EQ(mkdir((mnt + "/top").c_str(), 0755), 0) << strerror(errno);
  ASSERT_EQ(mkdir((mnt + "/top/mid").c_str(), 0755), 0) << strerror(errno);
  ASSERT_EQ(mkdir((mnt + "/top/mid/low").c_str(), 0755), 0) << strerror(errno);
  ASSERT_EQ(makeFile(mnt + "/p"), 0) << node.kernel.log();
  ASSERT_EQ(makeFile(mnt + "/q"), 0) << node.kernel.log();
  const std::string top = std::to_string(inodeOf(mnt + "/top")), mid = std::to_string(inodeOf(mnt + "/top/mid"));
  const std::string low = std::to_string(inodeOf(mnt + "/top/mid/low"));
  const std::string p = std::to_string(inodeOf(mnt + "/p")), q = std::to_string(inodeOf(mnt + "/q"));
  const std::string sticky = run("3 mkdir sticky 0,mode=3ff");
  const std::string st = mkdirLine(sticky, "sticky").inode;
  ASSERT_FALSE(st.empty()) << sticky;
  ASSERT_EQ(asUserInRoot(mnt, 1000, [] { return makeFile("sticky/owned"); }), 0) << node.kernel.log();
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"rename top x 0,to=" + low, "rename top x: err 22 "},
      {"rename top x 0,to=" + top, "rename top x: err 22 "},
      {"rename missing x 0,ino=" + p, "rename missing x: err 2 "},
      {"rename owned x 0,dir=" + st + ",uid=1001,gid=1001", "rename owned x: err 1 "},
      {"rename p x 0,uid=1000,gid=1000", "rename p x: err 13 "},
      // A directory's own names are neither moved nor replaced.
      {"rename .. x 0,dir=" + mid + ",ino=" + top, "rename .. x: err 22 "},
      {"rename p .. 0,to=" + mid, "rename p ..: err 22 "},
      // p's name believed q's: p moves.
      {"rename p s 0,ino=" + q, "rename p s: err 0 now " + p + " "},
      // s believed free: p, which has it now, is replaced by q.
      {"rename q s 0,tgt=-1", "rename q s: err 0 now " + q + " "},
      // p's last name gone and nothing holding it: freed.
      {"inode " + p, "inode " + p + ": err 0 InodeFree"},
      // A directory up to its grandparent.
      {"rename low l2 0,dir=" + mid + ",to=" + top, "rename low l2: err 0 now " + low + " "},
  };
  std::string all = "3";
  for (const auto& s : steps) all += " " + s.first;
  const std::string out = run(all);
  for (const auto& s : steps) EXPECT_TRUE(has(out, s.second)) << s.first << "\n" << out;
  EXPECT_EQ(dotDotOf(node, inodeOf(mnt + "/top/l2")), top);
  EXPECT_EQ(linksOf(mnt + "/top"), 4u);
  EXPECT_EQ(linksOf(mnt + "/top/mid"), 2u);
  // A new parent with the most links a count holds takes no directory.
  const std::string full = run("3 open 1 nlink 0 65535 rename mid m2 0,to=3,dir=" + top);
  EXPECT_TRUE(has(full, "rename mid m2: err 31 now -2 ")) << full;
  EXPECT_EQ(statErrno((mnt + "/top/mid").c_str()), 0);
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// Renames in opposite directions between two directories at once, files
// and directories: all complete (the locks are taken in one order), and
// every name ends where its rename moved it.
TEST_P(FuseMountFs1, RenamesInOppositeDirectionsAtOnceAllComplete) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string d1 = mnt + "/d1", d2 = mnt + "/d2";
  ASSERT_EQ(mkdir(d1.c_str(), 0755), 0) << strerror(errno);
  ASSERT_EQ(mkdir(d2.c_str(), 0755), 0) << strerror(errno);
  constexpr int Each = 24;
  // Odd names files, even names directories.
  const auto make = [](const std::string& path, int i) {
    if (i % 2) return makeFile(path);
    return mkdir(path.c_str(), 0755) == 0 ? 0 : errno;
  };
  for (int i = 0; i < Each; i++) {
    ASSERT_EQ(make(d1 + "/x" + std::to_string(i), i), 0) << i;
    ASSERT_EQ(make(d2 + "/y" + std::to_string(i), i), 0) << i;
  }
  std::atomic<int> failed{0};
  const auto mover = [&](const std::string& from, const std::string& to, const char* prefix) {
    for (int i = 0; i < Each; i++) {
      const std::string n = prefix + std::to_string(i);
      if (rename((from + "/" + n).c_str(), (to + "/" + n).c_str()) != 0) failed++;
    }
  };
  std::thread a(mover, d1, d2, "x"), b(mover, d2, d1, "y");
  a.join();
  b.join();
  EXPECT_EQ(failed.load(), 0) << node.log();
  int err = 0;
  const std::map<std::string, ino_t> in1 = namesIn(d1, &err), in2 = namesIn(d2, &err);
  EXPECT_EQ(err, 0) << strerror(err);
  for (int i = 0; i < Each; i++) {
    EXPECT_EQ(in2.count("x" + std::to_string(i)), 1u) << i;
    EXPECT_EQ(in1.count("y" + std::to_string(i)), 1u) << i;
  }
  EXPECT_EQ(in1.size(), size_t(Each) + 2);
  EXPECT_EQ(in2.size(), size_t(Each) + 2);
  // Half of each side are directories: each parent kept its count.
  EXPECT_EQ(linksOf(d1), nlink_t(2 + Each / 2));
  EXPECT_EQ(linksOf(d2), nlink_t(2 + Each / 2));
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// The log forced by a synchronous mkdir, the daemon killed with -9 and
// started again, and path found through the mount once it has remounted
// (each wait up to readyMs).
void restartAfterForcedLog(VlexdNode& n, const std::string& path, int readyMs) {
  const std::string forced = n.vlexadm("test qvsopen fs1 3 mkdir forced 0,sync").out;
  ASSERT_FALSE(mkdirLine(forced, "forced").inode.empty()) << forced << n.log();
  n.killDaemon();
  n.startDaemon();
  ASSERT_TRUE(n.waitForLog("Remounted /dev/fs1\n", readyMs)) << n.log();
  ASSERT_TRUE(eventually([&] { return statErrno(path.c_str()) == 0; }, std::chrono::milliseconds(readyMs)))
      << n.kernel.log();
}

// Renames before a kill -9 of the daemon hold after its restart: the log,
// forced by a later request, replays the compound records.
TEST_P(FuseMountFs1, RenamesBeforeTheDaemonsKillHoldAfterItsLogIsReplayed) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  ASSERT_EQ(makeFile(mnt + "/f"), 0) << node.kernel.log();
  ASSERT_EQ(makeFile(mnt + "/over"), 0) << node.kernel.log();
  ASSERT_EQ(mkdir((mnt + "/from").c_str(), 0755), 0) << strerror(errno);
  ASSERT_EQ(mkdir((mnt + "/into").c_str(), 0755), 0) << strerror(errno);
  ASSERT_EQ(mkdir((mnt + "/from/moved").c_str(), 0755), 0) << strerror(errno);
  const ino_t f = inodeOf(mnt + "/f"), moved = inodeOf(mnt + "/from/moved");
  ASSERT_EQ(rename((mnt + "/f").c_str(), (mnt + "/over").c_str()), 0) << strerror(errno) << node.log();
  ASSERT_EQ(rename((mnt + "/from/moved").c_str(), (mnt + "/into/moved").c_str()), 0) << strerror(errno);
  ASSERT_EQ(rename((mnt + "/over").c_str(), (mnt + "/into/g").c_str()), 0) << strerror(errno);
  ASSERT_NO_FATAL_FAILURE(restartAfterForcedLog(node, mnt + "/into", ReadyMs));
  int err = 0;
  const std::map<std::string, ino_t> root = namesIn(mnt, &err), into = namesIn(mnt + "/into", &err);
  EXPECT_EQ(root.count("f"), 0u);
  EXPECT_EQ(root.count("over"), 0u);
  ASSERT_EQ(into.count("g"), 1u);
  EXPECT_EQ(into.at("g"), f);
  ASSERT_EQ(into.count("moved"), 1u);
  EXPECT_EQ(into.at("moved"), moved);
  EXPECT_EQ(namesIn(mnt + "/from", &err).count("moved"), 0u);
  EXPECT_EQ(linksOf(mnt + "/from"), 2u);
  EXPECT_EQ(linksOf(mnt + "/into"), 3u);
  EXPECT_EQ(dotDotOf(node, moved), std::to_string(inodeOf(mnt + "/into")));
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// A change of a file's attributes through the mount by a caller (0: root;
// another uid u runs as u:u with no other group) on a file made for the
// row: its owner and mode set by root first. err is the caller's errno;
// mode, uid and gid what stat shows after it (refused: unchanged).
struct SetattrRow {
  const char* what;
  bool dir;
  uid_t owner;
  gid_t group;
  mode_t before;
  uid_t caller;
  std::function<int(const char*)> change;
  int err;
  mode_t mode;
  uid_t uid;
  gid_t gid;
};

std::function<int(const char*)> chmodTo(mode_t m) {
  return [m](const char* p) { return chmod(p, m) == 0 ? 0 : errno; };
}
std::function<int(const char*)> chownTo(uid_t u, gid_t g) {
  return [u, g](const char* p) { return chown(p, u, g) == 0 ? 0 : errno; };
}
// utimensat with both times now (null) or both given.
std::function<int(const char*)> touchTimes(const timespec* t) {
  const bool given = t != nullptr;
  const timespec a = given ? t[0] : timespec{}, m = given ? t[1] : timespec{};
  return [given, a, m](const char* p) {
    const timespec ts[2] = {a, m};
    return utimensat(AT_FDCWD, p, given ? ts : nullptr, 0) == 0 ? 0 : errno;
  };
}

// Who may change what: the owner or root the mode, root alone the owner,
// the owner a group of its own; set-id and sticky bits an unprivileged
// caller cannot keep; the times now for anyone who may write, given times
// for the owner alone.
TEST_P(FuseMountFs1, ChmodChownAndTouchThroughTheMountFollowWhoMayChangeWhat) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const timespec given[2] = {{1000000000, 5}, {1100000000, 7}};
  const timespec nowOnlyMtime[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  const std::vector<SetattrRow> rows = {
      {"chmod by the owner", false, 1000, 1000, 0644, 1000, chmodTo(0600), 0, 0600, 1000, 1000},
      {"chmod by another user", false, 1000, 1000, 0644, 1001, chmodTo(0777), EPERM, 0644, 1000, 1000},
      {"chmod by root", false, 1000, 1000, 0644, 0, chmodTo(04711), 0, 04711, 1000, 1000},
      {"setgid by an owner outside the group", false, 1000, 0, 0644, 1000, chmodTo(02755), 0, 0755, 1000, 0},
      {"setgid by an owner in the group", false, 1000, 1000, 0644, 1000, chmodTo(02755), 0, 02755, 1000, 1000},
      {"sticky on a file by its owner", false, 1000, 1000, 0644, 1000, chmodTo(01644), 0, 0644, 1000, 1000},
      {"sticky on a directory by its owner", true, 1000, 1000, 0755, 1000, chmodTo(01777), 0, 01777, 1000, 1000},
      {"sticky on a file by root", false, 1000, 1000, 0644, 0, chmodTo(01644), 0, 01644, 1000, 1000},
      {"chown to another user by the owner", false, 1000, 1000, 0644, 1000, chownTo(1001, -1), EPERM, 0644, 1000,
       1000},
      {"chown by another user, ids kept", false, 1000, 1000, 0644, 1001, chownTo(1000, 1000), EPERM, 0644, 1000,
       1000},
      {"chgrp by the owner to its own group", false, 1000, 0, 0644, 1000, chownTo(-1, 1000), 0, 0644, 1000, 1000},
      {"chgrp by the owner to a group it is not in", false, 1000, 1000, 0644, 1000, chownTo(-1, 1001), EPERM, 0644,
       1000, 1000},
      {"the owner's chown clears setuid and setgid", false, 1000, 1000, 06755, 1000, chownTo(1000, 1000), 0, 0755,
       1000, 1000},
      // The kernel sends the mode without them with root's chown too.
      {"root's chown gives the file away", false, 1000, 1000, 06755, 0, chownTo(1001, 1002), 0, 0755, 1001, 1002},
      {"touch by another user who may write", false, 1000, 1000, 0666, 1001, touchTimes(nullptr), 0, 0666, 1000,
       1000},
      {"a time now by another user who may write", false, 1000, 1000, 0666, 1001, touchTimes(nowOnlyMtime), 0,
       0666, 1000, 1000},
      {"given times by another user who may write", false, 1000, 1000, 0666, 1001, touchTimes(given), EPERM, 0666,
       1000, 1000},
      {"touch by another user who may not write", false, 1000, 1000, 0644, 1001, touchTimes(nullptr), EACCES,
       0644, 1000, 1000},
      {"given times by the owner", false, 1000, 1000, 0644, 1000, touchTimes(given), 0, 0644, 1000, 1000},
  };
  int n = 0;
  for (const SetattrRow& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string name = "attr" + std::to_string(n++);
    const std::string path = mnt + "/" + name;
    if (r.dir)
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << strerror(errno) << node.kernel.log();
    else
      ASSERT_EQ(makeFile(path), 0) << node.kernel.log();
    ASSERT_EQ(chown(path.c_str(), r.owner, r.group), 0) << strerror(errno) << node.kernel.log();
    ASSERT_EQ(chmod(path.c_str(), r.before), 0) << strerror(errno) << node.kernel.log();
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0) << strerror(errno);
    const auto change = r.change;
    const int got = r.caller == 0 ? change(path.c_str())
                                  : asUserInRoot(mnt, r.caller, [change, name] { return change(name.c_str()); });
    EXPECT_EQ(got, r.err) << strerror(got) << node.kernel.log();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << strerror(errno);
    EXPECT_EQ(st.st_mode & 07777, r.mode) << std::oct << st.st_mode;
    EXPECT_EQ(st.st_uid, r.uid);
    EXPECT_EQ(st.st_gid, r.gid);
    EXPECT_EQ(st.st_mode & S_IFMT, before.st_mode & S_IFMT);
    // What changes, changes the change time; a refusal changes nothing.
    if (r.err != 0) {
      EXPECT_EQ(st.st_ctim.tv_sec, before.st_ctim.tv_sec);
      EXPECT_EQ(st.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
      EXPECT_EQ(st.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    } else {
      EXPECT_TRUE(st.st_ctim.tv_sec != before.st_ctim.tv_sec || st.st_ctim.tv_nsec != before.st_ctim.tv_nsec);
    }
  }
  // Given times are stored to the nanosecond.
  struct stat st {};
  ASSERT_EQ(stat((mnt + "/attr" + std::to_string(rows.size() - 1)).c_str(), &st), 0) << strerror(errno);
  EXPECT_EQ(st.st_atim.tv_sec, given[0].tv_sec);
  EXPECT_EQ(st.st_atim.tv_nsec, given[0].tv_nsec);
  EXPECT_EQ(st.st_mtim.tv_sec, given[1].tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, given[1].tv_nsec);
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// Attributes changed through the mount are the cached inode's: the file
// system mounted again shows them.
TEST_P(FuseMountFs1, AttributesChangedThroughTheMountAreKeptAcrossARemount) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string file = mnt + "/kept", dir = mnt + "/keptdir";
  ASSERT_EQ(makeFile(file), 0) << node.kernel.log();
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << strerror(errno);
  const timespec given[2] = {{1200000000, 11}, {1300000000, 13}};
  // A chown takes the set-id bits away: the mode comes after it.
  ASSERT_EQ(chown(file.c_str(), 1234, 5678), 0) << strerror(errno) << node.kernel.log();
  ASSERT_EQ(chmod(file.c_str(), 04640), 0) << strerror(errno) << node.kernel.log();
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), given, 0), 0) << strerror(errno) << node.kernel.log();
  ASSERT_EQ(chmod(dir.c_str(), 01700), 0) << strerror(errno) << node.kernel.log();
  const auto expectKept = [&](const char* when) {
    SCOPED_TRACE(when);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0) << strerror(errno) << node.kernel.log();
    EXPECT_EQ(st.st_mode, S_IFREG | 04640u) << std::oct << st.st_mode;
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_atim.tv_sec, given[0].tv_sec);
    EXPECT_EQ(st.st_atim.tv_nsec, given[0].tv_nsec);
    EXPECT_EQ(st.st_mtim.tv_sec, given[1].tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, given[1].tv_nsec);
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << strerror(errno);
    EXPECT_EQ(st.st_mode, S_IFDIR | 01700u) << std::oct << st.st_mode;
  };
  expectKept("mounted");
  ASSERT_EQ(unmountFs1(false), 0) << node.log();
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  expectKept("remounted");
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

INSTANTIATE_TEST_SUITE_P(MadeBy, FuseMountFs1, testing::Values(MadeBy::LayoutTool, MadeBy::Zvcrfs),
                         [](const testing::TestParamInfo<MadeBy>& i) { return std::string(nameOf(i.param)); });

}  // namespace

namespace {

// ---- File data through the mount.

// The whole of a file through the mount by read(2), in pieces of chunk.
std::string readAll(const std::string& path, size_t chunk, int* err) {
  *err = 0;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    *err = errno;
    return {};
  }
  std::string out;
  std::vector<char> buf(chunk);
  for (;;) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0) {
      *err = errno;
      break;
    }
    if (n == 0) break;
    out.append(buf.data(), size_t(n));
  }
  close(fd);
  return out;
}

// Bytes that differ from place to place, so that a misplaced block shows.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char((i * 131 + seed * 7 + (i >> 12)) & 0xFF);
  return s;
}

// A read of an empty file, or at or past its end, reads nothing and asks
// the daemon for no block; a descriptor's access mode is the kernel's to
// enforce.
TEST_P(FuseMountFs1, AReadAtOrPastTheEndReadsNothingAndFetchesNoBlock) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string f = mnt + "/empty";
  const int made = open(f.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(made, 0) << strerror(errno);
  char c = 0;
  EXPECT_EQ(read(made, &c, 1), -1);
  EXPECT_EQ(errno, EBADF);
  ASSERT_EQ(close(made), 0);
  const auto fetches = [&] {
    const std::map<int, unsigned> m = mailboxRequests(node);
    return m.count(MB_SHHASH_FETCH) ? m.at(MB_SHHASH_FETCH) : 0u;
  };
  const unsigned before = fetches();
  const int fd = open(f.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::vector<char> buf(Fs1BlockSize);
  EXPECT_EQ(read(fd, buf.data(), buf.size()), 0) << strerror(errno) << node.kernel.log();
  EXPECT_EQ(pread(fd, buf.data(), 1, off_t(5 * Fs1BlockSize)), 0) << strerror(errno);
  EXPECT_EQ(write(fd, "x", 1), -1);
  EXPECT_EQ(errno, EBADF);
  ASSERT_EQ(close(fd), 0);
  const ProgramRun cat = runProgram("/bin/cat", {f}, node.root(), ProgramOptions{});
  EXPECT_EQ(cat.status, 0) << cat.err << node.kernel.log();
  EXPECT_EQ(cat.out, "");
  EXPECT_EQ(fetches(), before);
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// Writes at offsets a file then reads as the same writes into a string: a
// write past the end leaves a hole of zeros, one across a block boundary
// lands on both sides, and the size is the end of the furthest write.
TEST_P(FuseMountFs1, WritesThroughTheMountReadBackByteForByte) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string f = mnt + "/data";
  {
    const int fd = open(f.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd, "hi\n", 3), 3) << strerror(errno) << node.log() << node.kernel.log();
    ASSERT_EQ(close(fd), 0);
  }
  int err = 0;
  EXPECT_EQ(readAll(f, 4096, &err), "hi\n");
  EXPECT_EQ(err, 0) << strerror(err);

  const long B = long(Fs1BlockSize);
  const struct {
    const char* what;
    long offset;
    size_t length;
  } writes[] = {
      {"inside the first block", 1, 10},
      {"across the first block boundary", B - 100, 200},
      {"past the end, leaving a hole", 2 * B + 5, 1000},
      {"over three blocks and a fragment", 3 * B - 7, size_t(3 * B + 3 * Fs1SubblockSize + 11)},
      {"back into the hole", B + 4096, 4096},
  };
  std::string model = "hi\n";
  const int fd = open(f.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << strerror(errno);
  unsigned seed = 1;
  for (const auto& w : writes) {
    SCOPED_TRACE(w.what);
    const std::string bytes = pattern(w.length, seed++);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), w.offset), ssize_t(bytes.size()))
        << strerror(errno) << node.log() << node.kernel.log();
    if (model.size() < size_t(w.offset) + w.length) model.resize(size_t(w.offset) + w.length, '\0');
    model.replace(size_t(w.offset), w.length, bytes);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, off_t(model.size()));
    // Read back in pieces that are not block-aligned, and whole.
    EXPECT_EQ(readAll(f, 100000, &err), model);
    EXPECT_EQ(err, 0) << strerror(err);
  }
  // Reads at and after the end read nothing.
  char c = 0;
  EXPECT_EQ(pread(fd, &c, 1, off_t(model.size())), 0);
  EXPECT_EQ(pread(fd, &c, 1, off_t(model.size()) + 5 * B), 0);
  // A read across the end reads up to it.
  std::vector<char> tail(64);
  EXPECT_EQ(pread(fd, tail.data(), tail.size(), off_t(model.size()) - 10), 10);
  EXPECT_EQ(std::string(tail.data(), 10), model.substr(model.size() - 10));
  ASSERT_EQ(close(fd), 0);

  // An append writes at the size whatever the offset says.
  const int app = open(f.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(app, 0) << strerror(errno);
  ASSERT_EQ(pwrite(app, "tail", 4, 0), 4) << strerror(errno);
  ASSERT_EQ(write(app, "end", 3), 3) << strerror(errno);
  close(app);
  model += "tailend";
  EXPECT_EQ(readAll(f, 65536, &err), model);
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// Ordinary programs copy files in and out of the mount and compare them.
TEST_P(FuseMountFs1, CpDdAndCmpThroughTheMount) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string src = node.root() + "/src";
  {
    const std::string bytes = pattern(3 * Fs1BlockSize + 12345, 9);
    FILE* out = fopen(src.c_str(), "w");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
    fclose(out);
  }
  const std::string script =
      "set -e; m=" + mnt + "; s=" + src + "; back=" + node.root() + "/back\n"
      "cp \"$s\" \"$m/cp\"; cmp \"$s\" \"$m/cp\"\n"
      "dd if=\"$s\" of=\"$m/dd4k\" bs=4k 2>/dev/null; cmp \"$s\" \"$m/dd4k\"\n"
      "dd if=\"$s\" of=\"$m/dd1m\" bs=1M 2>/dev/null; cmp \"$s\" \"$m/dd1m\"\n"
      "cp \"$m/dd1m\" \"$back\"; cmp \"$s\" \"$back\"\n"
      "dd if=\"$m/cp\" bs=1M 2>/dev/null | cmp \"$s\" -\n"
      "echo hi > \"$m/echo\"; cat \"$m/echo\"\n";
  const ProgramRun run = runProgram("/bin/sh", {"-c", script}, node.root(), ProgramOptions{});
  EXPECT_EQ(run.status, 0) << run.out << run.err << node.log() << node.kernel.log();
  EXPECT_EQ(run.out, "hi\n");
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// Whatever a truncating open of an existing file answers, the kernel is
// never told that opens are not served: it answers no ENOSYS, and later
// opens still reach the module and read and write through their records.
TEST_P(FuseMountFs1, ATruncatingOpenLeavesLaterOpensServed) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string f = mnt + "/kept";
  const int made = open(f.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(made, 0) << strerror(errno);
  ASSERT_EQ(write(made, "first", 5), 5) << strerror(errno);
  ASSERT_EQ(close(made), 0);
  const int t = open(f.c_str(), O_WRONLY | O_TRUNC);
  const int openErr = t < 0 ? errno : 0;
  if (t >= 0) {
    ASSERT_EQ(close(t), 0);
  }
  EXPECT_NE(openErr, ENOSYS);
  const std::string kept = t >= 0 ? "" : "first";
  int err = 0;
  EXPECT_EQ(readAll(f, 4096, &err), kept);
  EXPECT_EQ(err, 0) << strerror(err) << node.kernel.log();
  const int fd = open(f.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ(write(fd, "+more", 5), 5) << strerror(errno);
  ASSERT_EQ(close(fd), 0);
  EXPECT_EQ(readAll(f, 4096, &err), kept + "+more");
  EXPECT_EQ(err, 0) << strerror(err);
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// A file of three blocks and a fragment written through the mount reads
// back byte for byte after an unmount, a new daemon and a mount again: the
// bytes come from the disks.
TEST_P(FuseMountFs1, DataWrittenThroughTheMountIsThereAfterARemount) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string f = mnt + "/kept";
  const std::string bytes = pattern(3 * Fs1BlockSize + 2 * Fs1SubblockSize + 17, 5);
  const int fd = open(f.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())) << strerror(errno);
  ASSERT_EQ(close(fd), 0);
  ASSERT_EQ(unmountFs1(false), 0) << node.log();
  node.killDaemon();
  node.startDaemon();
  ASSERT_TRUE(eventually([&] { return mountFs1() == 0; }, std::chrono::milliseconds(ReadyMs)))
      << node.log() << node.kernel.log();
  int err = 0;
  EXPECT_EQ(readAll(f, 1 << 20, &err), bytes) << node.log();
  EXPECT_EQ(err, 0) << strerror(err);
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// The daemon's orderly close unmounts fs1 first: what a file still open
// was given is on disk with its size. The kernel's mount, left without its
// daemon, answers with an error until it is unmounted; mounted again after
// a restart, the file reads as written.
TEST_P(FuseMountFs1, TheDaemonsOrderlyCloseUnmountsAndKeepsWhatAnOpenFileWasGiven) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string f = mnt + "/open-at-close";
  const std::string bytes = pattern(2 * Fs1BlockSize + Fs1SubblockSize + 9, 11);
  const int fd = open(f.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())) << strerror(errno);
  ASSERT_EQ(node.signal(SIGTERM), 0) << strerror(errno);
  EXPECT_EQ(node.waitDaemon(ReadyMs), 0) << node.log();
  EXPECT_NE(node.log().find("Command: unmount :fs1 forced"), std::string::npos) << node.log();
  EXPECT_NE(node.log().find("Command: err 0: unmount :fs1"), std::string::npos) << node.log();
  struct stat st {};
  EXPECT_NE(stat(f.c_str(), &st), 0);
  (void)close(fd);
  ASSERT_EQ(unmountFs1(true), 0) << node.kernel.log();
  node.startDaemon();
  ASSERT_TRUE(eventually([&] { return mountFs1() == 0; }, std::chrono::milliseconds(ReadyMs)))
      << node.log() << node.kernel.log();
  int err = 0;
  const std::string got = readAll(f, 1 << 20, &err);
  EXPECT_EQ(err, 0) << strerror(err);
  EXPECT_EQ(got.size(), bytes.size()) << node.log();
  EXPECT_TRUE(got == bytes);
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// An unmount that is not forced refuses a mount with a file open in it
// (16) and leaves the open serving: what is written through it before and
// after the refusal is there after a close, an unmount and a new daemon.
TEST_P(FuseMountFs1, AnUnforcedUnmountRefusesAnOpenFileWhichStaysUsable) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string f = mnt + "/busy";
  const std::string before = pattern(2 * Fs1BlockSize + 5, 11);
  const std::string after = pattern(Fs1BlockSize + Fs1SubblockSize + 3, 12);
  const int fd = open(f.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(write(fd, before.data(), before.size()), ssize_t(before.size())) << strerror(errno);
  EXPECT_EQ(unmountFs1(false), EBUSY) << node.log();
  EXPECT_EQ(osMountAt(mnt), "fuse.orvo /dev/fs1");
  EXPECT_EQ(write(fd, after.data(), after.size()), ssize_t(after.size())) << strerror(errno);
  ASSERT_EQ(close(fd), 0) << strerror(errno);
  int err = 0;
  EXPECT_EQ(readAll(f, 1 << 20, &err), before + after);
  EXPECT_EQ(err, 0) << strerror(err);
  ASSERT_EQ(unmountFs1(false), 0) << node.log();
  node.killDaemon();
  node.startDaemon();
  ASSERT_TRUE(eventually([&] { return mountFs1() == 0; }, std::chrono::milliseconds(ReadyMs)))
      << node.log() << node.kernel.log();
  EXPECT_EQ(readAll(f, 1 << 20, &err), before + after) << node.log();
  EXPECT_EQ(err, 0) << strerror(err);
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// A forced unmount with a file still open and written keeps what was
// written, with the file's size: the unmount's sync writes the open file's
// data and inode as a sync would. A write through the open left behind
// fails, and its close harms neither side. Each row writes one more file
// and checks every file written so far; the second kills the daemon (-9)
// before the mount again, so the bytes must come from the disks.
TEST_P(FuseMountFs1, AForcedUnmountKeepsWhatAnOpenFileHadWrittenAndItsSize) {
  struct Row {
    const char* name;
    size_t bytes;
    bool killDaemon;
  };
  const Row rows[] = {
      {"open1", 3 * Fs1BlockSize + 2 * Fs1SubblockSize + 17, false},
      {"open2", 4 * Fs1BlockSize + 9, true},
  };
  std::vector<std::pair<std::string, std::string>> written;
  unsigned seed = 21;
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string f = mnt + "/" + r.name;
    const std::string bytes = pattern(r.bytes, seed++);
    const int fd = open(f.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())) << strerror(errno);
    written.emplace_back(f, bytes);
    ASSERT_EQ(unmountFs1(true), 0) << node.log();
    EXPECT_EQ(osMountAt(mnt), "");
    EXPECT_LT(write(fd, "x", 1), 0);
    (void)close(fd);
    if (r.killDaemon) {
      node.killDaemon();
      node.startDaemon();
    }
    ASSERT_TRUE(eventually([&] { return mountFs1() == 0; }, std::chrono::milliseconds(ReadyMs)))
        << node.log() << node.kernel.log();
    for (const auto& [path, want] : written) {
      struct stat st {};
      ASSERT_EQ(stat(path.c_str(), &st), 0) << path << ": " << strerror(errno);
      EXPECT_EQ(st.st_size, off_t(want.size())) << path;
      int err = 0;
      const std::string got = readAll(path, 1 << 20, &err);
      EXPECT_TRUE(got == want) << path << ": " << got.size() << " bytes read of " << want.size();
      EXPECT_EQ(err, 0) << strerror(err);
    }
  }
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// The kernel's end of fs1's session (its connection aborted), as the
// connections' control file system gives it: false when that file system
// is not there to mount.
bool abortConnectionOf(dev_t dev) {
  const std::string dir = "/sys/fs/fuse/connections";
  const std::string abort = dir + "/" + std::to_string(minor(dev)) + "/abort";
  if (access(abort.c_str(), F_OK) != 0 && mount("fusectl", dir.c_str(), "fusectl", 0, nullptr) != 0) return false;
  const int fd = open(abort.c_str(), O_WRONLY);
  if (fd < 0) return false;
  const bool done = write(fd, "1", 1) == 1;
  close(fd);
  return done;
}

// A descriptor still open when its mount ends, by a forced unmount or by
// the kernel's end of the session, leaves nothing open behind in the
// daemon: the file, removed through the next mount, is freed, and that
// mount unmounts unforced. The open is a reader's, a writer's, or that of
// a file removed before the end, which the end frees.
TEST_P(FuseMountFs1, AnOpenLeftByTheMountsEndHoldsNothingOnceClosed) {
  struct Row {
    const char* name;
    int flags;
    bool removedFirst;
    bool kernelEnds;  // else a forced unmount
  };
  const Row rows[] = {
      {"reader", O_RDONLY, false, false},
      {"writer", O_WRONLY, false, false},
      {"removed", O_RDWR, true, false},
      {"writer, session ended", O_WRONLY, false, true},
      {"removed, session ended", O_RDWR, true, true},
  };
  unsigned seed = 40;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
    const std::string f = mnt + "/file" + std::to_string(seed);
    const std::string bytes = pattern(Fs1BlockSize + 11, seed++);
    {
      const int made = open(f.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
      ASSERT_GE(made, 0) << strerror(errno);
      ASSERT_EQ(write(made, bytes.data(), bytes.size()), ssize_t(bytes.size())) << strerror(errno);
      ASSERT_EQ(close(made), 0) << strerror(errno);
    }
    const int fd = open(f.c_str(), r.flags);
    ASSERT_GE(fd, 0) << strerror(errno);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0) << strerror(errno);
    if (r.removedFirst) {
      ASSERT_EQ(unlink(f.c_str()), 0) << strerror(errno);
      EXPECT_EQ(mapState(st.st_ino), "ToBeDeleted");
    }
    if (r.kernelEnds) {
      if (!abortConnectionOf(st.st_dev)) {
        (void)close(fd);
        EXPECT_EQ(unmountFs1(false), 0) << node.log();
        GTEST_SKIP() << "no control of the kernel's connections";
      }
      // The aborted mount stays in the kernel's table until detached;
      // the session's end then lets a new mount come.
      EXPECT_EQ(umount2(mnt.c_str(), MNT_DETACH), 0) << strerror(errno);
      (void)close(fd);
      waitUntil([&] { return mountFs1() == 0; });
    } else {
      ASSERT_EQ(unmountFs1(true), 0) << node.log();
      EXPECT_EQ(osMountAt(mnt), "");
      (void)close(fd);
      ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
    }
    if (!r.removedFirst) {
      int err = 0;
      EXPECT_TRUE(readAll(f, 1 << 20, &err) == bytes) << strerror(err);
      ASSERT_EQ(unlink(f.c_str()), 0) << strerror(errno) << node.log();
    }
    waitUntil([&] { return mapState(st.st_ino) == "InodeFree"; });
    EXPECT_EQ(unmountFs1(false), 0) << node.log();
  }
}

}  // namespace

// The daemon's Data fetch of a regular file's blocks: dfkernel, a program of
// the module's build, maps the daemon's segment as the module does, locks a
// file made through the mount and fetches its blocks for a write (space
// assigned, valid data, the lock in xw) and for a read past the end (valid
// zeros). Records naming no file or instance of the block, or a block or
// byte range outside the file's blocks, are refused with 22 and logged, and
// leave the descriptor as it was.
TEST_P(FuseMountFs1, FileBlocksAreFetchedForTheModuleAndForeignRecordsRefused) {
  int fd = -1;
  const pid_t helper = moduleProgramOnNewFile("dfkernel", "blocks", O_WRONLY, &fd);
  ASSERT_GT(helper, 0);
  EXPECT_EQ(exitCodeWithin(helper, 10 * 60 * 1000), 0) << node.log();
  // Each refusal says what its record named.
  for (const char* row : {"kind 1 block 0 offset 0 length 10 names no open file of this block",
                          "kind 3 block 0 offset 0 length 10 names no open file of this block",
                          "kind 0 block 0 offset 0 length 10 names no open file of this block",
                          "kind 2 block 0 offset 0 length 10 names no open file of this block",
                          "block -1 offset", "names a block past the largest file",
                          "names a byte range outside its block", "names a file that is not a regular file"})
    EXPECT_NE(node.log().find(row), std::string::npos) << row << "\n" << node.log();
  EXPECT_EQ(close(fd), 0) << strerror(errno);
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// The module's record-address cache entries of the inode file: rakernel, a
// program of the module's build, fills entries with the address of an open
// file's inode record that the daemon keeps. Under the current update cookie
// the entry is cached on the inode file's list; once block addresses move,
// an address found under the cookie from before is refused with 201 and
// caches nothing, and one found under the cookie after the move is cached.
// The daemon serves the file on.
TEST_P(FuseMountFs1, TheModuleCachesARecordAddressOnlyUnderTheCurrentCookie) {
  int fd = -1;
  const pid_t helper = moduleProgramOnNewFile("rakernel", "recaddr", O_RDWR, &fd);
  ASSERT_GT(helper, 0);
  EXPECT_EQ(exitCodeWithin(helper, 10 * 60 * 1000), 0) << node.log();
  const std::string text = "after the module's entries";
  EXPECT_EQ(pwrite(fd, text.data(), text.size(), 0), ssize_t(text.size())) << strerror(errno);
  EXPECT_EQ(fsync(fd), 0) << strerror(errno) << node.log();
  EXPECT_EQ(close(fd), 0) << strerror(errno);
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// fsync and fdatasync of a file and fsync of a directory through the mount:
// each reaches the daemon as one file-sync request and succeeds.
TEST_P(FuseMountFs1, FsyncOfAFileOrADirectoryIsOneRequestToTheDaemon) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string path = mnt + "/synced";
  const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << strerror(errno) << node.log();
  const int dir = open(mnt.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0) << strerror(errno);
  auto syncs = [&] {
    const std::map<int, unsigned> m = mailboxRequests(node);
    return m.count(MBFSyncFileType) ? m.at(MBFSyncFileType) : 0u;
  };
  const struct {
    const char* what;
    int (*call)(int);
    int fd;
  } rows[] = {{"fsync of the file", fsync, fd}, {"fdatasync of the file", fdatasync, fd},
              {"fsync of the root directory", fsync, dir}};
  for (const auto& r : rows) {
    const unsigned before = syncs();
    EXPECT_EQ(r.call(r.fd), 0) << r.what << ": " << strerror(errno) << node.log();
    EXPECT_EQ(syncs(), before + 1) << r.what;
  }
  EXPECT_EQ(close(dir), 0);
  EXPECT_EQ(close(fd), 0);
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// The free space df shows through the mount, once the node's allocation
// has reported to the allocation manager: room to spare within the disks'
// blocks, and less by at least a file's blocks once it is written and
// synced.
TEST_P(FuseMountFs1, TheFreeSpaceOfTheMountFallsWithAWrittenFile) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  struct statvfs s {};
  const auto freeBlocks = [&] { return statvfs(mnt.c_str(), &s) == 0 ? s.f_bfree : 0ul; };
  constexpr unsigned long FileBlocks = 16;
  const std::vector<char> bytes(FileBlocks * Fs1BlockSize, 'f');
  const auto writeSynced = [&](const std::string& name) {
    const int fd = open((mnt + "/" + name).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    EXPECT_GE(fd, 0) << name << ": " << strerror(errno) << node.log();
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())) << strerror(errno) << node.log();
    EXPECT_EQ(fsync(fd), 0) << strerror(errno) << node.log();
    return close(fd);
  };
  // The first file's allocation is what reaches the manager first.
  ASSERT_EQ(writeSynced("first"), 0);
  ASSERT_TRUE(eventually([&] { return freeBlocks() > 0; }, std::chrono::milliseconds(ReadyMs))) << node.log();
  EXPECT_LE(s.f_bfree, s.f_blocks);
  EXPECT_EQ(s.f_bavail, s.f_bfree);
  const unsigned long before = s.f_bfree;

  ASSERT_EQ(writeSynced("second"), 0);
  unsigned long written = 0;
  EXPECT_TRUE(eventually([&] { return (written = freeBlocks()) + FileBlocks <= before; },
                         std::chrono::milliseconds(ReadyMs)))
      << "free " << written << " before " << before << "\n" << node.log();
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// A file held open across a kill of the daemon: once the daemon is back
// and the process closes the file, nothing of the old open keeps the file
// system busy, and the unmount succeeds.
TEST_P(FuseMountFs1, AFileOpenAcrossADaemonsKillHoldsNothingOnceClosed) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string path = mnt + "/heldOpen";
  const int made = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(made, 0) << strerror(errno) << node.log();
  // The kill must not take the create with it: close(2) returns before the
  // daemon has seen the release, so only fsync makes the file durable here.
  ASSERT_EQ(fsync(made), 0) << strerror(errno);
  ASSERT_EQ(close(made), 0) << strerror(errno);
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << strerror(errno) << node.log();
  node.killDaemon();
  node.startDaemon({}, daemonEnv());
  ASSERT_TRUE(node.waitForLog("Remounted /dev/fs1\n", ReadyMs)) << node.log();
  struct stat st {};
  ASSERT_TRUE(eventually([&] { return stat(path.c_str(), &st) == 0; }, std::chrono::milliseconds(ReadyMs)))
      << strerror(errno) << node.kernel.log() << node.log();
  EXPECT_EQ(close(fd), 0) << strerror(errno);
  EXPECT_EQ(unmountFs1(false), 0) << node.log() << node.kernel.log();
  EXPECT_EQ(osMountAt(mnt), "");
}

namespace {

// ---- Truncation by the daemon, files written and read through the mount.

// bytes written to a new file at path through the mount; its inode
// number (0 when that failed, the failure recorded).
ino_t madeThroughMount(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  EXPECT_GE(fd, 0) << strerror(errno);
  if (fd < 0) return 0;
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())) << strerror(errno);
  EXPECT_EQ(close(fd), 0);
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << strerror(errno);
  return st.st_ino;
}

// A "trunc K" line of the console's qvsopen command.
struct TruncLine {
  int err = -1;
  long long size = -1, last = -2, blocks = -1;
  unsigned subblocks = 0;
  int level = -1;
  unsigned mtime[2] = {0, 0}, ctime[2] = {0, 0};
  int written = -1;
};
std::vector<TruncLine> truncLines(const std::string& out) {
  std::vector<TruncLine> lines;
  for (size_t at = out.find("trunc "); at != std::string::npos; at = out.find("trunc ", at + 1)) {
    TruncLine t;
    if (sscanf(out.c_str() + at,
               "trunc %*d: err %d size %lld last %lld blocks %lld subblocks %u level %d mtime %u.%u ctime %u.%u "
               "written %d",
               &t.err, &t.size, &t.last, &t.blocks, &t.subblocks, &t.level, &t.mtime[0], &t.mtime[1], &t.ctime[0],
               &t.ctime[1], &t.written) == 11)
      lines.push_back(t);
  }
  return lines;
}

bool laterThan(const unsigned t[2], const struct timespec& s) {
  return t[0] > unsigned(s.tv_sec) || (t[0] == unsigned(s.tv_sec) && t[1] > unsigned(s.tv_nsec));
}

// Each row: a file written through the mount (pieces at offsets), its size
// then set by the daemon as the kernel's truncate request sets it (one
// step or more on one instance), the result and size of the last step, and
// the file read back through the mount. Shrinks free the blocks past the
// new end and zero what the new last block's space holds past it, so that
// a growth after one reads zeros there; a growth leaves a hole.
TEST_P(FuseMountFs1, TheDaemonsTruncationSetsTheSizeFreesTheTailAndReadsZerosPastTheOldEnd) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  adm("trace errlog 1");
  const long long B = static_cast<long long>(Fs1BlockSize);
  struct Piece {
    long long offset;
    size_t length;
  };
  struct Row {
    const char* what;
    std::vector<Piece> written;
    // The steps after "open FLAGS": "trunc 0 SIZE FLAGS..." with SIZE in
    // bytes.
    int openFlags;
    std::vector<std::string> steps;
    int err;
    long long size;
    // The file's bytes afterwards: the written model cut to keep bytes,
    // then zeros to size.
    long long keep;
    // Steps on the instance before the truncations.
    std::string before = "";
  } rows[] = {
      {"no write access", {{0, 1000}}, 1, {"10 1"}, 9, 1000, 1000},
      {"a negative size", {{0, 1000}}, 3, {"-1 2"}, 22, 1000, 1000},
      {"a size other than the expected one", {{0, 1000}}, 3, {"10 2,check=999"}, 681, 1000, 1000},
      {"the expected size", {{0, 1000}}, 3, {"10 2,check=1000"}, 0, 10, 10},
      {"inside a block, then grown over the zeroed space", {{0, size_t(3 * B + 5000)}}, 3,
       {std::to_string(B + 1000) + " 2", std::to_string(2 * B) + " 2"}, 0, 2 * B, B + 1000},
      {"to a block boundary", {{0, size_t(3 * B + 5000)}}, 3, {std::to_string(2 * B) + " 2"}, 0, 2 * B, 2 * B},
      {"a fragment cut inside", {{0, size_t(2 * B + 3 * Fs1SubblockSize + 17)}}, 3,
       {std::to_string(2 * B + Fs1SubblockSize + 5) + " 2", std::to_string(3 * B) + " 2"}, 0, 3 * B,
       2 * B + Fs1SubblockSize + 5},
      {"a sparse tail: blocks past the last data are holes", {{0, 100}, {10 * B, 100}}, 3,
       {std::to_string(30 * B) + " 2", std::to_string(5 * B + 3) + " 2"}, 0, 5 * B + 3, 100},
      {"to 0 of a file all in holes", {}, 3, {std::to_string(5 * B) + " 2", "0 2"}, 0, 0, 0},
      // The one row that reports: an inode counting blocks it has not.
      {"to 0 of a file all in holes whose inode counts blocks", {}, 3, {std::to_string(5 * B) + " 2", "0 2"}, 0, 0, 0,
       " blocks 0 4"},
      {"a file in a data-shipping mode", {{0, 1000}}, 3, {"10 2"}, 254, 1000, 1000, " ds 3"},
      {"grown from inside a block leaves a hole", {{0, 1000}}, 3, {std::to_string(3 * B + 7) + " 2"}, 0,
       3 * B + 7, 1000},
      {"grown with a flush", {{0, 1000}}, 3, {std::to_string(B + 1) + " 1002"}, 0, B + 1, 1000},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string f = mnt + "/t" + std::to_string(n++);
    std::string model;
    {
      const int fd = open(f.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
      ASSERT_GE(fd, 0) << strerror(errno);
      unsigned seed = 3;
      for (const Piece& p : r.written) {
        const std::string bytes = pattern(p.length, seed++);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), off_t(p.offset)), ssize_t(bytes.size())) << strerror(errno);
        if (model.size() < size_t(p.offset) + p.length) model.resize(size_t(p.offset) + p.length, '\0');
        model.replace(size_t(p.offset), p.length, bytes);
      }
      ASSERT_EQ(close(fd), 0);
    }
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0) << strerror(errno);
    char openStep[32];
    snprintf(openStep, sizeof openStep, " open %x", r.openFlags);
    std::string cmd = "test qvsopen fs1 " + std::to_string(st.st_ino) + openStep + r.before;
    for (const std::string& s : r.steps) cmd += " trunc 0 " + s;
    const std::string out = adm(cmd).out;
    const std::vector<TruncLine> lines = truncLines(out);
    ASSERT_EQ(lines.size(), r.steps.size()) << out << node.log();
    const TruncLine& t = lines.back();
    EXPECT_EQ(t.err, r.err) << out;
    EXPECT_EQ(t.size, r.size) << out;
    if (r.err == 0) {
      // The times are the truncation's and the instance has written.
      EXPECT_TRUE(laterThan(t.mtime, st.st_mtim)) << out;
      EXPECT_TRUE(laterThan(t.ctime, st.st_ctim)) << out;
      EXPECT_EQ(t.written, 1) << out;
      EXPECT_EQ(t.last, (t.size + B - 1) / B - 1) << out;
    }
    if (t.size == 0) {
      EXPECT_EQ(t.blocks, 0) << out;
    }
    std::string want = model.substr(0, size_t(std::min<long long>(r.keep, (long long)model.size())));
    want.resize(size_t(r.size), '\0');
    int err = 0;
    const std::string got = readAll(f, 100000, &err);
    EXPECT_EQ(err, 0) << strerror(err);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "first difference at "
                             << std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
    ASSERT_EQ(stat(f.c_str(), &st), 0) << strerror(errno);
    EXPECT_EQ(st.st_size, off_t(r.size));
  }
  // The root directory keeps its blocks and its names.
  const std::string root = adm("test qvsopen fs1 3 open 3 trunc 0 0 2").out;
  ASSERT_EQ(truncLines(root).size(), 1u) << root;
  EXPECT_EQ(truncLines(root)[0].err, 21) << root;
  struct stat t0 {};
  EXPECT_EQ(stat((mnt + "/t0").c_str(), &t0), 0) << strerror(errno);
  // Only the inode given blocks it had not is reported.
  const std::string reports = fsErrorsTraced();
  size_t n101 = 0;
  for (size_t at = reports.find("LogFSError code 101 "); at != std::string::npos;
       at = reports.find("LogFSError code 101 ", at + 1))
    n101++;
  EXPECT_EQ(n101, 1u) << reports;
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// A shrink of a file of many blocks, one of them far out so that the
// inode points to indirect blocks, frees them: the inode counts only the
// blocks left, the missing leaves between are skipped, and the space comes
// back for the next file as large: four of them would not fit on fs1
// together.
TEST_P(FuseMountFs1, AShrinkOverManyBlocksAndAnIndirectLevelFreesThem) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const long long B = static_cast<long long>(Fs1BlockSize);
  const std::string bytes = pattern(size_t(24 * B), 4);
  const long long farOut = 400 * B;
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE(round);
    const std::string f = mnt + "/big" + std::to_string(round);
    const int fd = open(f.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())) << strerror(errno) << node.log();
    ASSERT_EQ(pwrite(fd, bytes.data(), 100, off_t(farOut)), 100) << strerror(errno) << node.log();
    ASSERT_EQ(close(fd), 0);
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0) << strerror(errno);
    const std::string out = adm("test qvsopen fs1 " + std::to_string(st.st_ino) + " open 3 trunc 0 " +
                                std::to_string(farOut + 100) + " 2 trunc 0 " + std::to_string(B + 10) + " 2")
                                .out;
    const std::vector<TruncLine> lines = truncLines(out);
    ASSERT_EQ(lines.size(), 2u) << out << node.log();
    EXPECT_EQ(lines[0].err, 0) << out;
    EXPECT_GE(lines[0].level, 2) << out;
    EXPECT_EQ(lines[1].err, 0) << out;
    EXPECT_EQ(lines[1].size, B + 10) << out;
    EXPECT_EQ(lines[1].last, 1) << out;
    // The close trimmed the 100 bytes far out to a subblock: 24 full
    // blocks, then two of them left, each with its replicas.
    EXPECT_EQ(lines[0].subblocks, 1u) << out;
    const long long replicas = lines[0].blocks / 24;
    EXPECT_GE(replicas, 1) << out;
    EXPECT_EQ(lines[1].blocks, 2 * replicas) << out;
    int err = 0;
    EXPECT_TRUE(readAll(f, 1 << 20, &err) == bytes.substr(0, size_t(B + 10)));
    EXPECT_EQ(err, 0) << strerror(err);
  }
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// A truncation flushes: its size and data are there after a kill -9 of the
// daemon and its restart, which mounts fs1 again.
TEST_P(FuseMountFs1, ATruncatedFileKeepsItsSizeAndDataAcrossTheDaemonsKill) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const long long B = static_cast<long long>(Fs1BlockSize);
  const std::string bytes = pattern(size_t(4 * B + 77), 6);
  const std::string shrunk = mnt + "/shrunk", grown = mnt + "/grown";
  const ino_t i1 = madeThroughMount(shrunk, bytes), i2 = madeThroughMount(grown, bytes);
  ASSERT_TRUE(i1 != 0 && i2 != 0);
  for (const std::string& cmd :
       {"test qvsopen fs1 " + std::to_string(i1) + " open 3 trunc 0 " + std::to_string(B + 300) + " 2",
        "test qvsopen fs1 " + std::to_string(i2) + " open 3 trunc 0 " + std::to_string(2 * B + 9) +
            " 2 trunc 0 " + std::to_string(6 * B) + " 2"}) {
    const std::string out = adm(cmd).out;
    for (const TruncLine& t : truncLines(out)) EXPECT_EQ(t.err, 0) << out;
  }
  node.killDaemon();
  node.startDaemon();
  ASSERT_TRUE(node.waitForLog("Remounted /dev/fs1\n", ReadyMs)) << node.log();
  std::string wantGrown = bytes.substr(0, size_t(2 * B + 9));
  wantGrown.resize(size_t(6 * B), '\0');
  const struct {
    const std::string& path;
    std::string want;
  } files[] = {{shrunk, bytes.substr(0, size_t(B + 300))}, {grown, wantGrown}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    struct stat st {};
    ASSERT_TRUE(eventually([&] { return stat(f.path.c_str(), &st) == 0; }, std::chrono::milliseconds(ReadyMs)))
        << strerror(errno) << node.kernel.log();
    EXPECT_EQ(st.st_size, off_t(f.want.size()));
    int err = 0;
    EXPECT_TRUE(readAll(f.path, 1 << 20, &err) == f.want);
    EXPECT_EQ(err, 0) << strerror(err);
  }
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// A file with a block at its start and a few bytes far out, so that its
// inode points to an indirect block: those bytes.
struct FarFile {
  static constexpr long long FarOut = 400 * static_cast<long long>(Fs1BlockSize);
  std::string head, tail;
  explicit FarFile(unsigned seed) : head(pattern(Fs1BlockSize, seed)), tail(pattern(100, seed + 1)) {}

  // Written to a new file at path through the mount; its inode number (0
  // when that failed, the failure recorded).
  ino_t write(const std::string& path) const {
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    EXPECT_GE(fd, 0) << strerror(errno);
    if (fd < 0) return 0;
    EXPECT_EQ(::write(fd, head.data(), head.size()), ssize_t(head.size())) << strerror(errno);
    EXPECT_EQ(pwrite(fd, tail.data(), tail.size(), off_t(FarOut)), ssize_t(tail.size())) << strerror(errno);
    EXPECT_EQ(close(fd), 0);
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << strerror(errno);
    return st.st_ino;
  }
  // The file at path holds them: its first block, a hole, its last bytes.
  void expectIn(const std::string& path) const {
    const int rd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(rd, 0) << strerror(errno);
    struct stat now {};
    ASSERT_EQ(fstat(rd, &now), 0) << strerror(errno);
    EXPECT_EQ(now.st_size, off_t(FarOut + 100));
    std::string got(head.size(), '\0');
    EXPECT_EQ(pread(rd, got.data(), got.size(), 0), ssize_t(got.size())) << strerror(errno);
    EXPECT_TRUE(got == head) << "the first block differs";
    std::string hole(Fs1BlockSize, 'x');
    EXPECT_EQ(pread(rd, hole.data(), hole.size(), off_t(FarOut - Fs1BlockSize)), ssize_t(hole.size()))
        << strerror(errno);
    EXPECT_EQ(hole, std::string(Fs1BlockSize, '\0'));
    std::string last(tail.size(), '\0');
    EXPECT_EQ(pread(rd, last.data(), last.size(), off_t(FarOut)), ssize_t(last.size())) << strerror(errno);
    EXPECT_TRUE(last == tail) << "the bytes far out differ";
    close(rd);
  }
};

// A file written through the mount with an indirect block the daemon
// changed leaves the daemon's cache by the console's steal, with the
// kernel knowing the file or after a remount made it forget it: the daemon
// lives on, and the bytes come back from disk once the file is gone from
// the cache, and again after fs1 is mounted afresh.
TEST_P(FuseMountFs1, AStolenFileWithAnIndirectLevelKeepsItsBytes) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const struct {
    const char* name;
    bool remountFirst;  // the kernel forgets the file before the steal
    bool toStatCache;
  } cases[] = {{"afterremount", true, false},
               {"known", false, false},
               {"tostatcache", true, true},
               {"knowntostatcache", false, true}};
  unsigned seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = mnt + "/" + c.name;
    const FarFile bytes(seed);
    seed += 2;
    const ino_t ino = bytes.write(f);
    ASSERT_NE(ino, 0u) << node.log();
    if (c.remountFirst) {
      ASSERT_EQ(unmountFs1(false), 0) << node.log();
      ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
    }
    const std::string stolen =
        adm("test steal fs1 " + std::to_string(ino) + (c.toStatCache ? " statcache" : "")).out;
    ASSERT_NE(stolen.find("StealOpenFile returns 0."), std::string::npos) << stolen << node.log();
    bytes.expectIn(f);
    ASSERT_EQ(unmountFs1(false), 0) << node.log();
    ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
    bytes.expectIn(f);
  }
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// The same file taken by the cache's own steals: files made in the daemon
// beyond its limit push it out, the oldest the kernel no longer knows.
TEST_P(FuseMountFs1FewCachedFiles, AFileWithAnIndirectLevelStolenForRoomKeepsItsBytes) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string f = mnt + "/far";
  const FarFile bytes(60);
  ASSERT_NE(bytes.write(f), 0u) << node.log();
  ASSERT_EQ(unmountFs1(false), 0) << node.log();
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  ASSERT_NO_FATAL_FAILURE(createInRoot("p", 3 * CachedFiles));
  std::string cache;
  ASSERT_TRUE(eventually([&] {
    cache = adm("test filecache fs1").out;
    // The files the daemon caches, from its file-cache line.
    static const std::regex re(", cached (\\d+),");
    const int n = figureIn(cache, re);
    return n >= 0 && n <= CachedFiles;
  }, std::chrono::milliseconds(ReadyMs)))
      << cache << node.log();
  bytes.expectIn(f);
  ASSERT_EQ(unmountFs1(false), 0) << node.log();
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  bytes.expectIn(f);
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

}  // namespace

// The kernel's truncate request (type 6) from a process of the node acting
// as the module: ftkernel opens a file written through the mount as the
// module's open does and truncates it through the instance it got (refused
// without write access and for another expected size, then done); once the
// instance is closed the daemon takes it no more. The mount reads the
// shorter file.
TEST_P(FuseMountFs1, TheKernelsTruncateRequestSetsTheSizeThroughAnOpenInstance) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const long long B = static_cast<long long>(Fs1BlockSize);
  const std::string path = mnt + "/cut";
  const std::string bytes = pattern(size_t(3 * B + 11), 8);
  const ino_t ino = madeThroughMount(path, bytes);
  ASSERT_NE(ino, 0u);
  StripeGroup* sg = nullptr;
  uint32_t words[2] = {0, 0};
  ASSERT_TRUE(openFs1(&sg, words)) << adm("dump stripe").out;
  const unsigned before = mailboxRequests(node)[MBFTruncFileType];
  pid_t helper = startModuleProgram("ftkernel", sg, words, std::to_string(ino));
  EXPECT_EQ(exitCodeWithin(helper, 10 * 60 * 1000), 0) << node.log();
  EXPECT_EQ(mailboxRequests(node)[MBFTruncFileType], before + 4);
  EXPECT_NE(node.log().find("truncate request names no open instance of ours"), std::string::npos) << node.log();
  int err = 0;
  EXPECT_TRUE(readAll(path, 1 << 20, &err) == bytes.substr(0, size_t(B + 5)));
  EXPECT_EQ(err, 0) << strerror(err);
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// The kernel's remove and rename requests (types 33 and 32) from a process
// of the node acting as the module: rmkernel removes a file naming a
// generation it does not have (the name decides which file goes; its
// second remove finds nothing), renames another with the share mode and
// removes it under its new name; records with lock modes the module never
// sends are refused with 22 and change nothing. The mount then finds
// neither file.
TEST_P(FuseMountFs1, TheKernelsRemoveTakesTheNamedFileWhateverGenerationItsRecordCarries) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const ino_t stale = madeThroughMount(mnt + "/stale", "s"), kept = madeThroughMount(mnt + "/kept", "k");
  ASSERT_NE(stale, 0u);
  ASSERT_NE(kept, 0u);
  StripeGroup* sg = nullptr;
  uint32_t words[2] = {0, 0};
  ASSERT_TRUE(openFs1(&sg, words)) << adm("dump stripe").out;
  pid_t helper = startModuleProgram("rmkernel", sg, words, std::to_string(stale) + "," + std::to_string(kept));
  EXPECT_EQ(exitCodeWithin(helper, 10 * 60 * 1000), 0) << node.log();
  for (const char* row : {"remove request carries lock mode 8", "rename request carries lock mode 121"})
    EXPECT_NE(node.log().find(row), std::string::npos) << row << "\n" << node.log();
  // Unmounted and mounted again: no name the kernel side cached stands in.
  ASSERT_EQ(unmountFs1(false), 0) << node.log();
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  for (const char* name : {"/stale", "/kept", "/moved"}) {
    struct stat st {};
    EXPECT_EQ(stat((mnt + name).c_str(), &st), -1) << name;
    EXPECT_EQ(errno, ENOENT) << name;
  }
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// The kernel's create, link, mkdir and symlink asking for the file back
// (types 3, 29, 30, 34) from a process of the node acting as the module:
// hokernel gets each file's object with the daemon's lock turned into its
// own ro, the only lock on the inode, and gives it back. What it made is
// then the mount's like anything made there: each name stats as its kind,
// the link counts two names, and every one is removed, which takes its
// inode exclusively and so waits for any lock left behind.
TEST_P(FuseMountFs1, AFileMadeForTheKernelComesBackLockedForItsCaller) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const ino_t target = madeThroughMount(mnt + "/target", "t");
  ASSERT_NE(target, 0u);
  StripeGroup* sg = nullptr;
  uint32_t words[2] = {0, 0};
  ASSERT_TRUE(openFs1(&sg, words)) << adm("dump stripe").out;
  pid_t helper = startModuleProgram("hokernel", sg, words, std::to_string(target));
  ASSERT_EQ(exitCodeWithin(helper, 10 * 60 * 1000), 0) << node.log();
  const struct {
    const char* name;
    mode_t type;
  } made[] = {{"handed", S_IFREG}, {"opened", S_IFREG}, {"plain", S_IFREG},
              {"handeddir", S_IFDIR}, {"handedlink", S_IFLNK}, {"linked", S_IFREG}};
  for (const auto& m : made) {
    struct stat st {};
    ASSERT_EQ(lstat((mnt + "/" + m.name).c_str(), &st), 0) << m.name << ": " << strerror(errno);
    EXPECT_EQ(st.st_mode & S_IFMT, m.type) << m.name;
  }
  struct stat linked {};
  ASSERT_EQ(stat((mnt + "/linked").c_str(), &linked), 0) << strerror(errno);
  EXPECT_EQ(linked.st_ino, target);
  EXPECT_EQ(linked.st_nlink, 2u);
  for (const auto& m : made) {
    const std::string path = mnt + "/" + m.name;
    EXPECT_EQ(m.type == S_IFDIR ? rmdir(path.c_str()) : unlink(path.c_str()), 0) << m.name << ": " << strerror(errno);
  }
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// A truncating open of a file of blocks at the daemon empties it: its
// blocks are freed (the inode counts none) and the mount reads nothing.
TEST_P(FuseMountFs1, ATruncatingOpenAtTheDaemonEmptiesTheFile) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string path = mnt + "/emptied";
  const ino_t ino = madeThroughMount(path, pattern(3 * Fs1BlockSize + 5, 2));
  ASSERT_NE(ino, 0u);
  const std::string out = adm("test qvsopen fs1 " + std::to_string(ino) + " open 202 trunc 0 0 2").out;
  EXPECT_NE(out.find("open 0: gen"), std::string::npos) << out << node.log();
  const std::vector<TruncLine> lines = truncLines(out);
  ASSERT_EQ(lines.size(), 1u) << out;
  // Already empty: the step finds no block to free.
  EXPECT_EQ(lines[0].err, 0) << out;
  EXPECT_EQ(lines[0].size, 0) << out;
  EXPECT_EQ(lines[0].blocks, 0) << out;
  EXPECT_EQ(lines[0].subblocks, 0u) << out;
  int err = 0;
  EXPECT_EQ(readAll(path, 1 << 20, &err), "");
  EXPECT_EQ(err, 0) << strerror(err);
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

namespace {

// ---- Truncation through the mount.

// A file of size and bytes through the mount, as stat and read(2) give it.
struct FileSeen {
  off_t size = -1;
  std::string bytes;
  int err = 0;
};
FileSeen seenOf(const std::string& path) {
  FileSeen s;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    s.err = errno;
    return s;
  }
  s.size = st.st_size;
  s.bytes = readAll(path, 100000, &s.err);
  return s;
}

// A new file of bytes through the mount; false when it cannot be made.
bool writeNewFile(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, mode);
  if (fd < 0) return false;
  const bool ok = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  return close(fd) == 0 && ok;
}

// Shrinks and growths by truncate(2) and by ftruncate(2) of an open for
// write: after each the size and every byte are the model's, a growth
// reading zeros up from the old size (the bytes a shrink cut in the middle
// of a block among them), the bytes before the cut unchanged.
TEST_P(FuseMountFs1, TruncateAndFtruncateShrinkAndGrowAFileByteForByte) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string f = mnt + "/cut";
  std::string model = pattern(2 * Fs1BlockSize + 1000, 3);
  ASSERT_TRUE(writeNewFile(f, model)) << strerror(errno);
  enum How { ByName, ByOpen };
  const struct {
    const char* what;
    How how;
    off_t size;
  } rows[] = {
      {"a shrink into the middle of block 1", ByName, off_t(Fs1BlockSize) + 100},
      {"a growth past two more blocks", ByName, 3 * off_t(Fs1BlockSize) + 5},
      {"a shrink by the open to a subblock boundary", ByOpen, 3 * Fs1SubblockSize},
      {"a growth by the open inside the block", ByOpen, 3 * Fs1SubblockSize + 77},
      {"a shrink to 0", ByName, 0},
      {"a growth of an empty file past a block", ByOpen, off_t(Fs1BlockSize) + 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.how == ByName) {
      ASSERT_EQ(truncate(f.c_str(), r.size), 0) << strerror(errno) << node.log() << node.kernel.log();
    } else {
      const int fd = open(f.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0) << strerror(errno);
      EXPECT_EQ(ftruncate(fd, r.size), 0) << strerror(errno) << node.log() << node.kernel.log();
      struct stat st {};
      EXPECT_EQ(fstat(fd, &st), 0);
      EXPECT_EQ(st.st_size, r.size) << "the open's own stat";
      ASSERT_EQ(close(fd), 0);
    }
    model.resize(size_t(r.size), '\0');
    const FileSeen s = seenOf(f);
    EXPECT_EQ(s.err, 0) << strerror(s.err);
    EXPECT_EQ(s.size, r.size);
    EXPECT_TRUE(s.bytes == model) << "read " << s.bytes.size() << " bytes, " << model.size() << " expected";
  }
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// A truncation to the size the file has changes its modification and
// change times and nothing else.
TEST_P(FuseMountFs1, ATruncateToTheSameSizeChangesOnlyTheTimes) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string f = mnt + "/same";
  const std::string bytes = pattern(Fs1BlockSize + 9, 4);
  ASSERT_TRUE(writeNewFile(f, bytes)) << strerror(errno);
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), old, 0), 0) << strerror(errno);
  struct stat before {};
  ASSERT_EQ(stat(f.c_str(), &before), 0);
  ASSERT_EQ(before.st_mtim.tv_sec, 1000000000);
  ASSERT_EQ(truncate(f.c_str(), off_t(bytes.size())), 0) << strerror(errno) << node.log();
  struct stat after {};
  ASSERT_EQ(stat(f.c_str(), &after), 0);
  EXPECT_GT(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_GE(after.st_ctim.tv_sec, after.st_mtim.tv_sec);
  const FileSeen s = seenOf(f);
  EXPECT_EQ(s.size, off_t(bytes.size()));
  EXPECT_TRUE(s.bytes == bytes);
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// What may not truncate does not, and the file stays as it was: an open
// for reading (the kernel's EINVAL), a caller without write permission
// (the module's EACCES), a negative size and a directory (the kernel's);
// a caller who is not the owner but may write does truncate.
TEST_P(FuseMountFs1, TruncationsRefusedLeaveTheFileAsItWas) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string bytes = pattern(Fs1BlockSize + 300, 6);
  ASSERT_TRUE(writeNewFile(mnt + "/mine", bytes, 0644)) << strerror(errno);
  ASSERT_TRUE(writeNewFile(mnt + "/shared", bytes, 0644)) << strerror(errno);
  ASSERT_EQ(chmod((mnt + "/shared").c_str(), 0666), 0) << strerror(errno);
  const auto byName = [](off_t size) {
    return [size](std::string name) {
      return std::function<int()>([name, size] { return truncate(name.c_str(), size) == 0 ? 0 : errno; });
    };
  };
  const auto byReadOpen = [](std::string name) {
    return std::function<int()>([name] {
      const int fd = open(name.c_str(), O_RDONLY);
      if (fd < 0) return 200;
      const int err = ftruncate(fd, 10) == 0 ? 0 : errno;
      close(fd);
      return err;
    });
  };
  const auto byTruncatingOpen = [](std::string name) {
    return std::function<int()>([name] {
      const int fd = open(name.c_str(), O_RDONLY | O_TRUNC);
      if (fd < 0) return errno;
      close(fd);
      return 0;
    });
  };
  const struct {
    const char* what;
    std::string name;
    uid_t uid;
    NamedCall call;
    int err;
    off_t sizeAfter;
  } rows[] = {
      {"ftruncate of an open for reading", "mine", 0, byReadOpen, EINVAL, off_t(bytes.size())},
      {"truncate by a user without write permission", "mine", 1000, byName(5), EACCES, off_t(bytes.size())},
      {"a truncating open by a user without write permission", "mine", 1000, byTruncatingOpen, EACCES,
       off_t(bytes.size())},
      {"a negative size", "mine", 0, byName(-1), EINVAL, off_t(bytes.size())},
      {"a directory", ".", 0, byName(0), EISDIR, -1},
      {"truncate by a user who may write", "shared", 1000, byName(7), 0, 7},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    expectRefusals(mnt, {Refusal{r.what, r.name, r.uid, r.err}}, r.call, node.kernel.log());
    if (r.sizeAfter < 0) continue;
    const FileSeen s = seenOf(mnt + "/" + r.name);
    EXPECT_EQ(s.size, r.sizeAfter);
    EXPECT_TRUE(s.bytes == bytes.substr(0, size_t(r.sizeAfter)));
  }
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// The shell's and the tools' truncations of an existing file through the
// mount, each done beside it to a file of the node's own disk: the two
// compare equal after every step.
TEST_P(FuseMountFs1, ShellRedirectionsCpAndTruncateOverAnExistingFile) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string local = node.root() + "/local";
  mkdir(local.c_str(), 0755);
  const std::string script =
      "set -e\n"
      "m=\"$1\"; l=\"$2\"\n"
      "step() { for d in \"$m\" \"$l\"; do f=\"$d/f\"; eval \"$1\"; done; cmp \"$m/f\" \"$l/f\"; "
      "echo \"$(stat -c %s \"$m/f\")\"; }\n"
      "seq 1 200000 > \"$l/src\"\n"
      "step 'seq 1 100000 > \"$f\"'\n"
      "step ': > \"$f\"'\n"
      "step 'seq 1 100000 > \"$f\"'\n"
      "step 'echo x > \"$f\"'\n"
      "step 'cp \"$l/src\" \"$f\"'\n"
      "step 'head -c 1000 \"$l/src\" > \"$l/short\"; cp \"$l/short\" \"$f\"'\n"
      "step 'truncate -s 300000 \"$f\"'\n"
      "step 'truncate -s 100 \"$f\"'\n"
      "step 'truncate -s 0 \"$f\"'\n";
  const ProgramRun run = runProgram("/bin/sh", {"-c", script, "sh", mnt, local}, node.root(), ProgramOptions{});
  EXPECT_EQ(run.status, 0) << run.out << run.err << node.log() << node.kernel.log();
  EXPECT_EQ(run.out, "588895\n0\n588895\n2\n1288895\n1000\n300000\n100\n0\n") << run.err;
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// A file shrunk into the middle of a block and grown again reads back the
// same after an unmount, a new daemon and a mount again.
TEST_P(FuseMountFs1, ATruncatedFileIsThereAfterARemount) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string f = mnt + "/kept";
  std::string model = pattern(3 * Fs1BlockSize + 500, 8);
  ASSERT_TRUE(writeNewFile(f, model)) << strerror(errno);
  ASSERT_EQ(truncate(f.c_str(), off_t(Fs1BlockSize) + 1234), 0) << strerror(errno) << node.log();
  ASSERT_EQ(truncate(f.c_str(), 2 * off_t(Fs1BlockSize) + 1), 0) << strerror(errno) << node.log();
  model.resize(Fs1BlockSize + 1234);
  model.resize(2 * Fs1BlockSize + 1, '\0');
  ASSERT_NO_FATAL_FAILURE(remountOnANewDaemon());
  const FileSeen s = seenOf(f);
  EXPECT_EQ(s.err, 0) << strerror(s.err);
  EXPECT_EQ(s.size, off_t(model.size()));
  EXPECT_TRUE(s.bytes == model) << "read " << s.bytes.size() << " bytes";
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// The space a file's data takes on disk as stat(2) gives it, in bytes.
off_t allocatedOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? off_t(st.st_blocks) * 512 : -1;
}

// Small files written and closed through the mount keep one subblock on
// each of their two replicas, not a whole block: hundreds of them fit on
// fs1, where whole blocks would fill it after a few dozen; the free figure
// drops by no more than their subblocks and what their inodes and names
// take; each reads back whole, from the disks too.
TEST_P(FuseMountFs1, SmallFilesKeepTheSubblocksTheirDataNeedsNotWholeBlocks) {
  struct statvfs s {};
  ASSERT_NO_FATAL_FAILURE(mountWithFreeFigures(&s));
  const auto used = [&, before = long(s.f_bfree)] {
    return statvfs(mnt.c_str(), &s) == 0 ? before - long(s.f_bfree) : -1;
  };
  // One byte or 3000 bytes: one subblock a replica either way; as whole
  // blocks, 2 * Files would pass the disks' blocks.
  constexpr int Files = 400;
  static_assert(2 * Files > long(Fs1DiskBlocks));
  const auto sizeOf = [](int i) { return i % 2 == 0 ? size_t(1) : size_t(3000); };
  const auto pathOf = [&](int i) { return mnt + "/small" + std::to_string(i); };
  for (int i = 0; i < Files; i++)
    ASSERT_TRUE(writeNewFile(pathOf(i), pattern(sizeOf(i), unsigned(i))))
        << pathOf(i) << ": " << strerror(errno) << node.log();
  EXPECT_TRUE(eventually([&] { return allocatedOf(pathOf(Files - 1)) == 2 * Fs1SubblockSize; },
                         std::chrono::milliseconds(ReadyMs)))
      << "the last file takes " << allocatedOf(pathOf(Files - 1)) << " bytes";
  // Their data's subblocks in blocks, and what the new inodes and the
  // root's entries may take besides.
  constexpr long Data = 2 * Files * Fs1SubblockSize / long(Fs1BlockSize);
  constexpr long Besides = 24;
  EXPECT_TRUE(eventually([&] { const long u = used(); return u >= -long(Fs1DiskBlocks) && u <= Data + Besides; },
                         std::chrono::milliseconds(ReadyMs)))
      << "the files take " << used() << " blocks, their data " << Data << "\n" << node.log();
  for (int pass = 0; pass < 2; pass++) {
    SCOPED_TRACE(pass == 0 ? "through the mount" : "from the disks");
    for (int i = 0; i < Files; i++) {
      const FileSeen seen = seenOf(pathOf(i));
      ASSERT_EQ(seen.err, 0) << pathOf(i) << ": " << strerror(seen.err);
      ASSERT_EQ(seen.size, off_t(sizeOf(i))) << pathOf(i);
      ASSERT_TRUE(seen.bytes == pattern(sizeOf(i), unsigned(i))) << pathOf(i);
      ASSERT_EQ(allocatedOf(pathOf(i)), 2 * Fs1SubblockSize) << pathOf(i);
    }
    if (pass == 0) {
      ASSERT_NO_FATAL_FAILURE(remountOnANewDaemon());
    }
  }
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// A file whose last block was shrunk on its close grows again when it is
// opened and written on at its end: within the block (the fragment grows)
// and past it (the block fills and new ones follow), and by an appending
// open; every byte reads back, from the disks too, with at least the space
// the data needs.
TEST_P(FuseMountFs1, AShrunkFileAppendedAgainGrowsAndReadsBackWhole) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string f = mnt + "/grown";
  std::string model = pattern(3000, 11);
  ASSERT_TRUE(writeNewFile(f, model)) << strerror(errno) << node.log();
  ASSERT_TRUE(eventually([&] { return allocatedOf(f) == 2 * Fs1SubblockSize; }, std::chrono::milliseconds(ReadyMs)))
      << "takes " << allocatedOf(f) << " bytes";
  const struct {
    size_t more;
    bool append;      // O_APPEND, else a write at the end
    off_t least;      // space after the close, both replicas
  } steps[] = {
      {20000, false, 2 * 3 * Fs1SubblockSize},  // 23000 bytes: three subblocks
      {2 * Fs1BlockSize, false, 2 * 2 * off_t(Fs1BlockSize)},
      {1, true, 2 * 2 * off_t(Fs1BlockSize)},
  };
  unsigned seed = 12;
  for (const auto& step : steps) {
    SCOPED_TRACE(model.size() + step.more);
    const std::string more = pattern(step.more, seed++);
    const int fd = open(f.c_str(), O_WRONLY | (step.append ? O_APPEND : 0));
    ASSERT_GE(fd, 0) << strerror(errno) << node.log();
    EXPECT_EQ(pwrite(fd, more.data(), more.size(), off_t(model.size())), ssize_t(more.size()))
        << strerror(errno) << node.log();
    ASSERT_EQ(close(fd), 0) << strerror(errno);
    model += more;
    const FileSeen seen = seenOf(f);
    EXPECT_EQ(seen.err, 0) << strerror(seen.err);
    EXPECT_EQ(seen.size, off_t(model.size()));
    EXPECT_TRUE(seen.bytes == model) << "read " << seen.bytes.size() << " bytes";
    EXPECT_GE(allocatedOf(f), step.least);
  }
  ASSERT_NO_FATAL_FAILURE(remountOnANewDaemon());
  const FileSeen seen = seenOf(f);
  EXPECT_EQ(seen.err, 0) << strerror(seen.err);
  EXPECT_EQ(seen.size, off_t(model.size()));
  EXPECT_TRUE(seen.bytes == model) << "read " << seen.bytes.size() << " bytes";
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// Nodes made with mknod through the mount: a fifo, both kinds of device, a
// regular file with or without its type, and a socket's name; each one
// request, of the kind asked, its permissions less the umask, a device with
// its number; a fifo carries bytes between two opens (the kernel's pipe).
// Refused: a taken name, a device number the inode cannot keep, a user
// without write on the directory. After the daemon's kill the log's
// replay gives every node its kind and number again.
TEST_P(FuseMountFs1, MknodMakesFifosDevicesAndSocketsThatKeepTheirKindAcrossTheDaemonsKill) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const auto creates = [&] {
    const std::map<int, unsigned> m = mailboxRequests(node);
    return m.count(MBCreateFileType) ? m.at(MBCreateFileType) : 0u;
  };
  struct Made {
    const char* name;
    mode_t mode;
    dev_t dev;
    mode_t seen;  // st_mode under the umask 022
  };
  const std::vector<Made> rows = {
      {"fifo", S_IFIFO | 0666, 0, S_IFIFO | 0644},
      {"chr", S_IFCHR | 0600, makedev(4, 64), S_IFCHR | 0600},
      {"blk", S_IFBLK | 0660, makedev(255, 255), S_IFBLK | 0640},
      {"reg", S_IFREG | 0640, 0, S_IFREG | 0640},
      {"untyped", 0604, 0, S_IFREG | 0604},
  };
  const mode_t oldMask = umask(022);
  const unsigned before = creates();
  for (const Made& r : rows)
    EXPECT_EQ(mknod((mnt + "/" + r.name).c_str(), r.mode, r.dev), 0) << r.name << ": " << strerror(errno)
                                                                       << node.kernel.log();
  EXPECT_EQ(creates(), before + rows.size());
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0) << strerror(errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = mnt + "/sock";
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  EXPECT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
  close(sock);
  umask(oldMask);

  const auto expectMade = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const Made& r : rows) {
      struct stat st {};
      ASSERT_EQ(lstat((mnt + "/" + r.name).c_str(), &st), 0) << r.name << ": " << strerror(errno);
      EXPECT_EQ(st.st_mode, r.seen) << r.name;
      EXPECT_EQ(st.st_rdev, r.dev) << r.name;
      EXPECT_EQ(st.st_size, 0) << r.name;
      EXPECT_EQ(st.st_nlink, 1u) << r.name;
    }
    struct stat st {};
    ASSERT_EQ(lstat(sockPath.c_str(), &st), 0) << strerror(errno);
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << std::oct << st.st_mode;
  };
  expectMade("made");

  // The fifo's bytes pass through the kernel, not the file system.
  const std::string fifo = mnt + "/fifo";
  std::thread writer([&] {
    const int w = open(fifo.c_str(), O_WRONLY);
    if (w >= 0) {
      (void)!write(w, "through", 7);
      close(w);
    }
  });
  const int rd = open(fifo.c_str(), O_RDONLY);
  std::string got;
  if (rd >= 0) {
    char buf[16];
    ssize_t n;
    while ((n = read(rd, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    close(rd);
  }
  writer.join();
  EXPECT_EQ(got, "through") << strerror(errno);

  const auto mknodErrno = [](mode_t mode, dev_t dev) {
    return [mode, dev](std::string name) {
      return [name, mode, dev] { return mknod(name.c_str(), mode, dev) == 0 ? 0 : errno; };
    };
  };
  const unsigned refusedFrom = creates();
  expectRefusals(mnt, {{"a device number over a byte of major", "bigmajor", 0, EINVAL}},
                 mknodErrno(S_IFCHR | 0600, makedev(256, 1)), node.kernel.log());
  expectRefusals(mnt, {{"a device number over a byte of minor", "bigminor", 0, EINVAL}},
                 mknodErrno(S_IFBLK | 0600, makedev(1, 256)), node.kernel.log());
  EXPECT_EQ(creates(), refusedFrom);
  expectRefusals(mnt,
                 {
                     {"a taken name", "fifo", 0, EEXIST},
                     {"below a regular file", "reg/below", 0, ENOTDIR},
                     {"a name of 256 bytes", std::string(256, 'n'), 0, ENAMETOOLONG},
                     {"a user without write on the root", "denied", 1000, EACCES},
                 },
                 mknodErrno(S_IFIFO | 0600, 0), node.kernel.log());
  for (const char* name : {"bigmajor", "bigminor", "denied"})
    EXPECT_EQ(statErrno((mnt + "/" + name).c_str()), ENOENT) << name;

  struct stat st {};
  ASSERT_NO_FATAL_FAILURE(killOnceLoggedAndSee(mnt + "/chr", &st));
  expectMade("after the daemon's kill");
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

}  // namespace

// A name removed and made again through the mount names a new file: its
// handle (the node id and the generation the kernel holds) is not the old
// file's, even where the inode number repeats, and its attributes and data
// are its own.
TEST_P(FuseMountFs1, ANameMadeAgainNamesANewFile) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string path = mnt + "/again";
  struct Seen {
    struct stat st {};
    std::string handle;
  };
  const auto make = [&](const std::string& bytes, Seen* s) {
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    ASSERT_GE(fd, 0) << strerror(errno) << node.log();
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())) << strerror(errno);
    ASSERT_EQ(close(fd), 0);
    ASSERT_EQ(stat(path.c_str(), &s->st), 0) << strerror(errno);
    alignas(file_handle) char buf[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
    auto* h = reinterpret_cast<file_handle*>(buf);
    h->handle_bytes = MAX_HANDLE_SZ;
    int mountId = 0;
    ASSERT_EQ(name_to_handle_at(AT_FDCWD, path.c_str(), h, &mountId, 0), 0) << strerror(errno);
    s->handle.assign(reinterpret_cast<const char*>(h->f_handle), h->handle_bytes);
  };
  Seen old, now;
  const std::string first = pattern(Fs1BlockSize + 5, 3), second = pattern(Fs1SubblockSize + 1, 9);
  make(first, &old);
  ASSERT_EQ(unlink(path.c_str()), 0) << strerror(errno) << node.log();
  make(second, &now);
  EXPECT_NE(now.handle, old.handle) << "inode " << old.st.st_ino << " then " << now.st.st_ino;
  EXPECT_EQ(now.st.st_size, off_t(second.size()));
  EXPECT_EQ(now.st.st_mode, S_IFREG | 0600u);
  EXPECT_EQ(now.st.st_nlink, 1u);
  int err = 0;
  EXPECT_EQ(readAll(path, 1 << 20, &err), second) << node.log();
  EXPECT_EQ(err, 0) << strerror(err);
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// The mount's statistics come from the allocation manager's totals, which
// a read of them asks the daemon to refresh: right after the mount, before
// anything is written, free blocks and free inodes are there and within
// the totals; creates lower the free inodes, a written file the free
// blocks.
TEST_P(FuseMountFs1, TheStatisticsShowFreeBlocksAndInodesFromTheMountOn) {
  struct statvfs s {};
  const auto read = [&] { return statvfs(mnt.c_str(), &s) == 0; };
  ASSERT_NO_FATAL_FAILURE(mountWithFreeFigures(&s));
  EXPECT_LT(s.f_bfree, s.f_blocks) << "the file system's own metadata takes blocks";
  EXPECT_EQ(s.f_bavail, s.f_bfree);
  EXPECT_LE(s.f_ffree, s.f_files);
  EXPECT_EQ(s.f_favail, s.f_ffree);

  const unsigned long inodesBefore = s.f_ffree;
  constexpr int Files = 5;
  for (int i = 0; i < Files; i++) {
    const std::string path = mnt + "/made" + std::to_string(i);
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno) << node.log();
    ASSERT_EQ(close(fd), 0);
  }
  EXPECT_TRUE(eventually([&] { return read() && s.f_ffree + Files <= inodesBefore; },
                         std::chrono::milliseconds(ReadyMs)))
      << "free inodes " << s.f_ffree << " before " << inodesBefore << "\n" << node.log();
  EXPECT_LE(s.f_ffree, s.f_files);

  ASSERT_TRUE(read());
  const unsigned long blocksBefore = s.f_bfree;
  constexpr unsigned long FileBlocks = 16;
  const std::vector<char> bytes(FileBlocks * Fs1BlockSize, 'b');
  const int fd = open((mnt + "/large").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << strerror(errno) << node.log();
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())) << strerror(errno) << node.log();
  EXPECT_EQ(fsync(fd), 0) << strerror(errno) << node.log();
  EXPECT_EQ(close(fd), 0);
  EXPECT_TRUE(eventually([&] { return read() && s.f_bfree + FileBlocks <= blocksBefore; },
                         std::chrono::milliseconds(ReadyMs)))
      << "free blocks " << s.f_bfree << " before " << blocksBefore << "\n" << node.log();
  EXPECT_LE(s.f_bfree, s.f_blocks);

  // Each file made takes one inode, counted once; every file removed gives
  // its inode back once the kernel lets it go, and the figure comes back to
  // what it was before the creates, no higher (a free counted twice) and no
  // lower (a free never counted).
  ASSERT_TRUE(eventually([&] { return read() && s.f_ffree + Files + 1 == inodesBefore; },
                         std::chrono::milliseconds(ReadyMs)))
      << "free inodes " << s.f_ffree << " with the large file, before " << inodesBefore << "\n" << node.log();
  std::vector<std::string> made{mnt + "/large"};
  for (int i = 0; i < Files; i++) made.push_back(mnt + "/made" + std::to_string(i));
  for (const std::string& path : made) ASSERT_EQ(unlink(path.c_str()), 0) << path << ": " << strerror(errno);
  EXPECT_TRUE(eventually([&] { return read() && s.f_ffree == inodesBefore; },
                         std::chrono::milliseconds(ReadyMs)))
      << "free inodes " << s.f_ffree << " after the removals, before the creates " << inodesBefore << "\n"
      << node.log();
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// Through the mount a removed file goes once the kernel lets its inode go:
// at the removal for a closed file; for one a process holds open, after its
// close, the open reading, writing and stating the file until then; for a
// file with another name, not while that name keeps it. The freed inodes
// are free to be made again.
TEST_P(FuseMountFs1, ARemovedFileIsFreedOnceTheKernelLetsItGo) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const auto state = [&](ino_t ino) { return mapState(ino); };
  struct Case {
    const char* name;
    bool heldOpen;  // the removal while a descriptor is open
    bool linked;    // a second name made before the removal
  };
  unsigned seed = 0;
  for (const Case& c : {Case{"closed", false, false}, Case{"held", true, false}, Case{"linked", false, true}}) {
    SCOPED_TRACE(c.name);
    const std::string path = mnt + "/" + c.name, other = path + ".other";
    std::string want = pattern(Fs1BlockSize + 7, ++seed);
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
    ASSERT_GE(fd, 0) << strerror(errno) << node.kernel.log();
    ASSERT_EQ(write(fd, want.data(), want.size()), ssize_t(want.size())) << strerror(errno);
    if (c.linked) {
      ASSERT_EQ(link(path.c_str(), other.c_str()), 0) << strerror(errno);
    }
    struct stat before {};
    ASSERT_EQ(fstat(fd, &before), 0) << strerror(errno);
    if (!c.heldOpen) {
      ASSERT_EQ(close(fd), 0);
    }
    ASSERT_EQ(unlink(path.c_str()), 0) << strerror(errno) << node.log();
    EXPECT_EQ(statErrno(path.c_str()), ENOENT);
    if (c.heldOpen) {
      struct stat st {};
      ASSERT_EQ(fstat(fd, &st), 0) << strerror(errno) << node.kernel.log();
      EXPECT_EQ(st.st_ino, before.st_ino);
      EXPECT_EQ(st.st_nlink, 0u);
      const std::string more = "written after the removal";
      EXPECT_EQ(pwrite(fd, more.data(), more.size(), off_t(want.size())), ssize_t(more.size())) << strerror(errno);
      want += more;
      std::string back(want.size() + 1, '\0');
      EXPECT_EQ(pread(fd, back.data(), back.size(), 0), ssize_t(want.size())) << strerror(errno);
      back.resize(want.size());
      EXPECT_TRUE(back == want);
      ASSERT_EQ(fstat(fd, &st), 0) << strerror(errno);
      EXPECT_EQ(st.st_size, off_t(want.size()));
      EXPECT_EQ(state(before.st_ino), "ToBeDeleted");
      ASSERT_EQ(close(fd), 0);
    }
    if (c.linked) {
      // The other name keeps the file, with its data and one link.
      struct stat st {};
      ASSERT_EQ(stat(other.c_str(), &st), 0) << strerror(errno);
      EXPECT_EQ(st.st_ino, before.st_ino);
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(state(before.st_ino), "InodeUsed");
      int err = 0;
      EXPECT_TRUE(readAll(other, 1 << 20, &err) == want) << strerror(err);
      ASSERT_EQ(unlink(other.c_str()), 0) << strerror(errno) << node.log();
    }
    waitUntil([&] { return state(before.st_ino) == "InodeFree"; });
  }
  const std::string out = adm("test qvsopen fs1 3 log 0 maps create again 42").out;
  EXPECT_TRUE(has(out, "create again: err 0 ")) << out;
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// An unmount by hand is the kernel's alone. Busy (a file held open, and
// removed meanwhile), the kernel refuses it and the daemon hears nothing.
// The file is freed at its close. A watch keeps its inode in the kernel to
// the end (a watch keeps no mount busy): idle, the session's end unmounts
// at the daemon and gives back the nodes the kernel still holds, for which
// no FORGET comes, and fs1 mounts again on the point.
TEST_P(FuseMountFs1, AnUnmountByHandIsRefusedWhileBusyAndWhenIdleEndsTheMountAtTheDaemon) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string held = mnt + "/held", kept = mnt + "/kept";
  const int keptFd = open(kept.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(keptFd, 0) << strerror(errno) << node.kernel.log();
  ASSERT_EQ(close(keptFd), 0);
  const int fd = open(held.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno) << node.kernel.log();
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0) << strerror(errno);
  ASSERT_EQ(unlink(held.c_str()), 0) << strerror(errno) << node.log();
  EXPECT_EQ(mapState(st.st_ino), "ToBeDeleted") << "the open holds the file";

  const std::map<int, unsigned> before = mailboxRequests(node);
  errno = 0;
  EXPECT_EQ(umount2(mnt.c_str(), 0), -1);
  EXPECT_EQ(errno, EBUSY) << strerror(errno);
  EXPECT_EQ(osMountAt(mnt), "fuse.orvo /dev/fs1");
  EXPECT_EQ(mailboxRequests(node), before) << "the daemon was asked something";
  EXPECT_FALSE(has(node.log(), "Command: err 0: unmount")) << node.log();
  const std::string bytes = "still served";
  EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())) << strerror(errno);

  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0) << strerror(errno);
  ASSERT_GE(inotify_add_watch(watch, ("/proc/self/fd/" + std::to_string(fd)).c_str(), IN_ATTRIB), 0)
      << strerror(errno);
  ASSERT_EQ(close(fd), 0);
  waitUntil([&] { return mapState(st.st_ino) == "InodeFree"; });

  ASSERT_EQ(umount2(mnt.c_str(), 0), 0) << strerror(errno) << node.kernel.log();
  EXPECT_EQ(osMountAt(mnt), "");
  EXPECT_TRUE(node.waitForLog("Command: err 0: unmount", ProcessStartMs)) << node.log() << node.kernel.log();
  close(watch);

  // The session's end has let the layer's record go: the point mounts again.
  ASSERT_TRUE(eventually([&] { return mountFs1() == 0; }, std::chrono::milliseconds(ReadyMs)))
      << node.log() << node.kernel.log();
  EXPECT_EQ(statErrno(kept.c_str()), 0);
  EXPECT_EQ(statErrno(held.c_str()), ENOENT);
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
  EXPECT_TRUE(node.kernel.running()) << node.kernel.log();
}

// A kill -9 of the daemon leaves its inode allocation map as its log has
// it: a file removed while a process holds it open marked to be deleted,
// an inode allocated for a create that never came being created, and a
// linked file's inode marked in error. The mount after the restart
// finishes each: the first two are free again, with the removed file's
// blocks and both inodes back in the free figures, and the linked file
// keeps its inode in use and its data.
TEST_P(FuseMountFs1, TheMountAfterTheDaemonsKillFinishesTheInodesItsMapLeftMarked) {
  struct statvfs s {};
  const auto read = [&] { return statvfs(mnt.c_str(), &s) == 0; };
  ASSERT_NO_FATAL_FAILURE(mountWithFreeFigures(&s));
  const unsigned long inodesBefore = s.f_ffree;

  // The linked file's allocation, synced, is what reaches the manager
  // first: the free blocks are counted from then on.
  const std::string linkedBytes = pattern(Fs1SubblockSize + 5, 11);
  const ino_t linked = madeThroughMount(mnt + "/linked", linkedBytes);
  ASSERT_NE(linked, 0u);
  {
    const int synced = open((mnt + "/linked").c_str(), O_RDONLY);
    ASSERT_GE(synced, 0) << strerror(errno);
    EXPECT_EQ(fsync(synced), 0) << strerror(errno);
    EXPECT_EQ(close(synced), 0);
  }
  ASSERT_TRUE(eventually([&] { return read() && s.f_bfree > 0; }, std::chrono::milliseconds(ReadyMs)))
      << node.log();
  const unsigned long blocksBefore = s.f_bfree;
  const std::string marked = adm("test ialloc fs1 7 fsmark " + std::to_string(linked)).out;
  ASSERT_EQ(mapState(linked), "ToBeDeleted") << marked;

  std::smatch m;
  const std::string allocated = adm("test ialloc fs1 7 fsalloc").out;
  ASSERT_TRUE(std::regex_search(allocated, m, std::regex("fsalloc (\\d+)"))) << allocated;
  const ino_t halfMade = std::stoul(m[1].str());
  ASSERT_EQ(mapState(halfMade), "BeingCreated");

  constexpr unsigned long FileBlocks = 16;
  const std::string held = mnt + "/held";
  const int fd = open(held.c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
  ASSERT_GE(fd, 0) << strerror(errno) << node.log();
  const std::vector<char> bytes(FileBlocks * Fs1BlockSize, 'h');
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())) << strerror(errno) << node.log();
  ASSERT_EQ(fsync(fd), 0) << strerror(errno) << node.log();
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0) << strerror(errno);
  const ino_t removed = st.st_ino;
  ASSERT_TRUE(eventually([&] { return read() && s.f_bfree + FileBlocks <= blocksBefore; },
                         std::chrono::milliseconds(ReadyMs)))
      << "free blocks " << s.f_bfree << " before " << blocksBefore << "\n" << node.log();
  ASSERT_EQ(unlink(held.c_str()), 0) << strerror(errno) << node.log();
  ASSERT_EQ(mapState(removed), "ToBeDeleted");

  ASSERT_NO_FATAL_FAILURE(killOnceLoggedAndSee(mnt + "/linked", &st));
  EXPECT_EQ(close(fd), 0) << strerror(errno);
  for (const auto& [what, ino] : {std::pair{"removed while open", removed}, std::pair{"half made", halfMade}}) {
    SCOPED_TRACE(what);
    std::string now;
    EXPECT_TRUE(eventually([&] { return (now = mapState(ino)) == "InodeFree"; }, std::chrono::milliseconds(ReadyMs)))
        << now << node.log();
  }
  EXPECT_EQ(mapState(linked), "InodeUsed");
  EXPECT_EQ(st.st_ino, linked);
  EXPECT_EQ(st.st_nlink, 1u);
  int err = 0;
  EXPECT_TRUE(readAll(mnt + "/linked", 1 << 20, &err) == linkedBytes) << strerror(err);
  // Taken now: the linked file and the directory the kill's forced log
  // made; the removed file's blocks are free, all but a few that the
  // directory holds, once a sync applies the queue of freed blocks (the
  // watchdog's, made frequent here).
  EXPECT_TRUE(eventually([&] { return read() && s.f_ffree + 2 == inodesBefore; }, std::chrono::milliseconds(ReadyMs)))
      << "free inodes " << s.f_ffree << " before " << inodesBefore << "\n" << node.log();
  ProgramOptions o;
  o.ipcOf = node.daemon();
  const ProgramRun faster = runProgram(thinProgram("zvctl"), {"setCfgValue", "syncInterval", "1"}, node.root(), o);
  EXPECT_EQ(faster.status, 0) << faster.err;
  EXPECT_TRUE(eventually([&] { return read() && s.f_bfree + FileBlocks / 4 >= blocksBefore; },
                         std::chrono::minutes(5)))
      << "free blocks " << s.f_bfree << " before " << blocksBefore << "\n" << node.log();
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// Files closed before a kill -9 of the daemon (their opens let go by the
// kernel) are there after its restart, its log replayed: one with data, whose close writes the inode, then empty
// ones made after it (so that its write forces none of their records),
// whose close leaves the inode to the log, one of them opened again and
// closed. Each takes a write afterwards, and a name made next gets an inode
// of its own.
TEST_P(FuseMountFs1, FilesClosedBeforeTheDaemonsKillAreThereAfterItsLogIsReplayed) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const struct {
    const char* name;
    mode_t mode;
    std::string bytes;
    bool reopened;
  } files[] = {
      {"written", 0644, pattern(Fs1SubblockSize + 3, 4), false},
      {"empty", 0640, "", false},
      {"reopened", 0600, "", true},
  };
  std::map<std::string, ino_t> inodes;
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const std::string path = mnt + "/" + f.name;
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, f.mode);
    ASSERT_GE(fd, 0) << strerror(errno) << node.log();
    if (!f.bytes.empty()) {
      ASSERT_EQ(write(fd, f.bytes.data(), f.bytes.size()), ssize_t(f.bytes.size())) << strerror(errno);
    }
    ASSERT_EQ(close(fd), 0) << strerror(errno);
    if (f.reopened) {
      const int again = open(path.c_str(), O_WRONLY);
      ASSERT_GE(again, 0) << strerror(errno);
      ASSERT_EQ(close(again), 0) << strerror(errno);
    }
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << strerror(errno);
    inodes[f.name] = st.st_ino;
  }
  // close(2) returns before the kernel lets the open go, and the daemon's
  // close runs when it does: the kill waits until only an open of the
  // console's own is left on each file.
  for (const auto& [name, ino] : inodes) {
    SCOPED_TRACE(name);
    std::string out;
    EXPECT_TRUE(eventually([&] {
      out = adm("test qvsopen fs1 " + std::to_string(ino) + " open 1 close 0").out;
      return has(out, "open 0: err 0 ") && has(out, " instances 1 ");
    }, std::chrono::milliseconds(ReadyMs))) << out;
  }
  node.killDaemon();
  node.startDaemon();
  ASSERT_TRUE(node.waitForLog("Remounted /dev/fs1\n", ReadyMs)) << node.log();
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const std::string path = mnt + "/" + f.name;
    struct stat st {};
    ASSERT_TRUE(eventually([&] { return stat(path.c_str(), &st) == 0; }, std::chrono::milliseconds(ReadyMs)))
        << strerror(errno) << node.log() << node.kernel.log();
    EXPECT_EQ(st.st_ino, inodes[f.name]);
    EXPECT_EQ(st.st_mode, S_IFREG | f.mode);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_size, off_t(f.bytes.size()));
    int err = 0;
    EXPECT_EQ(readAll(path, 1 << 20, &err), f.bytes) << node.log();
    EXPECT_EQ(err, 0) << strerror(err);
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << strerror(errno) << node.log();
    EXPECT_EQ(write(fd, "+x", 2), 2) << strerror(errno);
    ASSERT_EQ(close(fd), 0) << strerror(errno);
    std::string appended = f.bytes;
    appended.append("+x");
    EXPECT_EQ(readAll(path, 1 << 20, &err), appended) << node.log();
  }
  const std::string next = mnt + "/next";
  const int fd = open(next.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << strerror(errno) << node.log();
  ASSERT_EQ(close(fd), 0) << strerror(errno);
  struct stat st {};
  ASSERT_EQ(stat(next.c_str(), &st), 0) << strerror(errno);
  for (const auto& [name, ino] : inodes) EXPECT_NE(st.st_ino, ino) << name;
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// A write through a synchronous open returns once its bytes are stable:
// the daemon killed right after it, the file still open and none of its
// buffers written by a close or a sync, keeps them across its restart.
TEST_P(FuseMountFs1, ASynchronousOpensWritesOutliveTheDaemonsKill) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const struct {
    const char* name;
    int flag;
  } rows[] = {{"osync", O_SYNC}, {"odsync", O_DSYNC}};
  std::vector<int> fds;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = mnt + "/" + r.name;
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | r.flag, 0644);
    ASSERT_GE(fd, 0) << strerror(errno) << node.log();
    fds.push_back(fd);
    const std::string bytes = pattern(Fs1BlockSize + Fs1SubblockSize + 3, unsigned(r.flag));
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())) << strerror(errno);
  }
  node.killDaemon();
  node.startDaemon({}, daemonEnv());
  ASSERT_TRUE(node.waitForLog("Remounted /dev/fs1\n", ReadyMs)) << node.log();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = mnt + "/" + r.name;
    struct stat st {};
    ASSERT_TRUE(eventually([&] { return stat(path.c_str(), &st) == 0; }, std::chrono::milliseconds(ReadyMs)))
        << strerror(errno) << node.log() << node.kernel.log();
    const std::string bytes = pattern(Fs1BlockSize + Fs1SubblockSize + 3, unsigned(r.flag));
    EXPECT_EQ(st.st_size, off_t(bytes.size()));
    int err = 0;
    EXPECT_EQ(readAll(path, 1 << 20, &err) == bytes, true) << node.log();
    EXPECT_EQ(err, 0) << strerror(err);
  }
  for (const int fd : fds) EXPECT_EQ(close(fd), 0) << strerror(errno);
  EXPECT_EQ(unmountFs1(false), 0) << node.log() << node.kernel.log();
}

// Blocks of a removed file wait in the queue of freed blocks until a sync
// of the file system applies it; with no sync watchdog and no flush thread
// in vlexkernel, the queue empties and the statistics show more free blocks
// only after a sync that the module asks for or that the watchdog, started
// by a live change of "syncInterval", runs.
class FuseMountFs1NoSyncWatchdog : public FuseMountFs1 {
 protected:
  void SetUp() override {
    VlexdNode::writeFile(node.etc("vlex.cfg"), "clusterType single\nsyncInterval 0\n", 0644);
    node.kernel.env["ORVO_FLUSH_SECONDS"] = flushSeconds();
    FuseMountFs1::SetUp();
  }
  // vlexkernel's flush period.
  virtual const char* flushSeconds() const { return "0"; }

  // How many syncs of fs1's block allocation map a periodic sync of the
  // file system left to the next period ("dump alloc"): a map synced less
  // than a minute before is left alone by a periodic sync, never by a full
  // one. -1 when the dump shows none.
  long skippedMapSyncs() {
    const std::string out = adm("dump alloc").out;
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("sync period [0-9]+ syncs [0-9]+ skipped ([0-9]+)"))) return -1;
    return std::stol(m[1].str());
  }

  // The subblocks waiting in fs1's queue of freed blocks ("dump dealloc").
  long queuedSubblocks() {
    const std::string out = adm("dump dealloc").out;
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("dealloc queue highSeq -?[0-9]+ flush -?[0-9]+ qSub (-?[0-9]+)")))
      return -1;
    return std::stol(m[1].str());
  }

  // A file of Blocks blocks written and removed, its inode freed, its
  // blocks queued; then sync() runs, the queue empties and the free blocks
  // rise.
  void removedBlocksReturnAfter(const std::function<void()>& sync) {
    ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
    struct statvfs s {};
    const auto read = [&] { return statvfs(mnt.c_str(), &s) == 0; };
    const std::string path = mnt + "/removed";
    const std::vector<char> bytes(Blocks * Fs1BlockSize, 'r');
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << strerror(errno) << node.log();
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())) << strerror(errno) << node.log();
    ASSERT_EQ(fsync(fd), 0) << strerror(errno) << node.log();
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0) << strerror(errno);
    ASSERT_EQ(close(fd), 0);
    ASSERT_EQ(unlink(path.c_str()), 0) << strerror(errno) << node.log();
    const std::string i = std::to_string(st.st_ino);
    waitUntil([&] { return adm("test qvsopen fs1 3 inode " + i).out.find("inode " + i + ": err 0 InodeFree") !=
                           std::string::npos; });
    ASSERT_GT(queuedSubblocks(), 0) << adm("dump dealloc").out;
    ASSERT_TRUE(read()) << strerror(errno);
    const unsigned long queued = s.f_bfree;
    sync();
    EXPECT_TRUE(eventually([&] { return queuedSubblocks() == 0; }, std::chrono::minutes(5)))
        << adm("dump dealloc").out << node.log();
    EXPECT_TRUE(eventually([&] { return read() && s.f_bfree > queued; }, std::chrono::milliseconds(ReadyMs)))
        << "free blocks " << s.f_bfree << " while the file's blocks were queued " << queued << "\n" << node.log();
    EXPECT_LE(s.f_bfree, s.f_blocks);
    EXPECT_EQ(unmountFs1(false), 0) << node.log();
  }

  static constexpr unsigned long Blocks = 16;
};

// The module's request to sync every file system (type 23, a full sync).
TEST_P(FuseMountFs1NoSyncWatchdog, TheModulesSyncRequestReturnsARemovedFilesBlocks) {
  removedBlocksReturnAfter([&] {
    StripeGroup* sg = nullptr;
    uint32_t words[2] = {0, 0};
    ASSERT_TRUE(openFs1(&sg, words)) << adm("dump stripe").out;
    const pid_t helper = startModuleProgram("sykernel", sg, words, "1");
    EXPECT_EQ(exitCodeWithin(helper, 10 * 60 * 1000), 0) << node.log();
  });
  EXPECT_EQ(skippedMapSyncs(), 0) << "a full sync" << adm("dump alloc").out;
}

// "syncInterval" from 0 to 1 while the daemon runs starts the watchdog,
// whose periodic syncs apply the queue of freed blocks.
TEST_P(FuseMountFs1NoSyncWatchdog, TheWatchdogStartedByALiveChangeReturnsARemovedFilesBlocks) {
  removedBlocksReturnAfter([&] {
    ProgramOptions o;
    o.ipcOf = node.daemon();
    const ProgramRun r = runProgram(thinProgram("zvctl"), {"setCfgValue", "syncInterval", "1"}, node.root(), o);
    EXPECT_EQ(r.status, 0) << r.err;
  });
}

// The kernel's toss of a file's cached blocks (type 36) from a process of
// the node acting as the module: of four blocks written through the mount
// and left dirty (no sync runs meanwhile), tbkernel sees the two that a
// byte range touches leave the cache and the two outside it stay dirty;
// records naming a range that ends before it starts or an address that is
// no file are refused with 22. Mounted again, the file reads as written:
// the tossed blocks reached the disk before they left the cache.
TEST_P(FuseMountFs1NoSyncWatchdog, ATossWritesTheBlocksOfItsRangeAndDropsThemAndLeavesTheOthers) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  const std::string path = mnt + "/tossed";
  const std::string bytes = pattern(4 * Fs1BlockSize, 5);
  const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << strerror(errno) << node.log();
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())) << strerror(errno) << node.log();
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0) << strerror(errno);
  StripeGroup* sg = nullptr;
  uint32_t words[2] = {0, 0};
  ASSERT_TRUE(openFs1(&sg, words)) << adm("dump stripe").out;
  const unsigned before = mailboxRequests(node)[MBTossBuffersType];
  pid_t helper = startModuleProgram("tbkernel", sg, words, std::to_string(st.st_ino));
  EXPECT_EQ(exitCodeWithin(helper, 10 * 60 * 1000), 0) << node.log() << adm("dump buffers").out;
  EXPECT_EQ(mailboxRequests(node)[MBTossBuffersType], before + 5);
  for (const char* row : {"the range ends before it starts: refused", "toss of buffers names no locked file of ours"})
    EXPECT_NE(node.log().find(row), std::string::npos) << row << "\n" << node.log();
  EXPECT_EQ(close(fd), 0) << strerror(errno);
  ASSERT_EQ(unmountFs1(false), 0) << node.log();
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  int err = 0;
  const std::string read = readAll(path, 8 << 20, &err);
  EXPECT_EQ(err, 0) << strerror(err);
  ASSERT_EQ(read.size(), bytes.size());
  for (size_t b = 0; b < 4; b++)
    EXPECT_TRUE(read.compare(b * Fs1BlockSize, Fs1BlockSize, bytes, b * Fs1BlockSize, Fs1BlockSize) == 0)
        << "block " << b;
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

INSTANTIATE_TEST_SUITE_P(MadeBy, FuseMountFs1NoSyncWatchdog, testing::Values(MadeBy::LayoutTool, MadeBy::Zvcrfs),
                         [](const testing::TestParamInfo<MadeBy>& i) { return std::string(nameOf(i.param)); });

// vlexkernel's flush thread, with a pass every second: from its second pass
// on, each one asks the daemon for a periodic sync of every file system,
// which leaves fs1's block map alone until a minute has passed since its
// last sync, and then applies the queue of freed blocks.
class FuseMountFs1FlushThread : public FuseMountFs1NoSyncWatchdog {
 protected:
  const char* flushSeconds() const override { return "1"; }
};

TEST_P(FuseMountFs1FlushThread, ItsPeriodicSyncsReturnARemovedFilesBlocks) {
  removedBlocksReturnAfter([&] {
    EXPECT_TRUE(eventually([&] { return skippedMapSyncs() > 0; }, std::chrono::milliseconds(ReadyMs)))
        << adm("dump alloc").out << node.log();
  });
}

INSTANTIATE_TEST_SUITE_P(MadeBy, FuseMountFs1FlushThread, testing::Values(MadeBy::LayoutTool, MadeBy::Zvcrfs),
                         [](const testing::TestParamInfo<MadeBy>& i) { return std::string(nameOf(i.param)); });

// A daemon that deletes at most two files in the background at once.
class FuseMountFs1BackgroundDeletions : public FuseMountFs1 {
 protected:
  static constexpr int Bound = 2;
  void SetUp() override { setUpConfigured("maxBackgroundDeletionThreads " + std::to_string(Bound) + "\n"); }

  // A file at name in the root of one block and a few bytes far out, so
  // that its inode points to indirect blocks; its inode number.
  ino_t sparseFile(const std::string& name) {
    const std::string path = mnt + "/" + name;
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    EXPECT_GE(fd, 0) << strerror(errno);
    if (fd < 0) return 0;
    const std::string bytes = pattern(Fs1BlockSize, 12);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())) << strerror(errno);
    EXPECT_EQ(pwrite(fd, bytes.data(), 100, off_t(400 * Fs1BlockSize)), 100) << strerror(errno);
    EXPECT_EQ(close(fd), 0);
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << strerror(errno);
    return st.st_ino;
  }

  // fs1 unmounted, so that the kernel knows none of the files made through
  // the mount, the daemon started afresh, so that none is in its cache (a
  // deletion reads their indirect blocks from disk), and fs1 mounted again
  // and opened in the daemon (as openFs1 gives it).
  void forgetFiles(StripeGroup** sg, uint32_t words[2]) {
    ASSERT_EQ(unmountFs1(false), 0) << node.log();
    node.killDaemon();
    node.startDaemon();
    ASSERT_TRUE(node.waitForLog("vlexd ready\n", ReadyMs)) << node.log();
    ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
    ASSERT_TRUE(openFs1(sg, words)) << adm("dump stripe").out;
  }

  // The daemon's background deletions running now, -1 when it shows none.
  int backgroundDeletions() {
    const std::string out = adm("test filecache fs1").out;
    std::smatch m;
    static const std::regex re("background deletions: running (-?\\d+) max " + std::to_string(Bound) + "\n");
    return std::regex_search(out, m, re) ? std::stoi(m[1]) : -1;
  }
  // Disk reads waiting in the hold rule.
  int heldReads() {
    const std::string out = adm("test diskfault held").out;
    std::smatch m;
    static const std::regex re("diskfault held (\\d+)\n");
    return std::regex_search(out, m, re) ? std::stoi(m[1]) : -1;
  }
  // Every disk read from now on waits until the rules are cleared.
  void holdReads() {
    const std::string out = adm("test diskfault add hold read 0 100000000").out;
    ASSERT_NE(out.find("diskfault add: ok"), std::string::npos) << out;
  }
};

// bdkernel, started on fs1 with mode and the inodes, and the files it
// makes in its gate directory to tell the test where it is.
class Bdkernel {
 public:
  explicit Bdkernel(const std::string& gate) : gate_(gate) { mkdir(gate.c_str(), 0755); }
  void start(pid_t pid) { pid_ = pid; }
  bool has(const std::string& name) const {
    struct stat st {};
    return stat((gate_ + "/" + name).c_str(), &st) == 0;
  }
  void tell(const std::string& name) const { VlexdNode::writeFile(gate_ + "/" + name, "", 0644); }
  int replies(int requests) const {
    int n = 0;
    for (int i = 0; i < requests; i++) n += has("replied" + std::to_string(i));
    return n;
  }
  // Whether it ended (its exit code then in code()), without waiting.
  bool ended() {
    int status = 0;
    if (!ended_ && pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = true;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return ended_;
  }
  // Waits until cond holds or the program ended; true for cond.
  template <typename Cond>
  bool await(Cond cond) {
    waitUntil([&] { return cond() || ended(); });
    return cond();
  }
  int code() {
    waitUntil([&] { return ended(); });
    return code_;
  }

 private:
  std::string gate_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int code_ = -1;
};

// The kernel's inode delete of a removed file (type 104) and its rename
// onto a file's last name (type 32), each ending a file with indirect
// blocks: the worker answers first and deletes the file in the background,
// shown running while the deletion waits for its disk reads; the answer
// is 0 and the record's result word is not written after it, once the
// deletion has freed the inode.
TEST_P(FuseMountFs1BackgroundDeletions, ADeletionAnswersFirstAndLeavesTheRecordAlone) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  StripeGroup* sg = nullptr;
  uint32_t words[2] = {0, 0};
  const struct {
    const char* mode;
    bool renamed;
  } rows[] = {{"delete", false}, {"rename", true}};
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.mode);
    const ino_t doomed = sparseFile("d0");
    ASSERT_NE(doomed, 0u);
    std::vector<ino_t> inodes{doomed};
    if (r.renamed) inodes.push_back(madeThroughMount(mnt + "/over", "o"));
    ASSERT_NO_FATAL_FAILURE(forgetFiles(&sg, words));
    std::string arg = std::string(r.mode) + "," + node.root() + "/gate" + std::to_string(n++);
    Bdkernel helper(arg.substr(arg.find(',') + 1));
    for (ino_t ino : inodes) arg += "," + std::to_string(ino);
    helper.start(startModuleProgram("bdkernel", sg, words, arg));
    ASSERT_TRUE(helper.await([&] { return helper.has("ready"); })) << helper.code() << node.log();
    ASSERT_NO_FATAL_FAILURE(holdReads());
    helper.tell("go");
    const bool replied = helper.await([&] { return helper.has("replied0"); });
    if (!replied) adm("test diskfault clear");
    ASSERT_TRUE(replied) << helper.code() << node.log();
    // Answered, and the deletion waits at its first read.
    waitUntil([&] { return heldReads() > 0; });
    EXPECT_EQ(backgroundDeletions(), 1);
    adm("test diskfault clear");
    waitUntil([&] { return mapState(doomed) == "InodeFree"; });
    waitUntil([&] { return backgroundDeletions() == 0; });
    helper.tell("done");
    EXPECT_EQ(helper.code(), 0) << node.log();
  }
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

// Deletions of three removed files asked for at once: two answer first and
// run in the background, the third (beyond the bound) deletes before it
// answers, and all three files are freed.
TEST_P(FuseMountFs1BackgroundDeletions, DeletionsBeyondTheBoundRunBeforeTheirAnswer) {
  ASSERT_EQ(mountFs1(), 0) << node.log() << node.kernel.log();
  StripeGroup* sg = nullptr;
  uint32_t words[2] = {0, 0};
  constexpr int Files = Bound + 1;
  std::vector<ino_t> inodes;
  for (int i = 0; i < Files; i++) {
    inodes.push_back(sparseFile("d" + std::to_string(i)));
    ASSERT_NE(inodes.back(), 0u);
  }
  ASSERT_NO_FATAL_FAILURE(forgetFiles(&sg, words));
  std::string arg = "delete," + node.root() + "/gate";
  Bdkernel helper(node.root() + "/gate");
  for (ino_t ino : inodes) arg += "," + std::to_string(ino);
  helper.start(startModuleProgram("bdkernel", sg, words, arg));
  ASSERT_TRUE(helper.await([&] { return helper.has("ready"); })) << helper.code() << node.log();
  const unsigned before = mailboxRequests(node)[MBInodeDeleteType];
  ASSERT_NO_FATAL_FAILURE(holdReads());
  helper.tell("go");
  // Every request taken by a worker, two of them answered, the deletions
  // waiting at their reads.
  const bool reached = helper.await([&] {
    return helper.replies(Files) >= Bound && mailboxRequests(node)[MBInodeDeleteType] >= before + Files &&
           heldReads() > 0;
  });
  EXPECT_TRUE(reached) << helper.code() << node.log();
  EXPECT_EQ(backgroundDeletions(), Bound);
  EXPECT_EQ(helper.replies(Files), Bound);
  adm("test diskfault clear");
  ASSERT_TRUE(helper.await([&] { return helper.replies(Files) == Files; })) << helper.code() << node.log();
  for (ino_t ino : inodes) waitUntil([&] { return mapState(ino) == "InodeFree"; });
  waitUntil([&] { return backgroundDeletions() == 0; });
  helper.tell("done");
  EXPECT_EQ(helper.code(), 0) << node.log();
  EXPECT_EQ(unmountFs1(false), 0) << node.log();
}

INSTANTIATE_TEST_SUITE_P(MadeBy, FuseMountFs1BackgroundDeletions,
                         testing::Values(MadeBy::LayoutTool, MadeBy::Zvcrfs),
                         [](const testing::TestParamInfo<MadeBy>& i) { return std::string(nameOf(i.param)); });
