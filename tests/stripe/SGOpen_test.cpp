// Opening a file system from the disks its mount options name: disk files
// laid out by the layout tool, the descriptor found on them, the device
// special file checked, one Disk per slot in use opened by at most eight
// threads at once; the "disks=" option, the exclusion file, and disks whose
// contents are hostile.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "classes/basic/SysPaths.h"
#include "disk/DiskDesc.h"
#include "disk/DiskFence.h"
#include "platform/cxi/cxiDiskFence.h"
#include "platform/cxi/cxiDiskFaults.h"
#include "stripe/SGDescRead.h"
#include "stripe/SGDescTestUtil.h"
#include "stripe/SGWorld.h"
#include "stripe/fsobj/SGDeleteFS.h"
#include "tests/support/DumpCapture.h"

namespace {

using namespace std::chrono_literals;
using sgdesctest::messages;
using sgtest::ConsoleCapture;

constexpr int ConsoleErr = 2;
constexpr int64_t DiskBytes = 8 << 20;
constexpr int AreaSector = 8;

bool hasMessage(int number) {
  for (const sgdesctest::Msg& m : messages())
    if (m.number == number) return true;
  return false;
}

class SGOpen : public sgtest::SGWorld {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/sgopenroot.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setSysRoot(root_);
    mkdir((root_ + "/dev").c_str(), 0755);
    mkdir((root_ + "/var").c_str(), 0755);
    mkdir((root_ + "/var/vlex").c_str(), 0755);
    mkdir((root_ + "/var/vlex/gen").c_str(), 0755);
  }
  static void TearDownTestSuite() {
    setSysRoot("");
    std::string cmd = "rm -rf " + root_;
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  void SetUp() override {
    SGWorld::SetUp();
    *cfgHeaderWordP(CfgHdrMaxBlockSize) = sgdesctest::MaxBlockSize;
    if (cfgValues.maxsgdesciobufsize <= 0) cfgValues.maxsgdesciobufsize = 262144;
    cfgValues.unmountOnDiskFail = 0;
    ASSERT_EQ(StripeGroupDesc::init(), E_OK);
    setSGMsgPrinter(sgdesctest::capturePrinter);
    messages().clear();
    const std::string dev = root_ + "/dev/fs1";
    unlink(dev.c_str());
    specialFile_ = mknod(dev.c_str(), S_IFCHR | 0600, makedev(240, 1)) == 0;
  }
  void TearDown() override {
    setSGMsgPrinter(nullptr);
    if (sg_ != nullptr) sg_->EndUse();
    unlink((root_ + "/var/vlex/gen/exclDiskFile.fs1").c_str());
    SGWorld::TearDown();
  }

  // n disk files laid out as file system fs1 by the layout tool.
  void layOut(int n) {
    std::vector<std::string> args = {std::string(ORVO_BUILD_DIR) + "/tests/cluster/orvolayout", "fs1"};
    disks_.clear();
    for (int i = 0; i < n; i++) {
      disks_.push_back(makeFile("fs1.d" + std::to_string(i + 1), DiskBytes));
      args.push_back(disks_.back());
    }
    std::string cmd;
    for (const std::string& a : args) cmd += a + " ";
    ASSERT_EQ(system((cmd + ">/dev/null").c_str()), 0) << cmd;
  }

  // The "disks=" option naming every laid-out disk, and more clauses.
  std::string disksOption(const std::string& more = "") const {
    std::string o = "rw,disks=";
    for (size_t i = 0; i < disks_.size(); i++) o += (i ? ";" : "") + disks_[i] + ":file";
    return o + more;
  }

  // The file system of the table, its options cached as the cluster
  // definition gives them.
  StripeGroup* fs(const std::string& options) {
    EXPECT_EQ(StripeGroupCfg::useStripeGroup(&sg_, "fs1", nullptr, 0, UseSGCreate, -1), E_OK);
    EXPECT_EQ(sg_->setMountOptions(options.c_str()), E_OK);
    EXPECT_EQ(sg_->setMountPoint("/fs1"), E_OK);
    return sg_;
  }

  // Rewrites every replica with change applied to the descriptor.
  void changeDesc(void (*change)(StripeGroupDesc*)) {
    std::unique_ptr<StripeGroupDesc> d(new StripeGroupDesc);
    ASSERT_EQ(readDescFromDiskFile(disks_[0].c_str(), -1, d.get()), E_OK);
    change(d.get());
    d->configVersion++;
    const std::vector<char> image = sgdesctest::encode(*d);
    for (const std::string& p : disks_)
      disktest::putFileBytes(p, int64_t(AreaSector) * 512, std::string(image.begin(), image.end()));
  }

  static int onlineCount(StripeGroup* sg) {
    int n = 0;
    for (int i = 0; i < sg->sgDesc.nDiskDataItems; i++)
      if (sg->disk(i) != nullptr && isOnline(sg->disk(i))) n++;
    return n;
  }

  static inline std::string root_;
  bool specialFile_ = false;
  StripeGroup* sg_ = nullptr;
  std::vector<std::string> disks_;
};

TEST_F(SGOpen, OpensEveryDiskOfTheLaidOutFileSystem) {
  if (!specialFile_) GTEST_SKIP() << "no device special files here";
  layOut(3);
  StripeGroup* sg = fs(disksOption());
  ASSERT_EQ(sg->openSG(ConsoleErr, OpenSGReadDesc), E_OK);
  EXPECT_TRUE(sg->isOpen());
  EXPECT_TRUE(sg->isFormatted());
  EXPECT_TRUE(sg->id == sg->sgDesc.uid);
  EXPECT_EQ(sg->devId(), makedev(240, 1));
  EXPECT_EQ(sg->sgDesc.nDiskDataItems, 3);
  EXPECT_EQ(onlineCount(sg), 3);
  for (int i = 0; i < 3; i++) {
    EXPECT_STREQ(sg->disk(i)->nameP, disks_[i].c_str());
    EXPECT_TRUE(sg->disk(i)->uid == sg->sgDesc.diskDataPP[i]->uid);
  }
  // Open already: nothing more happens.
  EXPECT_EQ(sg->openSG(ConsoleErr, 0), E_OK);
}

// The create's own open of the file system it formats: the flags stay the
// create's, so that no descriptor write is allowed while the format runs.
TEST_F(SGOpen, AnOpenDuringTheFormatLeavesTheFormatFlagsToTheCreate) {
  if (!specialFile_) GTEST_SKIP() << "no device special files here";
  layOut(3);
  StripeGroup* sg = fs(disksOption());
  sg->setBeingFormatted(true);
  ASSERT_EQ(sg->openSG(ConsoleErr, OpenSGReadDesc), E_OK);
  EXPECT_TRUE(sg->isOpen());
  EXPECT_TRUE(sg->isBeingFormatted());
  EXPECT_FALSE(sg->isFormatted());
  EXPECT_TRUE(sg->id == sg->sgDesc.uid);
  EXPECT_EQ(onlineCount(sg), 3);
  sg->setBeingFormatted(false);
}

TEST_F(SGOpen, WithoutReadingTheDescriptorTheDeviceIsNotReady) {
  layOut(1);
  StripeGroup* sg = fs(disksOption());
  EXPECT_EQ(sg->openSG(-1, 0), E_CANCELED);
  EXPECT_FALSE(sg->isOpen());
}

// A search that fails after it met a replica keeps nothing of it: the
// next open searches again and fails as the first did.
TEST_F(SGOpen, AFailedSearchLeavesNoDescriptorForTheNextOpen) {
  layOut(1);
  StripeGroup* sg = fs(disksOption());
  // The laid-out block size is above this maxblocksize.
  *cfgHeaderWordP(CfgHdrMaxBlockSize) = 64 * 1024;
  for (int attempt = 0; attempt < 2; attempt++) {
    SCOPED_TRACE(attempt);
    messages().clear();
    EXPECT_EQ(sg->openSG(ConsoleErr, OpenSGReadDesc), E_SGDESC_BLOCK_SIZE);
    EXPECT_TRUE(hasMessage(10));
    EXPECT_FALSE(sg->isOpen());
    EXPECT_EQ(sg->sgDesc.curFmtVersion, 0);
    EXPECT_EQ(sg->sgDesc.nDiskDataItems, 0);
  }
}

// The manager completes a rename in progress when it opens the file
// system; an open that fails after the name check changes nothing, so the
// next one still completes the rename and writes it.
TEST_F(SGOpen, AFailedOpenLeavesARenameInProgressForTheNextOpenToWrite) {
  if (!specialFile_) GTEST_SKIP() << "no device special files here";
  layOut(2);
  changeDesc([](StripeGroupDesc* d) {
    d->sgnameChgInProgress = 1;
    d->zvchfsVersion = 7;
  });
  StripeGroup* sg = fs(disksOption());
  // This node manages fs1 and has no peer to send the descriptor to.
  sg->mgrAddr = cc_->myAddr;
  cc_->myNodeInfoP = cc_->addr2NodeInfo(cc_->myAddr);
  static int failures;
  failures = 1;
  const SGUpperHooks saved = sgUpperHooks;
  sgUpperHooks.openDomain = [](StripeGroup*) -> Errno { return failures-- > 0 ? E_IO : E_OK; };
  EXPECT_EQ(sg->openSG(ConsoleErr, OpenSGReadDesc), E_IO);
  EXPECT_EQ(sg->sgDesc.sgnameChgInProgress, 1);
  EXPECT_EQ(sg->sgDesc.zvchfsVersion, 7);
  EXPECT_EQ(sg->openSG(ConsoleErr, OpenSGReadDesc), E_OK);
  sgUpperHooks = saved;
  std::unique_ptr<StripeGroupDesc> d(new StripeGroupDesc);
  ASSERT_EQ(readDescFromDiskFile(disks_[0].c_str(), -1, d.get()), E_OK);
  EXPECT_EQ(d->sgnameChgInProgress, 0);
  EXPECT_EQ(d->zvchfsVersion, 8);
}

// The names a replica carries are host paths: until its replica set is
// accepted, only the seeds get a fence table beside them. Disk 1's replica
// names two other files; the search reads them, fails its quorum, and makes
// nothing beside them. A file system whose seeds name one disk of two still
// has both fenced once its replica set is accepted.
TEST_F(SGOpen, OnlySeedsAndAnAcceptedReplicaSetsDisksGetAFenceTable) {
  cfgValues.clusterType = CLUSTER_LC;
  const FenceHooks savedHooks = fenceHooks;
  fenceHooks.nodeNumberOf = [](NodeAddr a) { return int32_t(uint32_t(a) & 0xFFFFFF); };
  // Node 7 failed: every pass fences it.
  fenceHooks.failedNodes = [](FenceList* out) {
    out->nodes[0] = NodeAddr(7u);
    out->NoNodes = 1;
  };
  auto fenced = [](const std::string& p) { return cxiDiskFenced(p.c_str(), 7); };

  layOut(3);
  const std::string victims[2] = {makeFile("victim1", 4096), makeFile("victim2", 4096)};
  {
    std::unique_ptr<StripeGroupDesc> d(new StripeGroupDesc);
    ASSERT_EQ(readDescFromDiskFile(disks_[0].c_str(), -1, d.get()), E_OK);
    for (int i = 1; i <= 2; i++) {
      SGDiskData* r = d->diskDataPP[i];
      delete[] r->devNameHintP;
      r->devNameHintP = new char[victims[i - 1].size() + 1];
      strcpy(r->devNameHintP, victims[i - 1].c_str());
    }
    d->configVersion += 5;
    const std::vector<char> image = sgdesctest::encode(*d);
    disktest::putFileBytes(disks_[0], int64_t(AreaSector) * 512, std::string(image.begin(), image.end()));
  }
  StripeGroup* sg = fs("rw,disks=" + disks_[0] + ":file");
  sg->mgrAddr = cc_->myAddr;
  ConsoleCapture console;
  EXPECT_EQ(sg->readDesc(0, nullptr, ConsoleErr), E_NOT_FORMATTED);
  EXPECT_TRUE(fenced(disks_[0]));
  for (const std::string& v : victims) EXPECT_FALSE(fenced(v)) << v;
  EXPECT_NE(console.text().find("is not a disk of file system"), std::string::npos) << console.text();

  // Laid out anew, seeded by disk 1 alone: the accepted set's disks are fenced.
  for (const std::string& p : disks_) cxiDiskFenceSet(p.c_str(), 7, false);
  layOut(2);
  sg->sgDesc.recycle();
  const std::string one = "rw,disks=" + disks_[0] + ":file";
  EXPECT_EQ(sg->setMountOptions(one.c_str()), E_OK);
  EXPECT_EQ(sg->readDesc(0, nullptr, ConsoleErr), E_OK);
  for (const std::string& p : disks_) EXPECT_TRUE(fenced(p)) << p;
  fenceHooks = savedHooks;
  // The last use would resign as manager and leave the cluster an entry for fs1.
  sg->mgrAddr = NONE_APPOINTED;
}

// A replica whose records name one disk twice is refused as damaged: the
// open fails with an error, and no disk's weight counts twice.
TEST_F(SGOpen, AReplicaThatNamesOneDiskTwiceIsRefused) {
  layOut(3);
  changeDesc([](StripeGroupDesc* d) {
    SGDiskData* twice = d->diskDataPP[1];
    delete[] twice->devNameHintP;
    twice->devNameHintP = new char[strlen(d->diskDataPP[0]->devNameHintP) + 1];
    strcpy(twice->devNameHintP, d->diskDataPP[0]->devNameHintP);
  });
  StripeGroup* sg = fs(disksOption());
  EXPECT_NE(sg->openSG(ConsoleErr, OpenSGReadDesc), E_OK);
  EXPECT_FALSE(sg->isOpen());
  EXPECT_TRUE(hasMessage(4));
}

TEST_F(SGOpen, TheDeviceMustBeACharOrBlockSpecialFile) {
  layOut(1);
  StripeGroup* sg = fs(disksOption());
  ASSERT_EQ(sg->setLocalName("/dev/fs1-plain"), E_OK);
  std::ofstream(root_ + "/dev/fs1-plain") << "not a device";
  EXPECT_EQ(sg->openSG(ConsoleErr, OpenSGReadDesc), E_NODEV);
  EXPECT_TRUE(hasMessage(55));
  ASSERT_EQ(sg->setLocalName("fs1-missing"), E_OK);
  EXPECT_EQ(sg->openSG(ConsoleErr, OpenSGReadDesc), E_NOENT);
  EXPECT_TRUE(hasMessage(54));
  EXPECT_FALSE(sg->isOpen());
  unlink((root_ + "/dev/fs1-plain").c_str());
}

TEST_F(SGOpen, TwentyDisksOpenWithAtMostEightAtOnce) {
  if (!specialFile_) GTEST_SKIP() << "no device special files here";
  constexpr int N = 20;
  layOut(N);
  StripeGroup* sg = fs(disksOption());
  ASSERT_EQ(sg->readDesc(0, nullptr, ConsoleErr), E_OK);
  // Every label read of the opens waits until released: those held at
  // once are the opens in progress.
  DiskFaultRule hold = diskFaultSectors(DiskFault::Hold, 0, DiskFaultRead, DiskDescSector, 1);
  const int rule = cxiDiskFaultAdd(hold);
  std::atomic<bool> done{false};
  Errno rc = -1;
  std::thread opener([&] {
    rc = sg->openSG(ConsoleErr, 0);
    done = true;
  });
  ASSERT_TRUE(eventually([] { return cxiDiskFaultHeld() == SGMaxDiskOpens; }));
  int most = 0;
  while (!done) {
    const int held = cxiDiskFaultHeld();
    most = std::max(most, held);
    EXPECT_LE(held, SGMaxDiskOpens);
    if (held > 0) cxiDiskFaultRelease();
    std::this_thread::yield();
  }
  opener.join();
  cxiDiskFaultRemove(rule);
  EXPECT_EQ(most, SGMaxDiskOpens);
  EXPECT_EQ(rc, E_OK);
  EXPECT_EQ(onlineCount(sg), N);
}

TEST_F(SGOpen, ADownDiskGetsADiskWithoutAnOpenDeviceAndIsNotReported) {
  if (!specialFile_) GTEST_SKIP() << "no device special files here";
  layOut(3);
  changeDesc([](StripeGroupDesc* d) { d->diskDataPP[2]->availability = AvailUnavailable; });
  StripeGroup* sg = fs(disksOption());
  ConsoleCapture console;
  ASSERT_EQ(sg->openSG(ConsoleErr, OpenSGReadDesc | OpenSGListUnavailable), E_OK);
  ASSERT_NE(sg->disk(2), nullptr);
  EXPECT_FALSE(isOnline(sg->disk(2)));
  EXPECT_EQ(onlineCount(sg), 2);
  EXPECT_EQ(console.text().find("Disk failure"), std::string::npos) << console.text();
  EXPECT_TRUE(hasMessage(11));
  EXPECT_TRUE(hasMessage(96));
}

TEST_F(SGOpen, ADiskThatFailsToOpenIsReportedFailed) {
  if (!specialFile_) GTEST_SKIP() << "no device special files here";
  layOut(3);
  StripeGroup* sg = fs(disksOption());
  ASSERT_EQ(sg->readDesc(0, nullptr, ConsoleErr), E_OK);
  // The label of disk 3 now names another disk.
  std::string sector(512, '\0');
  disktest::putFileBytes(disks_[2], 512, sector);
  ConsoleCapture console;
  ASSERT_EQ(sg->openSG(ConsoleErr, 0), E_OK);
  EXPECT_EQ(onlineCount(sg), 2);
  EXPECT_NE(console.text().find("Disk failure"), std::string::npos) << console.text();
  EXPECT_EQ(sg->sgDesc.diskDataPP[2]->availability, AvailUnavailable);
}

// Too many disks fail to open for the file system to go on: it panics
// with the report's error, which the command is told.
TEST_F(SGOpen, TooManyDisksFailingToOpenPanicWithTheReportsError) {
  if (!specialFile_) GTEST_SKIP() << "no device special files here";
  layOut(3);
  StripeGroup* sg = fs(disksOption());
  ASSERT_EQ(sg->readDesc(0, nullptr, ConsoleErr), E_OK);
  std::string sector(512, '\0');
  disktest::putFileBytes(disks_[1], 512, sector);
  disktest::putFileBytes(disks_[2], 512, sector);
  EXPECT_EQ(sg->openSG(ConsoleErr, 0), E_PANIC);
  EXPECT_TRUE(sg->isPanicked());
  EXPECT_TRUE(hasMessage(78)) << "File System fs1 unmounted by the system";
}

TEST_F(SGOpen, ASeedDiskAbsentFromTheDescriptorIsWarnedAbout) {
  layOut(3);
  const std::string stray = makeFile("stray", DiskBytes);
  StripeGroup* sg = fs(disksOption(";" + stray + ":file"));
  ASSERT_EQ(sg->readDesc(0, nullptr, ConsoleErr), E_OK);
  EXPECT_TRUE(hasMessage(56));
  EXPECT_EQ(sg->sgDesc.nDiskDataItems, 3);
}

TEST_F(SGOpen, TheDisksOptionParsesAsATable) {
  struct Case {
    const char* options;
    Errno rc;
    int message;  // 0: none
    std::vector<std::string> disks;  // "name driver sector size" each
  } cases[] = {
      {"rw,quota", E_INVAL, 51, {}},
      {"rw,disks=", E_INVAL, 52, {}},
      {"disks=;", E_INVAL, 53, {}},
      {"disks=:file", E_INVAL, 53, {}},
      {"disks=/dev/", E_INVAL, 53, {}},
      {"disks=sda", E_OK, 0, {"sda disk 512"}},
      {"rw,disks=/dev/sdb:file:4096;sdc::,quota", E_OK, 0, {"sdb file 4096", "sdc disk 512"}},
      {"disks=/d/1:file;", E_OK, 0, {"/d/1 file 512"}},
      {"disks=a:disk:512x", E_INVAL, 53, {}},
      {"disks=a:disk:99999999999", E_INVAL, 53, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    messages().clear();
    char work[1025];
    int n = 0;
    StripeGroupDesc::SeedDiskInfo* list = nullptr;
    EXPECT_EQ(parseMInfoForDisks(c.options, nullptr, work, sizeof work, &n, &list, ConsoleErr), c.rc);
    EXPECT_EQ(c.message == 0 ? messages().empty() : hasMessage(c.message), true);
    if (c.rc != E_OK) {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(list, nullptr);
      continue;
    }
    std::vector<std::string> got;
    for (int i = 0; i < n; i++)
      got.push_back(std::string(list[i].name) + " " + list[i].driverType + " " +
                    std::to_string(list[i].sectorSize));
    delete[] list;
    EXPECT_EQ(got, c.disks);
  }
  // An option value too long for the list is no list.
  const std::string longer = "disks=" + std::string(1100, 'a');
  char work[1025];
  int n = 0;
  StripeGroupDesc::SeedDiskInfo* list = nullptr;
  EXPECT_EQ(parseMInfoForDisks(longer.c_str(), nullptr, work, sizeof work, &n, &list, -1), E_INVAL);
}

TEST_F(SGOpen, TheExclusionFileListsDisksAndSkipsComments) {
  layOut(1);
  StripeGroup* sg = fs(disksOption());
  EXPECT_EQ(sg->cacheExclDiskList(ConsoleErr), E_OK);
  EXPECT_EQ(sg->exclDiskCountUnlocked(), 0);
  std::ofstream(root_ + "/var/vlex/gen/exclDiskFile.fs1")
      << "# excluded by the administrator\n\nsdb\tsince Monday\nsdc\n" << std::string(2000, 'x')
      << "\nsdd";
  ASSERT_EQ(sg->cacheExclDiskList(ConsoleErr), E_OK);
  std::vector<std::string> names;
  for (int k = 0; k < sg->exclDiskCountUnlocked(); k++) names.push_back(sg->exclDiskNameUnlocked(k));
  EXPECT_EQ(names, (std::vector<std::string>{"sdb", "sdc", std::string(1023, 'x'), "sdd"}));
  EXPECT_TRUE(sg->isDiskExcluded("/dev/sdb"));
  EXPECT_TRUE(sg->isDiskExcluded("sdd"));
  EXPECT_FALSE(sg->isDiskExcluded("sd"));
  EXPECT_FALSE(sg->isDiskExcluded("# excluded by the administrator"));
}

// Labels, descriptors and disk records out of range, and bytes flipped at
// random over the first disk's label and descriptor: the open answers with
// an error or opens, and never reads past a buffer or stops the process.
TEST_F(SGOpen, HostileDiskContentsGiveErrorsNeverACrash) {
  if (!specialFile_) GTEST_SKIP() << "no device special files here";
  layOut(1);
  std::string image;
  {
    std::ifstream in(disks_[0], std::ios::binary);
    image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string head = image.substr(0, 512 * (AreaSector + 16));
  std::mt19937 rng(39);
  const std::set<Errno> allowed = {E_OK, E_INVAL, E_NOT_FORMATTED, E_SGDESC_INCOMPATIBLE, E_IO,
                                   E_DISK_DOWN, E_NODEV, E_NOMEM, E_2BIG, E_PANIC, E_CANCELED,
                                   214, 218, 228};
  for (int round = 0; round < 200; round++) {
    std::string mutated = head;
    const int flips = 1 + int(rng() % 8);
    for (int f = 0; f < flips; f++) {
      // Most flips land on the label and the descriptor's fixed part.
      const size_t at = rng() % 4 == 0 ? rng() % mutated.size() : 512 + rng() % (512 * 10);
      mutated[at] = char(rng());
    }
    disktest::putFileBytes(disks_[0], 0, mutated);
    StripeGroup* sg = nullptr;
    ASSERT_EQ(StripeGroupCfg::useStripeGroup(&sg, "fs1", nullptr, 0, UseSGCreate, -1), E_OK);
    if (sg->mountOptions() == nullptr) {
      const std::string o = disksOption();
      ASSERT_EQ(sg->setMountOptions(o.c_str()), E_OK);
      ASSERT_EQ(sg->setMountPoint("/fs1"), E_OK);
    }
    const Errno rc = sg->openSG(-1, OpenSGReadDesc | OpenSGNoFailReport);
    EXPECT_TRUE(allowed.count(rc)) << "round " << round << " rc " << rc;
    // Closed again for the next round, as the object's cleanup leaves it.
    {
      ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
      sg->keepObject = false;
    }
    sg->EndUse();
    ASSERT_TRUE(eventually([] {
      ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
      return StripeGroupCfg::nStripeGroups == 0;
    }));
  }
}

// Deleting asks whether the file system is in use anywhere: a second use
// here says so, and a node that cannot see the other nodes' uses (it is not
// the manager) does not take that for "unused".
TEST_F(SGOpen, TheDeletionsUseCheckRefusesWhatItCannotKnow) {
  StripeGroup* sg = fs(disksOption());
  sg->mgrAddr = cc_->myAddr;
  EXPECT_EQ(sgUseElsewhere(sg), E_OK);
  sg->BeginUse();
  EXPECT_EQ(sgUseElsewhere(sg), E_BUSY);
  sg->EndUse();
  sg->mgrAddr = NONE_APPOINTED;
  EXPECT_EQ(sgUseElsewhere(sg), E_NOT_LEADER);
}

// A use that ends while the check waits (a peer's message handler, a
// command's attempt that is ending) is not a use elsewhere; one that stays
// is, once the check has waited for it.
TEST_F(SGOpen, TheUseCheckWaitsOutAUseThatEnds) {
  StripeGroup* sg = fs(disksOption());
  sg->mgrAddr = cc_->myAddr;
  for (const bool ends : {true, false}) {
    sg->BeginUse();
    std::atomic<int> pauses{0};
    std::atomic<int> rc{-1};
    std::thread check([&] { rc = int(sgUseElsewhere(sg, &pauses)); });
    ASSERT_TRUE(eventually([&] { return pauses.load() > 0; }));
    EXPECT_EQ(rc.load(), -1) << "answered while the second use was there";
    if (ends) sg->EndUse();
    check.join();
    EXPECT_EQ(rc.load(), ends ? int(E_OK) : int(E_BUSY)) << "use ends " << ends;
    if (!ends) sg->EndUse();
  }
  sg->mgrAddr = NONE_APPOINTED;
}

}  // namespace

// A newer descriptor merged into the open file system: disks follow their
// records, one version comes in once, and a copy that does not agree with
// the manager's is refused.
TEST_F(SGOpen, AMergedDescriptorClosesReopensAndDropsDisksAsTheirRecordsChange) {
  if (!specialFile_) GTEST_SKIP() << "no device special files here";
  layOut(3);
  StripeGroup* sg = fs(disksOption());
  ASSERT_EQ(sg->openSG(ConsoleErr, OpenSGReadDesc), E_OK);
  ASSERT_EQ(onlineCount(sg), 3);
  std::unique_ptr<StripeGroupDesc> n(new StripeGroupDesc);
  ASSERT_EQ(readDescFromDiskFile(disks_[0].c_str(), -1, n.get()), E_OK);
  auto merge = [&](void (*change)(StripeGroupDesc*), bool raise = true) {
    if (change != nullptr) change(n.get());
    if (raise) n->configVersion++;
    ThMutexHolder h(&sg->descMutex);
    return sg->sgDesc.update(*n, sg);
  };
  // Down: closed, the record unavailable.
  ASSERT_EQ(merge([](StripeGroupDesc* d) {
              d->diskDataPP[1]->availability = AvailUnavailable;
              d->diskDataVersion++;
            }),
            E_OK);
  EXPECT_EQ(sg->sgDesc.diskDataPP[1]->availability, AvailUnavailable);
  ASSERT_NE(sg->disk(1), nullptr);
  EXPECT_FALSE(isOnline(sg->disk(1)));
  EXPECT_EQ(onlineCount(sg), 2);
  EXPECT_TRUE(sg->sgDesc == *n);
  // The same version again: nothing to do.
  EXPECT_EQ(merge(nullptr, false), E_OK);
  // Of the same version but other contents: this copy cannot be right.
  n->nInodes++;
  EXPECT_EQ(merge(nullptr, false), E_INVAL);
  n->nInodes--;

  // Back as recovering: opened again.
  ASSERT_EQ(merge([](StripeGroupDesc* d) {
              d->diskDataPP[1]->availability = AvailRecovering;
              d->diskDataVersion++;
            }),
            E_OK);
  EXPECT_EQ(onlineCount(sg), 3);

  // A slot no longer in use loses its Disk.
  ASSERT_EQ(merge([](StripeGroupDesc* d) {
              d->diskDataPP[2]->status = DiskNotInUse;
              d->diskDataVersion++;
            }),
            E_OK);
  EXPECT_EQ(sg->disk(2), nullptr);
  EXPECT_EQ(sg->sgDesc.nDisksInUse, 2);

  // A record that names another device for a disk in use is not taken.
  static std::string other;
  other = disks_[2];
  ASSERT_EQ(merge([](StripeGroupDesc* d) {
              delete[] d->diskDataPP[0]->devNameHintP;
              d->diskDataPP[0]->devNameHintP = new char[other.size() + 1];
              strcpy(d->diskDataPP[0]->devNameHintP, other.c_str());
              d->diskDataVersion++;
            }),
            E_INVAL);
  EXPECT_STREQ(sg->disk(0)->nameP, disks_[0].c_str());
}

// The state dump prints the descriptor's records while the manager's
// descriptors are merged: it reads them under the mutexes the merge takes
// (a race the thread sanitizer reports otherwise).
TEST_F(SGOpen, TheStateDumpReadsTheDescriptorWhileMergesChangeIt) {
  if (!specialFile_) GTEST_SKIP() << "no device special files here";
  layOut(3);
  StripeGroup* sg = fs(disksOption());
  ASSERT_EQ(sg->openSG(ConsoleErr, OpenSGReadDesc), E_OK);
  std::unique_ptr<StripeGroupDesc> n(new StripeGroupDesc);
  ASSERT_EQ(readDescFromDiskFile(disks_[0].c_str(), -1, n.get()), E_OK);
  std::atomic<bool> done{false};
  std::atomic<int> dumps{0};
  std::string last;
  std::thread dumper([&] {
    while (!done.load()) {
      last = captureDump([] { StripeGroupCfg::dump(); });
      dumps++;
    }
  });
  ASSERT_TRUE(eventually([&] { return dumps.load() > 0; }));
  for (int k = 0; k < 40; k++) {
    n->diskDataPP[1]->availability = k % 2 == 0 ? AvailUnavailable : AvailRecovering;
    n->diskDataVersion++;
    n->configVersion++;
    ASSERT_EQ(sg->mergeDescUpdate(*n), E_OK);
  }
  const int before = dumps.load();
  ASSERT_TRUE(eventually([&] { return dumps.load() > before; }));
  done = true;
  dumper.join();
  EXPECT_NE(last.find("State of StripeGroup \"fs1\""), std::string::npos) << last;
  EXPECT_NE(last.find("availability Recovering"), std::string::npos) << last;
}

// The invalidation that deleting a file system (and a failed creation)
// makes: a disk that cannot be written is named and the others are still
// invalidated; without errors ignored the first failure is the result.
TEST_F(SGOpen, InvalidationNamesADiskItCannotWriteAndInvalidatesTheOthers) {
  if (!specialFile_) GTEST_SKIP() << "no device special files here";
  auto sectorOf = [](const std::string& path, int sector) {
    std::string b(512, '\0');
    const int fd = open(path.c_str(), O_RDONLY);
    const bool read = fd >= 0 && pread(fd, b.data(), b.size(), off_t(sector) * 512) == 512;
    if (fd >= 0) close(fd);
    return read ? b : std::string();
  };
  layOut(3);
  StripeGroup* sg = fs(disksOption());
  ASSERT_EQ(sg->openSG(ConsoleErr, OpenSGReadDesc), E_OK);
  const std::string before = sectorOf(disks_[1], AreaSector);
  const int rule = cxiDiskFaultAdd(diskFaultSectors(DiskFault::IOError, sg->disk(1)->devId, DiskFaultWrite, 0, 64));
  ConsoleCapture console;
  EXPECT_EQ(QVSInvalidate(sg, ConsoleErr, 1), E_OK);
  cxiDiskFaultRemove(rule);
  EXPECT_NE(console.text().find("Could not invalidate disk " + disks_[1] + " of "), std::string::npos)
      << console.text();
  EXPECT_EQ(sectorOf(disks_[1], AreaSector), before);
  for (int i : {0, 2})
    for (int sector : {1, AreaSector}) {
      const std::string s = sectorOf(disks_[i], sector);
      EXPECT_EQ(s.rfind("Disk invalidated by ORVO ", 0), 0u) << disks_[i] << " sector " << sector;
      EXPECT_EQ(s.back(), '\x69');
    }
  const int again = cxiDiskFaultAdd(diskFaultSectors(DiskFault::IOError, sg->disk(0)->devId, DiskFaultWrite, 0, 64));
  EXPECT_NE(QVSInvalidate(sg, ConsoleErr, 0), E_OK);
  cxiDiskFaultRemove(again);
}
