#pragma once
// The disk layer on a daemon of its own inside the test process: the module
// loaded in-process, the mailboxes set up with the transfer records, the
// module's disk-I/O state attached and open, disks as files in a scratch
// folder. A test file system and test lease checks stand for the file
// system and cluster management the disk layer reports to.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "disk/Disk.h"
#include "disk/DiskDesc.h"
#include "disk/DiskFileSystem.h"
#include "disk/DiskLease.h"
#include "disk/DiskSched.h"
#include "tests/kernext/MailboxWorld.h"
#include "kernext/KernelSync.h"
#include "kernext/kxDiskIO.h"
#include "logger/SyslogWriter.h"
#include "platform/cxi/cxiDiskFaults.h"
#include "tests/support/ScratchDir.h"

namespace disktest {

using namespace std::chrono_literals;

// The file system a disk belongs to, as the disk layer sees it.
class TestFS : public DiskFileSystem {
 public:
  bool isPanicked() const override { return panicked; }
  bool wideDiskAddrs() const override { return wide; }
  int homeCluster() const override { return cluster; }
  const char* volumeName() const override { return "testfs"; }
  bool diskIsDown(int index) const override { return down.count(index) != 0; }
  bool diskUIDOf(int index, DiskUID* out) const override {
    if (index < 0 || index >= static_cast<int>(uids.size())) return false;
    *out = uids[index];
    return true;
  }
  int descAreaBytes() const override { return descBytes; }
  int fullBlockBytes() const override { return blockBytes; }
  HiResTime longIOWarningLength() const override { return longIO; }
  Errno SGDiskFailed(int nDisks, const int* indices, Errno*) override {
    std::lock_guard<std::mutex> g(lock);
    for (int i = 0; i < nDisks; i++) failedReports.push_back(indices[i]);
    return reportResult;
  }
  void SGPanic(Errno reason, const char*, int) override {
    std::lock_guard<std::mutex> g(lock);
    panicked = true;
    panicReason = reason;
  }
  std::vector<int> reports() {
    std::lock_guard<std::mutex> g(lock);
    return failedReports;
  }

  std::atomic<bool> panicked{false};
  bool wide = false;
  int cluster = 0;
  std::set<int> down;
  std::vector<DiskUID> uids;
  int descBytes = 4096;
  int blockBytes = 4096;
  HiResTime longIO = HiResTime(0);
  Errno reportResult = E_OK;
  Errno panicReason = E_OK;
  std::mutex lock;
  std::vector<int> failedReports;
};

// Disk leases of cluster management: valid, expired or lost, switched by the
// test; an expired lease holds waiting transfers until it changes.
class TestLeases : public DiskLeaseChecks {
 public:
  enum State { Valid, Expired, Lost };
  bool leasesEnabled(int) override { return enabled; }
  Errno checkLeaseForIO(int cluster, bool wait) override {
    std::unique_lock<std::mutex> g(m_);
    checks_++;
    if (!wait) countedAtLook = kext::kxDiskIOInProgress(cluster);
    if (state_ == Valid && wait && expireAfterNextCheck.exchange(false)) {
      state_ = Expired;
      return E_OK;
    }
    if (state_ == Valid) return E_OK;
    if (state_ == Lost) return E_NO_QUORUM;
    if (!wait) return E_LEASE_EXPIRED;
    waiting_++;
    changed_.wait(g, [this] { return state_ != Expired; });
    waiting_--;
    return state_ == Lost ? E_NO_QUORUM : E_OK;
  }
  void set(State s) {
    {
      std::lock_guard<std::mutex> g(m_);
      state_ = s;
    }
    changed_.notify_all();
  }
  int waiting() {
    std::lock_guard<std::mutex> g(m_);
    return waiting_;
  }
  int checks() {
    std::lock_guard<std::mutex> g(m_);
    return checks_;
  }
  std::atomic<bool> enabled{true};
  // The lease runs out right after the next check that lets a transfer go.
  std::atomic<bool> expireAfterNextCheck{false};
  // Transfers counted under the cluster's slot when a check without waiting
  // (the last look before a transfer) was made.
  std::atomic<int> countedAtLook{-1};

 private:
  std::mutex m_;
  std::condition_variable changed_;
  State state_ = Valid;
  int waiting_ = 0;
  int checks_ = 0;
};

// The error-log lines written meanwhile.
class ErrorLogLines {
 public:
  ErrorLogLines() {
    lines().clear();
    setSyslogSink([](int, const char* line) {
      std::lock_guard<std::mutex> g(lock());
      lines().emplace_back(line);
    });
  }
  ~ErrorLogLines() { setSyslogSink(nullptr); }
  bool has(const std::string& part) { return count(part) > 0; }
  int count(const std::string& part) {
    std::lock_guard<std::mutex> g(lock());
    int n = 0;
    for (const std::string& l : lines())
      if (l.find(part) != std::string::npos) n++;
    return n;
  }

 private:
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
};

class DiskWorld : public mbtest::ModuleAndDaemon {
 protected:
  void SetUp() override {
    ModuleAndDaemon::SetUp();
    kext::kxDiskIOStateInit(&io_);
    kext::kxDiskIOAttach(&io_, &seg_.stateP);
    start(2, [this] {
      ASSERT_EQ(DiskSched::classInit(), E_OK);
      registerHandlers();
    });
    ASSERT_EQ(kxEnableIO(1), 0);
    char tmpl[] = "/tmp/disktest.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Driver "disk" stays itself outside a cluster of type LC.
    cfgValues.clusterType = CLUSTER_SINGLE;
  }
  void TearDown() override {
    cxiDiskFaultClear();
    setDiskLeaseChecks(nullptr);
    for (Disk* d : disks_) delete d;
    disks_.clear();
    DiskSched::classTerm();
    ModuleAndDaemon::TearDown();
    kext::kxDiskIOAttach(nullptr, nullptr);
    removeTree(dir_);
  }

  // More mailbox handlers of a fixture built on this one, registered with
  // the disk layer's.
  virtual void registerHandlers() {}

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // A file of the given size (sparse), its path.
  std::string makeFile(const std::string& name, int64_t bytes) {
    const std::string p = path(name);
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, bytes), 0);
    close(fd);
    return p;
  }

  Disk* newDisk(const std::string& name, const char* driver = "file", int sectorSize = 512,
                int index = 0, FT ft = FT_FS) {
    Errno err = E_OK;
    Disk* d = new Disk(name.c_str(), driver, sectorSize, nullptr, index, 4, &err, ft);
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(err, E_OK);
    if (d != nullptr) disks_.push_back(d);
    return d;
  }

  // A file disk of nSectors, opened as a new disk (no label read).
  Disk* openFileDisk(const std::string& name, int64_t nSectors, DiskFileSystem* fs = nullptr) {
    Disk* d = newDisk(makeFile(name, nSectors * 512));
    EXPECT_EQ(d->devOpen(fs, DevOpenQuiet, nullptr), E_OK);
    return d;
  }

  void forget(Disk* d) {
    for (auto it = disks_.begin(); it != disks_.end(); ++it)
      if (*it == d) {
        disks_.erase(it);
        break;
      }
    delete d;
  }

  KxDiskIOState io_{};
  std::string dir_;
  std::vector<Disk*> disks_;
};

// Bytes of a file at an offset.
inline std::string fileBytes(const std::string& p, int64_t off, size_t n) {
  std::string s(n, '\0');
  int fd = open(p.c_str(), O_RDONLY);
  if (fd < 0) return "";
  ssize_t got = pread(fd, s.data(), n, off);
  close(fd);
  s.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return s;
}

inline void putFileBytes(const std::string& p, int64_t off, const std::string& bytes) {
  int fd = open(p.c_str(), O_WRONLY);
  if (fd < 0) return;
  if (pwrite(fd, bytes.data(), bytes.size(), off) != static_cast<ssize_t>(bytes.size())) {
    // the test's own check of the contents reports it
  }
  close(fd);
}

}  // namespace disktest
