#pragma once
// The file-system layer on a daemon of its own inside the test process: the
// disk layer's world (the module in-process, mailboxes, file disks), a local
// cluster "c1" whose group this node has joined, and file systems made
// through the table with file disks attached, one failure group each.

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cfgmgr/ClusterConfiguration.h"
#include "disk/DiskWorld.h"
#include "pagemgr/StoragePool.h"
#include "stripe/StripeGroup.h"
#include "tests/support/Eventually.h"

namespace sgtest {

using namespace std::chrono_literals;

// What this process writes on its standard error meanwhile (the console).
class ConsoleCapture {
 public:
  ConsoleCapture() {
    fflush(stderr);
    char tmpl[] = "/tmp/sgconsole.XXXXXX";
    fd_ = mkstemp(tmpl);
    unlink(tmpl);
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  ~ConsoleCapture() {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    close(fd_);
  }
  std::string text() const {
    fflush(stderr);
    std::string s;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      s.append(buf, size_t(n));
      at += n;
    }
    return s;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

class SGWorld : public disktest::DiskWorld {
 protected:
  static constexpr int64_t DiskSectors = 4096;
  // The size of the disks makeFS makes; a fixture that needs larger ones
  // sets it before SetUp.
  int64_t diskSectors_ = DiskSectors;

  void SetUp() override {
    DiskWorld::SetUp();
    // As the table's start-up sizes them.
    Thread::changeThreadPoolSize(ThPoolSGException, 10);
    Thread::changeThreadPoolSize(ThPoolNonCritical, 16);
    cc_ = new ClusterConfiguration;
    cc_->initLocks();
    cc_->clusterIndex = 0;
    cc_->clusterId = 0xC1;
    snprintf(cc_->clusterName, sizeof cc_->clusterName, "c1");
    cc_->addNode(NodeAddr(1u), IpAddr(inet_addr("127.0.0.1")), "node1");
    cc_->myAddr = NodeAddr(1u);
    cc_->cfgMgr = NodeAddr(1u);
    cc_->joined = true;
    myClusterCfg = cc_;
  }

  void TearDown() override {
    // The exceptions raised meanwhile, and the cleanups their last uses
    // start, finish before the pool goes.
    EXPECT_TRUE(eventually([] {
      ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
      for (int i = 0; i < StripeGroupCfg::nStripeGroups; i++) {
        const StripeGroup* sg = StripeGroupCfg::stripeGroupP[i];
        if (sg->cleanupRunning() || sg->finalCleanupRunningM()) return false;
        for (int k = 0; k < sgExceptionMax; k++)
          if (sg->exceptionPendingM(SGException(k))) return false;
      }
      return true;
    }));
    {
      ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
      while (StripeGroupCfg::nStripeGroups > 0) {
        StripeGroup* sg = StripeGroupCfg::stripeGroupP[0];
        sg->resetUseCountM();
        sg->keepObject = false;
        sg->setFormatted(false);
        StripeGroupCfg::removeSG(sg);
      }
      while (SGLeaveMsg* m = StripeGroupCfg::SGLeaveMsgP) {
        StripeGroupCfg::SGLeaveMsgP = m->next;
        delete m;
      }
      StripeGroupCfg::nFailuresPending = 0;
    }
    myClusterCfg = nullptr;
    delete cc_;
    DiskWorld::TearDown();
  }

  // A file system of the table with nDisks file disks, each open, in use,
  // up and in a failure group of its own.
  StripeGroup* makeFS(const std::string& name, int nDisks) {
    StripeGroup* sg = nullptr;
    EXPECT_EQ(StripeGroupCfg::useStripeGroup(&sg, name.c_str(), nullptr, 0, UseSGCreate, -1), E_OK);
    if (sg == nullptr) return nullptr;
    StripeGroupDesc& d = sg->sgDesc;
    d.nDiskDataItems = nDisks;
    d.nFailureGroups = nDisks;
    d.maxAllowedReplicas = 2;
    d.configVersion = 5;
    for (int i = 0; i < nDisks; i++) {
      auto* r = static_cast<SGDiskData*>(sharedAlloc(sizeof(SGDiskData), mdLong, muGeneral));
      memset(static_cast<void*>(r), 0, sizeof *r);
      r->status = DiskInUse;
      r->availability = AvailOK;
      r->failureGroupId = i + 1;
      r->holdsData = r->holdsMetadata = 1;
      d.diskDataPP[i] = r;
      const std::string file = makeFile(name + "-d" + std::to_string(i), diskSectors_ * 512);
      Errno err = E_OK;
      Disk* disk = new Disk(file.c_str(), "file", 512, sg, i, 4, &err, FT_FS);
      EXPECT_EQ(err, E_OK);
      EXPECT_EQ(disk->devOpen(sg, DevOpenQuiet, nullptr), E_OK);
      // As an open takes it from the descriptor's record.
      disk->diskSize = diskSectors_;
      r->nSectors = diskSectors_;
      r->uid = disk->uid;
      sg->setDiskM(i, disk);
    }
    return sg;
  }

  static SGDiskData& rec(StripeGroup* sg, int i) { return *sg->sgDesc.diskDataPP[i]; }
  // A disk's open state, as its scheduler's mutex guards it.
  static bool isOnline(Disk* d) {
    ThMutexHolder h(&d->schedP->mutex);
    return d->isOnline();
  }
  static std::string diskFile(StripeGroup* sg, int i) { return sg->disk(i)->nameP; }

  // The block at sector of disk index i (0-based) and, with two, of j too.
  static RepDiskAddr addr(int64_t sector, int i, int j = -1) {
    RepDiskAddr a;
    a.append(DiskAddr96::make(uint32_t(i + 1), uint64_t(sector)));
    if (j >= 0) a.append(DiskAddr96::make(uint32_t(j + 1), uint64_t(sector)));
    return a;
  }

  static int useCountOf(StripeGroup* sg) {
    ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
    return sg->useCountNow();
  }
  static bool inTable(const StripeGroup* sg) {
    ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
    for (int i = 0; i < StripeGroupCfg::nStripeGroups; i++)
      if (StripeGroupCfg::stripeGroupP[i] == sg) return true;
    return false;
  }

  ClusterConfiguration* cc_ = nullptr;
};

}  // namespace sgtest
