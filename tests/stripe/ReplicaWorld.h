#pragma once
// A file system of three file disks, each labelled and in a failure group of
// its own, whose descriptor (the sample of SGDescTestUtil.h, its records
// naming the disk files) carries weight 1 on every disk, read and write
// quorum 2. Replicas of chosen versions and contents are put straight into
// the disk files; reads and writes go through the daemon's disk layer, with
// its fault injection.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "disk/DiskDesc.h"
#include "platform/cxi/cxiDiskFaults.h"
#include "stripe/SGDescRead.h"
#include "stripe/SGDescTestUtil.h"
#include "stripe/SGWorld.h"

namespace sgtest {

class ReplicaWorld : public SGWorld {
 protected:
  static constexpr int AreaSector = 8;
  static constexpr int AreaSectors = 256;
  static constexpr int NDisks = 3;

  void SetUp() override {
    SGWorld::SetUp();
    *cfgHeaderWordP(CfgHdrMaxBlockSize) = sgdesctest::MaxBlockSize;
    if (cfgValues.maxsgdesciobufsize <= 0) cfgValues.maxsgdesciobufsize = 262144;
    cfgValues.writeAllDescReplicas = 0;
    cfgValues.unmountOnDiskFail = 0;
    StripeGroupDesc::clockP = sgdesctest::pinnedClock;
    ASSERT_EQ(StripeGroupDesc::init(), E_OK);
    setSGMsgPrinter(sgdesctest::capturePrinter);
    sgdesctest::messages().clear();
    sg = makeFS("fs1", NDisks);
    ASSERT_NE(sg, nullptr);
    makeDescriptor(&sg->sgDesc, NDisks);
    for (int i = 0; i < NDisks; i++) label(i);
  }
  void TearDown() override {
    setSGMsgPrinter(nullptr);
    if (sg != nullptr) {
      sg->dropExclDiskList();
      sg->EndUse();
    }
    SGWorld::TearDown();
  }

  // The sample descriptor over the file system's disks: named by their
  // files, InUse and OK, one failure group each, weight 1.
  void makeDescriptor(StripeGroupDesc* d, int nDisks) {
    d->recycle();
    sgdesctest::Shape shape;
    shape.extraDisks = nDisks - 3;
    sgdesctest::buildSample(d, shape);
    d->configVersion = 5;
    d->configVersionOnDisk = 5;
    d->readQuorum[0] = d->readQuorum[1] = 2;
    d->writeQuorum[0] = d->writeQuorum[1] = 2;
    d->catQuorumWeight[0] = d->catQuorumWeight[1] = 0;
    d->descMigratePending = 0;
    for (int i = 0; i < nDisks; i++) {
      SGDiskData* r = d->diskDataPP[i];
      delete[] r->devNameHintP;
      delete[] r->driverTypeP;
      const bool have = i < NDisks;
      sgdesctest::fillDisk(r, have ? sg->disk(i)->nameP : nullptr, "file", DiskInUse, AvailOK,
                           i + 1, 1, 1, DiskSectors, 1, 0);
      if (have) r->uid = sg->disk(i)->uid;
    }
    ASSERT_EQ(d->calcStripeGroupParms2(), E_OK);
  }

  // Sector 1 of disk i names the descriptor area.
  void label(int i) {
    Disk* disk = sg->disk(i);
    disk->firstSGDescSector = AreaSector;
    disk->nSGDescSectors = AreaSectors;
    DiskDescFields f{};
    f.magic = DiskDescMagic;
    f.version = DiskDescVersion;
    f.length = DiskDescLength;
    f.uid = disk->uid;
    f.firstSGDescSector = AreaSector;
    f.nSGDescSectors = AreaSectors;
    DiskDesc desc;
    encodeDiskDesc(f, &desc);
    ASSERT_EQ(WriteDiskDesc(disk, &desc), E_OK);
  }

  // Puts the file system's descriptor, at version v, as disk i's replica;
  // change alters the copy first.
  void put(int i, uint32_t v, void (*change)(StripeGroupDesc*) = nullptr) {
    StripeGroupDesc& d = sg->sgDesc;
    const uint32_t saved = d.configVersion;
    d.configVersion = v;
    std::vector<char> image;
    if (change == nullptr) {
      image = sgdesctest::encode(d);
    } else {
      std::unique_ptr<StripeGroupDesc> copy(new StripeGroupDesc);
      image = sgdesctest::encode(d);
      ASSERT_EQ(copy->readFromBuf(image.data(), int(image.size()), -1, nullptr), E_OK);
      change(copy.get());
      image = sgdesctest::encode(*copy);
    }
    d.configVersion = saved;
    disktest::putFileBytes(diskFile(sg, i), int64_t(AreaSector) * 512,
                           std::string(image.begin(), image.end()));
  }

  // The configuration version of disk i's replica as the file holds it, 0
  // when it holds none.
  uint32_t versionOn(int i) {
    std::unique_ptr<StripeGroupDesc> d(new StripeGroupDesc);
    const Errno rc = readDescFromDiskFile(diskFile(sg, i).c_str(), -1, d.get());
    return rc == E_OK ? d->configVersion : 0;
  }

  struct Seeds {
    std::vector<StripeGroupDesc::SeedDiskInfo> v;
    int n() const { return int(v.size()); }
    const StripeGroupDesc::SeedDiskInfo* p() const { return v.data(); }
  };
  Seeds allSeeds() {
    Seeds s;
    for (int i = 0; i < NDisks; i++) s.v.push_back({sg->disk(i)->nameP, "file", 512});
    return s;
  }

  // A rule of the kind on disk i's descriptor area; its id.
  int areaRule(int i, DiskFault kind, int ops) {
    return cxiDiskFaultAdd(
        diskFaultSectors(kind, sg->disk(i)->devId, ops, AreaSector, AreaSectors));
  }

  // The excluded-disk list names these disks.
  void exclude(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names) text += n + '\0';
    ASSERT_EQ(sg->setExclDiskList(text.data(), text.size(), int(names.size())), E_OK);
  }

  // The three descriptor areas as the files hold them.
  using Image = std::array<std::string, NDisks>;
  Image image() {
    Image m;
    for (int i = 0; i < NDisks; i++)
      m[i] = disktest::fileBytes(diskFile(sg, i), int64_t(AreaSector) * 512, AreaSectors * 512);
    return m;
  }
  void restore(const Image& m) {
    for (int i = 0; i < NDisks; i++)
      disktest::putFileBytes(diskFile(sg, i), int64_t(AreaSector) * 512, m[i]);
  }

  // Runs fn on a thread of its own with every descriptor write held until
  // the disks' image is taken, as a crash just before that write would
  // leave them; the image after the last write ends the list. The writes
  // come one after another, so a new hit of the rule means the one before
  // it landed.
  std::vector<Image> cutAtEveryWrite(const std::function<Errno()>& fn, Errno* rc) {
    const int hold = cxiDiskFaultAdd(
        diskFaultSectors(DiskFault::Hold, 0, DiskFaultWrite, AreaSector, AreaSectors));
    std::atomic<bool> done{false};
    std::thread run([&] {
      *rc = fn();
      done = true;
    });
    std::vector<Image> cuts;
    for (int seen = 0;; seen++) {
      EXPECT_TRUE(eventually([&] { return done || cxiDiskFaultHits(hold) > seen; }));
      if (done) break;
      EXPECT_TRUE(eventually([&] { return cxiDiskFaultHeld() > 0; }));
      cuts.push_back(image());
      cxiDiskFaultRelease();
    }
    run.join();
    cxiDiskFaultRemove(hold);
    cuts.push_back(image());
    return cuts;
  }

  // What a node reading the disks now finds, seeded in the order given.
  Errno readBack(uint32_t* version, const std::vector<int>& order = {0, 1, 2}) {
    std::unique_ptr<StripeGroupDesc> d(new StripeGroupDesc);
    Seeds seeds;
    for (int i : order) seeds.v.push_back({sg->disk(i)->nameP, "file", 512});
    int flags = 0;
    const Errno rc = d->readSGDesc(seeds.n(), seeds.p(), sg, 1, &flags, -1);
    *version = d->configVersion;
    return rc;
  }

  // Catalogue numbers printed so far, in order.
  static std::vector<int> msgNumbers() {
    std::vector<int> v;
    for (const sgdesctest::Msg& m : sgdesctest::messages()) v.push_back(m.number);
    return v;
  }

  StripeGroup* sg = nullptr;
};

}  // namespace sgtest
