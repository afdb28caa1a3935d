#pragma once
// The recovery log on a file system of the in-process file-system layer
// (SGWorld): 512-byte sectors, 512-byte inodes and 4 KiB blocks (8 sectors,
// a 5-sector header area), wide disk addresses, file disks of 4096 sectors.
// Replica files are made as LogFile::create makes them in a mounted file
// system, by a small file machinery that places each file's blocks one
// after another on its disk and keeps its inode in memory.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/DumpCapture.h"
#include "classes/basic/DumpOutput.h"
#include "disk/Buffer.h"
#include "log/LogConfig.h"
#include "log/LogFile.h"
#include "log/LogRecovery.h"
#include "log/LogMetaFile.h"
#include "log/LogWrapHelper.h"
#include "stripe/SGWorld.h"
#include "stripe/fsobj/SGUpperHooks.h"

namespace logtest {

using namespace std::chrono_literals;

constexpr int Sector = 512;
constexpr int InodeBytes = 512;
constexpr int Block = 4096;
constexpr int Spb = Block / Sector;
constexpr int Hdr = InodeBytes / Sector;
constexpr int64_t FirstFileSector = 64;  // files start past the disk's label area

// What the machinery did, for the tests of creation.
struct MetaFileLog {
  int created = 0, locked = 0, unlocked = 0, flushes = 0, destroyed = 0, closedKept = 0,
      closedDropped = 0;
  int failWriteAt = -1;  // the block whose write fails with 5
};

// One system file on one disk: its blocks from a cursor of that disk.
class TestMetaFile : public LogMetaFile {
 public:
  TestMetaFile(StripeGroup* sg, int disk, int64_t first, uint32_t inode, MetaFileLog* log)
      : sg_(sg), disk_(disk), first_(first), inode_(inode), log_(log) {}
  FileUID fileId() const override { return FileUID{0, inode_}; }
  Errno lock(int64_t) override {
    log_->locked++;
    return E_OK;
  }
  void unlock() override { log_->unlocked++; }
  Errno writeBlock(int64_t b, const char* data) override {
    if (b == log_->failWriteAt) return E_IO;
    Buffer* buf = Buffer::newBuffer(Block, BufData);
    if (data != nullptr) memcpy(buf->getDataP(), data, Block);
    const Errno rc = sg_->writeDA(DiskAddr96::make(uint32_t(disk_ + 1), uint64_t(first_ + b * Spb)),
                                  Spb, buf, 0);
    delete buf;
    if (b + 1 > blocks_) blocks_ = b + 1;
    return rc;
  }
  Errno flush() override {
    log_->flushes++;
    return E_OK;
  }
  Errno getInode(char* image, int len) override {
    makeInodeImage(sg_, disk_, first_, blocks_, image, len);
    return E_OK;
  }
  void markDestroy() override { log_->destroyed++; }
  void close(bool kept) override {
    (kept ? log_->closedKept : log_->closedDropped)++;
    delete this;
  }

  // A log file's inode: status 5, level 1, one replica, nBlocks blocks
  // from first on disk (0-based), checksum computed.
  static void makeInodeImage(StripeGroup* sg, int disk, int64_t first, int64_t nBlocks,
                             char* image, int len) {
    memset(image, 0, size_t(len));
    auto* h = reinterpret_cast<InodeHeaderRec*>(image);
    h->levelStatus = uint8_t(InodeLevelDirect << 3 | InodeLogFile);
    h->currentDataReplicas = h->maxDataReplicas = 1;
    h->currentMetadataReplicas = h->maxMetadataReplicas = 1;
    h->fileSize.set(uint64_t(nBlocks * Block));
    h->nFullBlocks.set(uint64_t(nBlocks));
    h->generation.set(7);
    h->nlink.set(1);
    const int width = sg->sgDesc.diskAddrSize;
    char* ptrs = image + Inode::getHeaderLen(width);
    const int entries = sg->sgDesc.inodeDiskAddrs;
    for (int j = 0; j < entries; j++) {
      RepDiskAddr a;
      if (j < nBlocks) a.append(DiskAddr96::make(uint32_t(disk + 1), uint64_t(first + j * Spb)));
      else a.addrs[0] = realInvDiskAddr96, a.nReplicas = 0;
      a.putIntoArray(ptrs, j, 1, width);
    }
    h->checksum.set(Inode::checksumOf(image, len));
  }

 private:
  StripeGroup* sg_;
  int disk_;
  int64_t first_;
  uint32_t inode_;
  MetaFileLog* log_;
  int64_t blocks_ = 0;
};

class LogWorld : public sgtest::SGWorld {
 protected:
  // The types the tests append, with the system's formats and flags.
  static void SetUpTestSuite() {
    static bool once = false;
    if (once) return;
    once = true;
    LogConfig::classInit();
    const struct {
      LogRecordType type;
      const char* fmt;
      int flags;
    } types[] = {{1, "248dr", 0},        {2, "24v", 1},         {3, "r28242", 2},
                 {14, "24", 5},          {15, "24", 5},         {16, "24", 5},
                 {17, "r24r222ggv", 5},  {19, "r2iv", 5},       {12, "r", 0}};
    for (const auto& t : types) LogConfig::registerLogRecordFormat(t.type, t.fmt, nullptr, t.flags);
  }

  void SetUp() override {
    SGWorld::SetUp();
    // The file system's exceptions write and wrap its log, as in the daemon.
    installSGUpperHooks();
    current_ = this;
    logCreateMetaFileHook = [](StripeGroup* sg, int disk, LogMetaFile** out) -> Errno {
      LogWorld* w = current_;
      int64_t& cursor = w->cursor_[disk];
      if (cursor == 0) cursor = FirstFileSector;
      // Room for the largest file an inode can address.
      const int64_t first = cursor;
      cursor += int64_t(sg->sgDesc.inodeDiskAddrs) * Spb;
      w->meta_.created++;
      *out = new TestMetaFile(sg, disk, first, uint32_t(100 + w->meta_.created), &w->meta_);
      return E_OK;
    };
  }

  void TearDown() override {
    for (StripeGroup* sg : fs_) closeLog(sg);
    for (LogFile* lf : extra_) deleteLog(lf);
    // SGWorld frees the file systems below: a fixture set up again after
    // this must not close their logs a second time.
    fs_.clear();
    extra_.clear();
    logCreateMetaFileHook = nullptr;
    current_ = nullptr;
    SGWorld::TearDown();
  }

  // A file system with the log geometry above.
  StripeGroup* makeLogFS(const std::string& name, int nDisks, int diskAddrSize = WIDEDASIZE) {
    StripeGroup* sg = makeFS(name, nDisks);
    if (sg == nullptr) return nullptr;
    StripeGroupDesc& d = sg->sgDesc;
    d.sectorSize = Sector;
    d.inodeSize = InodeBytes;
    d.subblockSize = Block;
    d.subblocksPerFullBlock = 1;
    d.fullBlockSize = Block;
    d.dataBytesPerFullBlock = Block;
    d.sectorsPerFullBlock = Spb;
    d.sectorsPerInode = Hdr;
    d.diskAddrSize = diskAddrSize;
    d.inodeDiskAddrs = (InodeBytes - Inode::getHeaderLen(diskAddrSize)) / diskAddrSize;
    d.defaultMetadataReplicas = 1;
    d.defaultMaxMetadataReplicas = 2;
    sg->sgMgrData.logGroupNum = 4;
    fs_.push_back(sg);
    return sg;
  }

  // A replica file of the wanted log size on each of the disks, made by
  // LogFile::create; the replicated block-0 address.
  RepDiskAddr makeLog(StripeGroup* sg, int64_t logBytes, std::vector<int> disks) {
    RepDiskAddr rda;
    for (int disk : disks) {
      FileUID fid;
      DiskAddr96 da0;
      int nData = 0;
      EXPECT_EQ(LogFile::create(sg, disk, logBytes, &fid, &da0, &nData), E_OK);
      rda.append(da0);
    }
    return rda;
  }

  // A log open for appending, held by the file system as a mount holds it.
  LogFile* openLog(StripeGroup* sg, const RepDiskAddr& rda, int group = 4) {
    auto* lf = new LogFile;
    const Errno rc = lf->openForAppend(sg, group, rda, LogMountBuffers, LogBufferBytes);
    EXPECT_EQ(rc, E_OK);
    if (rc != E_OK) {
      delete lf;
      return nullptr;
    }
    sg->lfP = lf;
    return lf;
  }

  // A log opened for recovery, freed at the end of the test.
  LogFile* recoverLog(StripeGroup* sg, const RepDiskAddr& rda, LogFile::RecoveryNeed* need,
                      Errno* rc, int group = 4) {
    auto* lf = new LogFile;
    *rc = lf->openForRecovery(sg, group, rda, need);
    extra_.push_back(lf);
    return lf;
  }

  // The log forced up to lsn, as a metadata writer forces it.
  static Errno force(LogFile* lf, int64_t lsn) {
    ThMutexHolder h(&lf->mutex);
    return lf->forceHaveLock(lsn);
  }
  // The log's replicas reopened for replay after the appending node went;
  // null unless the log opens with records to replay.
  LogFile* replay(StripeGroup* sg, const RepDiskAddr& rda) {
    LogFile::RecoveryNeed need;
    Errno rc;
    LogFile* r = recoverLog(sg, rda, &need, &rc);
    EXPECT_EQ(rc, E_OK);
    EXPECT_EQ(need, LogFile::logDirty);
    return rc == E_OK && need == LogFile::logDirty ? r : nullptr;
  }

  // The file system's log, once its exceptions have ended, freed without
  // its descriptors being written.
  void closeLog(StripeGroup* sg) {
    if (sg->lfP == nullptr) return;
    EXPECT_TRUE(eventually([&] {
      ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
      return !sg->exceptionPendingM(sgExceptionLogBufferFull) &&
             !sg->exceptionPendingM(sgExceptionLogAlmostFull);
    }));
    LogFile* lf = sg->lfP;
    EXPECT_TRUE(eventually([&] { return !LWH.helping(lf); }));
    sg->lfP = nullptr;
    deleteLog(lf);
  }
  static void deleteLog(LogFile* lf) {
    {
      ThMutexHolder h(&lf->mutex);
      lf->logWrapActive = 0;
      lf->migrateInProgress = 0;
    }
    delete lf;
  }

  // The log of the node that appended to it and failed, replayed with
  // callbackArg (an inode recovery list, or null), then marked clean for
  // the next case.
  static Errno replayFailedLog(StripeGroup* sg, const RepDiskAddr& rda, void* callbackArg, int group = 4) {
    LogRecovery r(sg, callbackArg);
    unsigned needed = 0;
    if (Errno rc = r.open(group, rda, &needed)) return rc;
    EXPECT_EQ(needed, 1u);
    const Errno rc = r.recover(4);
    EXPECT_EQ(r.log()->markAvailable(LogFile::lfRecovering), E_OK);
    return rc;
  }

  // The node opens the log, appends through write, forces and fails; the
  // log is replayed as above.
  Errno appendThenReplay(StripeGroup* sg, const RepDiskAddr& rda, const std::function<void(LogFile*)>& write,
                         void* callbackArg) {
    LogFile* lf = openLog(sg, rda);
    if (lf == nullptr) return E_IO;
    write(lf);
    EXPECT_EQ(force(lf, lf->getLastLsn()), E_OK);
    closeLog(sg);
    return replayFailedLog(sg, rda, callbackArg);
  }

  // Bytes written at a disk address (whole sectors), and read back.
  static void putBytes(StripeGroup* sg, const DiskAddr96& da, const std::string& bytes) {
    Buffer* buf = Buffer::newBuffer(int(bytes.size()), BufData);
    memcpy(buf->getDataP(), bytes.data(), bytes.size());
    EXPECT_EQ(sg->writeDA(da, int(bytes.size()) / Sector, buf, 0), E_OK);
    delete buf;
  }
  static std::string getBytes(StripeGroup* sg, const DiskAddr96& da, int sectors) {
    Buffer* buf = Buffer::newBuffer(sectors * Sector, BufData);
    EXPECT_EQ(sg->readDA(da, sectors, buf, 0), E_OK);
    std::string s(buf->getDataP(), size_t(sectors * Sector));
    delete buf;
    return s;
  }

  // A descriptor copy as it stands on disk: replica r's copy c.
  static LogFileDescriptor diskDesc(LogFile* lf, int r, int c) {
    LogFileDescriptor d{};
    EXPECT_EQ(lf->readLogFileDescriptor(r, c, &d), E_OK);
    return d;
  }

  // What the thread's dump output receives meanwhile.
  static std::string captured(const std::function<void()>& f) { return captureDump(f); }

  MetaFileLog meta_;
  std::map<int, int64_t> cursor_;
  std::vector<StripeGroup*> fs_;
  std::vector<LogFile*> extra_;
  static inline LogWorld* current_ = nullptr;
};

}  // namespace logtest
