// Replicated reads and writes of a file system on file disks, with the disk
// layer's fault injection: the result of each mix of disk availability,
// failure versions and injected errors, where the data lands and which
// replicas are read; validation, bad addresses, single-address I/O and the
// I/O gate.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "disk/Buffer.h"
#include "fs/inodcksm.h"
#include "kernext/kxDiskIO.h"
#include "platform/cxi/cxiDiskFaults.h"
#include "platform/cxi/cxiDiskIO.h"
#include "stripe/SGWorld.h"
#include "tests/support/ErrorLogOn.h"

namespace {

using sgtest::SGWorld;

constexpr int64_t Block = 64;  // the block's first sector on every disk
constexpr int Sectors = 8;
constexpr int Bytes = Sectors * 512;

class SGRepIO : public SGWorld {
 protected:
  void SetUp() override {
    SGWorld::SetUp();
    sg = makeFS("fs1", 2);
    ASSERT_NE(sg, nullptr);
    buf = Buffer::newBuffer(Bytes, BufData);
    ASSERT_NE(buf, nullptr);
  }
  void TearDown() override {
    delete buf;
    if (sg != nullptr) sg->EndUse();
    SGWorld::TearDown();
  }
  std::string onDisk(int i) { return disktest::fileBytes(diskFile(sg, i), Block * 512, Bytes); }
  void put(int i, char c) {
    disktest::putFileBytes(diskFile(sg, i), Block * 512, std::string(Bytes, c));
  }
  // A rule on disk i's block; its id.
  int rule(int i, DiskFault kind, int ops) {
    return cxiDiskFaultAdd(diskFaultSectors(kind, sg->disk(i)->devId, ops, Block, Sectors));
  }
  void setDisk(int i, int availability, int failureVersion, int status = DiskInUse) {
    rec(sg, i).availability = availability;
    rec(sg, i).failureConfigVersion = failureVersion;
    rec(sg, i).status = status;
  }

  StripeGroup* sg = nullptr;
  Buffer* buf = nullptr;
};

struct WriteCase {
  const char* what;
  int replicas;
  int availA, availB;
  bool errA, errB;  // the replica's write fails with an I/O error
  bool panicked;
  int failureGroups;
  Errno result;
  bool onA, onB;
  int availAAfter, availBAfter;
};

TEST_F(SGRepIO, WritesLandOnEveryAvailableReplicaAndReportWhatFailed) {
  const WriteCase cases[] = {
      {"both up", 2, AvailOK, AvailOK, false, false, false, 2, E_OK, true, true, 1, 1},
      {"first down", 2, AvailUnavailable, AvailOK, false, false, false, 2, 217, false, true, 2, 1},
      {"second down", 2, AvailOK, AvailUnavailable, false, false, false, 2, 217, true, false, 1, 2},
      {"both down", 2, AvailUnavailable, AvailUnavailable, false, false, false, 2, 218, false,
       false, 2, 2},
      {"I/O error on the first", 2, AvailOK, AvailOK, true, false, false, 2, 217, false, true, 2, 1},
      {"I/O error on both", 2, AvailOK, AvailOK, true, true, false, 2, 218, false, false, 1, 1},
      {"the only up replica fails", 2, AvailOK, AvailUnavailable, true, false, false, 2, 218, false,
       false, 1, 2},
      {"one replica", 1, AvailOK, AvailOK, false, false, false, 2, E_OK, true, false, 1, 1},
      {"one replica, I/O error", 1, AvailOK, AvailOK, true, false, false, 2, 218, false, false, 1,
       1},
      {"one replica, down", 1, AvailUnavailable, AvailOK, false, false, false, 2, 218, false,
       false, 2, 1},
      {"panicked", 2, AvailOK, AvailOK, false, false, true, 2, 666, false, false, 1, 1},
      // Last: it leaves the file system panicked.
      {"failure report refused", 2, AvailOK, AvailOK, true, false, false, 1, 666, false, true, 1,
       1},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.what);
    cxiDiskFaultClear();
    sg->clearPanicState();
    if (c.panicked) sg->markPanicked(E_OK);
    sg->sgDesc.nFailureGroups = c.failureGroups;
    setDisk(0, c.availA, c.availA == AvailOK ? 0 : 4);
    setDisk(1, c.availB, c.availB == AvailOK ? 0 : 4);
    put(0, '-');
    put(1, '-');
    if (c.errA) rule(0, DiskFault::IOError, DiskFaultWrite);
    if (c.errB) rule(1, DiskFault::IOError, DiskFaultWrite);
    memset(buf->getDataP(), 'w', Bytes);
    const RepDiskAddr a = c.replicas == 2 ? addr(Block, 0, 1) : addr(Block, 0);
    EXPECT_EQ(sg->writeRepDA(a, Sectors, buf, 0), c.result);
    EXPECT_EQ(onDisk(0) == std::string(Bytes, 'w'), c.onA);
    EXPECT_EQ(onDisk(1) == std::string(Bytes, 'w'), c.onB);
    EXPECT_EQ(rec(sg, 0).availability, c.availAAfter);
    EXPECT_EQ(rec(sg, 1).availability, c.availBAfter);
    // A refused report panics the file system, whose disks then close.
    if (c.result == 666 && !c.panicked) {
      EXPECT_TRUE(sg->isPanicked());
      EXPECT_TRUE(eventually([&] { return !isOnline(sg->disk(0)); }));
    }
  }
}

// The writes of a block's replicas run at once: each starts before the
// thread waits for any, so that the second starts with the first still in
// flight, and both land.
std::atomic<int> replicaWritesSeen{0};
std::atomic<int> inFlightAtLastStart{-1};
kext::KxAdmission admissionOfTheDisks = nullptr;
Errno watchReplicaWrites(MBDoDiskIOParms* r) {
  if (r->op == DiskWrite && r->ownerP->nDoios == 2) {
    inFlightAtLastStart = cxiDiskWritesInFlight();
    replicaWritesSeen++;
  }
  return admissionOfTheDisks != nullptr ? admissionOfTheDisks(r) : Errno(E_OK);
}

TEST_F(SGRepIO, TheReplicasOfAWriteAreInFlightTogether) {
  put(0, '-');
  put(1, '-');
  memset(buf->getDataP(), 'a', Bytes);
  admissionOfTheDisks = kext::kxSetAdmission(watchReplicaWrites);
  const Errno rc = sg->writeRepDA(addr(Block, 0, 1), Sectors, buf, 0);
  kext::kxSetAdmission(admissionOfTheDisks);
  EXPECT_EQ(rc, E_OK);
  EXPECT_EQ(replicaWritesSeen.load(), 2);
  EXPECT_EQ(inFlightAtLastStart.load(), 1) << "the first replica's write was still in flight";
  EXPECT_EQ(cxiDiskWritesInFlight(), 0);
  EXPECT_EQ(onDisk(0), std::string(Bytes, 'a'));
  EXPECT_EQ(onDisk(1), std::string(Bytes, 'a'));
}

struct ReadCase {
  const char* what;
  int availA, availB;
  int versionA, versionB;
  int statusA, statusB;
  bool errA, errB;
  Errno result;
  bool readA, readB;  // the replica was tried
  char got;           // the data read, when the read succeeded
};

TEST_F(SGRepIO, ReadsTryTheUsableReplicasInTurn) {
  const int InUse = DiskInUse, Emptied = DiskBeingEmptied, Going = DiskBeingDeletedP,
            Removing = DiskReferencesBeingRemoved;
  const ReadCase cases[] = {
      {"both up", AvailOK, AvailOK, 0, 0, InUse, InUse, false, false, E_OK, true, false, 'a'},
      {"first down", AvailUnavailable, AvailOK, 4, 0, InUse, InUse, false, false, E_OK, false,
       true, 'b'},
      {"first not in use reads the second first", AvailOK, AvailOK, 0, 0, Emptied, InUse, false,
       false, E_OK, false, true, 'b'},
      {"I/O error on the first", AvailOK, AvailOK, 0, 0, InUse, InUse, true, false, E_OK, true,
       true, 'b'},
      {"I/O error on both", AvailOK, AvailOK, 0, 0, InUse, InUse, true, true, E_IO, true, true, 0},
      {"none up: the newest recovering one", AvailRecovering, AvailRecovering, 7, 6, InUse, InUse,
       false, false, E_OK, true, false, 'a'},
      {"none up: the newest recovering one is second", AvailRecovering, AvailRecovering, 6, 7,
       InUse, InUse, false, false, E_OK, false, true, 'b'},
      {"none up: only an older one recovers", AvailUnavailable, AvailRecovering, 7, 6, InUse,
       InUse, false, false, 218, false, false, 0},
      {"both down", AvailUnavailable, AvailUnavailable, 4, 4, InUse, InUse, false, false, 218,
       false, false, 0},
      {"both down, their references going", AvailUnavailable, AvailUnavailable, 4, 4, Going,
       Removing, false, false, 226, false, false, 0},
  };
  put(0, 'a');
  put(1, 'b');
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    cxiDiskFaultClear();
    setDisk(0, c.availA, c.versionA, c.statusA);
    setDisk(1, c.availB, c.versionB, c.statusB);
    // A latency rule of no delay counts the transfers that reach the disk.
    const int seenA = rule(0, DiskFault::Latency, DiskFaultRead);
    const int seenB = rule(1, DiskFault::Latency, DiskFaultRead);
    if (c.errA) rule(0, DiskFault::IOError, DiskFaultRead);
    if (c.errB) rule(1, DiskFault::IOError, DiskFaultRead);
    memset(buf->getDataP(), 0, Bytes);
    EXPECT_EQ(sg->readRepDA(addr(Block, 0, 1), Sectors, buf, 0, nullptr, nullptr), c.result);
    EXPECT_EQ(cxiDiskFaultHits(seenA) > 0, c.readA);
    EXPECT_EQ(cxiDiskFaultHits(seenB) > 0, c.readB);
    if (c.result == E_OK) {
      EXPECT_EQ(std::string(buf->getDataP(), Bytes), std::string(Bytes, c.got));
    }
  }
}

// A block that fails the reader's check on both replicas: 214, and one
// structure error 108 ("2 d2 r v") per replica with the check's kind (1, an
// inode), the replica's address and its sectors first.
TEST_F(SGRepIO, ABlockThatFailsItsCheckIsRecord108ForEachReplica) {
  put(0, 'a');
  put(1, 'b');
  int32_t inodeSize = 512;
  ErrorLogOn on;
  EXPECT_EQ(sg->readRepDA(addr(Block, 0, 1), Sectors, buf, 0, Inode::validateInodeCB, &inodeSize),
            214);
  EXPECT_EQ(on.count({"Invalid disk data structure.  Error code 108.", "Volume c1:fs1 "}), 2);
  // Eight sense bytes a line: the code and the kind, then the replica's
  // disk word; its sector; the sector count, then the replicated address
  // (two replicas) and the data with its length.
  EXPECT_EQ(on.count({" 6C 00 01 00 00 00 00 01 "}), 1);
  EXPECT_EQ(on.count({" 6C 00 01 00 00 00 00 02 "}), 1);
  EXPECT_EQ(on.count({" 08 00 02 00 00 00 00 01 "}), 2);
  EXPECT_EQ(on.count({" 00 00 00 40 00 10 00 00 "}), 2);
}

TEST_F(SGRepIO, LostAddressesAndAPanicReadNothing) {
  RepDiskAddr broken;
  broken.broken = 1;
  RepDiskAddr ditto;
  ditto.append(realDittoDiskAddr96);
  const int seen = rule(0, DiskFault::Latency, DiskFaultAny);
  EXPECT_EQ(sg->readRepDA(broken, Sectors, buf, 0, nullptr, nullptr), 226);
  EXPECT_EQ(sg->readRepDA(ditto, Sectors, buf, 0, nullptr, nullptr), 226);
  EXPECT_EQ(sg->writeRepDA(broken, Sectors, buf, 0), 218);
  sg->markPanicked(E_OK);
  EXPECT_EQ(sg->readRepDA(addr(Block, 0, 1), Sectors, buf, 0, nullptr, nullptr), 666);
  sg->clearPanicState();
  EXPECT_EQ(cxiDiskFaultHits(seen), 0);
}

Errno refuseA(const char* data, void*) { return data[0] == 'a' ? Errno(214) : Errno(E_OK); }

TEST_F(SGRepIO, AFailedValidationIsLoggedOnceAndTheNextReplicaServes) {
  disktest::ErrorLogLines log;
  put(0, 'a');
  put(1, 'b');
  EXPECT_EQ(sg->readRepDA(addr(Block, 0, 1), Sectors, buf, 0, refuseA, nullptr), E_OK);
  EXPECT_EQ(buf->getDataP()[0], 'b');
  EXPECT_EQ(log.count("Error code 108."), 1);
  // Every replica refused: the validator's answer.
  put(1, 'a');
  EXPECT_EQ(sg->readRepDA(addr(Block, 0, 1), Sectors, buf, 0, refuseA, nullptr), 214);
  EXPECT_EQ(log.count("Error code 108."), 3);
}

TEST_F(SGRepIO, AddressesOfNoDiskAreRefusedWith214AndLogged) {
  disktest::ErrorLogLines log;
  const int seen = rule(0, DiskFault::Latency, DiskFaultAny);
  // Disk number 9 is past the descriptor's two slots; 0 names none.
  EXPECT_EQ(sg->readRepDA(addr(Block, 8), Sectors, buf, 0, nullptr, nullptr), 214);
  EXPECT_EQ(sg->writeRepDA(addr(Block, 0, 8), Sectors, buf, 0), 214);
  RepDiskAddr zero;
  zero.append(DiskAddr96::make(0, Block));
  EXPECT_EQ(sg->readDA(zero.addrs[0], Sectors, buf, 0), 214);
  EXPECT_EQ(log.count("Error code 109."), 3);
  // Nothing was written to the good replica either.
  EXPECT_EQ(cxiDiskFaultHits(seen), 0);
  // Sectors past the end of the disks, and a count of replicas no address
  // holds.
  EXPECT_EQ(sg->readRepDA(addr(DiskSectors, 0, 1), Sectors, buf, 0, nullptr, nullptr), 214);
  EXPECT_EQ(sg->readRepDA(addr(int64_t(1) << 62, 0, 1), Sectors, buf, 0, nullptr, nullptr), 214);
  // The disk refuses it (214, logged); unwritten, the newest replica misses it.
  EXPECT_EQ(sg->writeRepDA(addr(DiskSectors - 1, 0), Sectors, buf, 0), 218);
  RepDiskAddr three = addr(Block, 0, 1);
  three.nReplicas = 3;
  EXPECT_EQ(sg->readRepDA(three, Sectors, buf, 0, nullptr, nullptr), 214);
  EXPECT_EQ(sg->writeRepDA(three, Sectors, buf, 0), 214);
}

TEST_F(SGRepIO, SingleAddressTransfersGoToTheirDiskAlone) {
  memset(buf->getDataP(), 's', Bytes);
  const RepDiskAddr a = addr(Block, 1);
  EXPECT_EQ(sg->writeDA(a.addrs[0], Sectors, buf, 0), E_OK);
  EXPECT_EQ(onDisk(1), std::string(Bytes, 's'));
  EXPECT_NE(onDisk(0), std::string(Bytes, 's'));
  memset(buf->getDataP(), 0, Bytes);
  EXPECT_EQ(sg->readDA(a.addrs[0], Sectors, buf, 0), E_OK);
  EXPECT_EQ(buf->getDataP()[Bytes - 1], 's');
  // A slot without a disk object.
  Disk* d = sg->disk(1);
  sg->setDiskM(1, nullptr);
  EXPECT_EQ(sg->readDA(a.addrs[0], Sectors, buf, 0), 19);
  sg->setDiskM(1, d);
}

// The disk layer asks the file system: a closed disk that its descriptor
// has up is reported failed (and marked down), one marked down refuses with
// 217, and every disk refuses with 666 once the file system panicked.
TEST_F(SGRepIO, TheDiskLayerAsksTheFileSystemAboutItsDisks) {
  ASSERT_EQ(sg->disk(1)->devClose(0, E_OK), E_OK);
  memset(buf->getDataP(), 'w', Bytes);
  EXPECT_EQ(sg->writeRepDA(addr(Block, 0, 1), Sectors, buf, 0), 217);
  EXPECT_EQ(rec(sg, 1).availability, AvailUnavailable);
  EXPECT_EQ(rec(sg, 1).failureConfigVersion, 5) << "the descriptor's configuration version";
  EXPECT_EQ(sg->disk(1)->doIO(DiskRead, Block, Sectors, buf, nullptr, nullptr, 0, 0, 1, 1), 208);
  RepDiskAddr one = addr(Block, 1);
  rec(sg, 1).availability = AvailOK;
  EXPECT_EQ(sg->readDA(one.addrs[0], Sectors, buf, 0), 208) << "not open, not file-system I/O";
  sg->markPanicked(E_OK);
  EXPECT_EQ(sg->readDA(one.addrs[0], Sectors, buf, 0), 666);
  sg->clearPanicState();
}

// A formatted disk opens only with the label its descriptor record names.
TEST_F(SGRepIO, ADisksLabelMustBeTheOneItsRecordNames) {
  Disk* d = sg->disk(0);
  DiskDescFields f{};
  f.magic = DiskDescMagic;
  f.version = DiskDescVersion;
  f.length = DiskDescLength;
  f.uid = rec(sg, 0).uid;
  f.firstSGDescSector = 8;
  f.nSGDescSectors = 128;
  DiskDesc label;
  encodeDiskDesc(f, &label);
  ASSERT_EQ(WriteDiskDesc(d, &label), E_OK);
  ASSERT_EQ(d->devClose(0, E_OK), E_OK);
  EXPECT_EQ(d->devOpen(sg, DevOpenFormatted | DevOpenQuiet, nullptr), E_OK);
  EXPECT_EQ(d->nSGDescSectors, 128);
  ASSERT_EQ(d->devClose(0, E_OK), E_OK);
  sgtest::ConsoleCapture console;
  rec(sg, 0).uid.words[1] ^= 1;
  EXPECT_EQ(d->devOpen(sg, DevOpenFormatted, nullptr), 126);
  EXPECT_NE(console.text().find("Volume label of disk " + diskFile(sg, 0) + " is "),
            std::string::npos)
      << console.text();
}

// A disk of 2^31 sectors or more needs the file system's wide addresses.
TEST_F(SGRepIO, ALargeDiskOpensOnlyWithWideDiskAddresses) {
  const std::string big = makeFile("big", ((int64_t(1) << 31) + 8) * 512);
  for (int width : {NARROWDASIZE, WIDEDASIZE}) {
    SCOPED_TRACE(width);
    sg->sgDesc.diskAddrSize = width;
    Errno err = E_OK;
    Disk* d = new Disk(big.c_str(), "file", 512, sg, 0, 4, &err, FT_FS);
    ASSERT_EQ(err, E_OK);
    EXPECT_EQ(d->devOpen(sg, DevOpenQuiet, nullptr), width == WIDEDASIZE ? E_OK : 203);
    delete d;
  }
}

TEST_F(SGRepIO, ASuspendWaitsForTransfersInFlightAndNewOnesWaitBehindIt) {
  put(0, '-');
  put(1, '-');
  rule(1, DiskFault::Hold, DiskFaultWrite);
  Buffer* second = Buffer::newBuffer(Bytes, BufData);
  memset(buf->getDataP(), '1', Bytes);
  memset(second->getDataP(), '2', Bytes);
  std::atomic<Errno> first{-1}, later{-1};
  std::atomic<bool> suspended{false};
  std::thread inFlight([&] { first = sg->writeRepDA(addr(Block, 0, 1), Sectors, buf, 0); });
  ASSERT_TRUE(eventually([] { return cxiDiskFaultHeld() == 1; }));
  std::thread suspender([&] {
    EXPECT_EQ(sg->suspendIO(0), E_OK);
    suspended = true;
  });
  ASSERT_TRUE(eventually([&] { return sg->ioGateCounts().suspended; }));
  std::thread behind([&] { later = sg->writeRepDA(addr(Block + 16, 0, 1), Sectors, second, 0); });
  // Both wait on the gate's condition: the suspend for the held write, the
  // new write for the gate to open.
  ASSERT_TRUE(eventually([&] { return sg->ioGateCounts().waiters == 2; }));
  EXPECT_FALSE(suspended.load());
  EXPECT_EQ(first.load(), -1);
  cxiDiskFaultRelease();
  inFlight.join();
  EXPECT_EQ(first.load(), E_OK);
  EXPECT_TRUE(eventually([&] { return suspended.load(); }));
  suspender.join();
  // The gate is closed: the later write waits before it still.
  EXPECT_TRUE(eventually([&] {
    const SGIOGate::Counts c = sg->ioGateCounts();
    return c.pending == 0 && c.waiters == 1;
  }));
  EXPECT_EQ(later.load(), -1);
  cxiDiskFaultClear();
  sg->resumeIO();
  behind.join();
  EXPECT_EQ(later.load(), E_OK);
  EXPECT_EQ(disktest::fileBytes(diskFile(sg, 0), (Block + 16) * 512, Bytes), std::string(Bytes, '2'));
  delete second;
}

}  // namespace
