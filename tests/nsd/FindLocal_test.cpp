// Local disk discovery and the NSD descriptor on disk files: the descriptor's
// bytes, the step codes, the hints file and the open phase that reads each
// device once.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "classes/basic/SysPaths.h"
#include "classes/zvcomm/NodeDirectory.h"
#include "nsd/NsdDesc.h"
#include "nsd/NsdDiskConfig.h"
#include "platform/cxi/cxiDiskFaults.h"
#include "tests/support/ChildTable.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/SyncFixture.h"

namespace {

// A file that cannot be opened reads as empty. Data is appended by count, so the zero bytes of a
// disk image survive and callers can index it by byte offset.
std::string readFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return "";
  std::string s;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

// chmod sets the mode exactly, whatever the umask; the discovery script needs its execute bits. A
// failed ASSERT leaves only this helper, and the calling test runs on.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  chmod(path.c_str(), mode);
}

class FindLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    synctest::syncTestSetUp();
    childTableInitOnce();
    // The root has to be set before sysPaths() is used, so that the directories made next lie
    // inside the scratch directory.
    setSysRoot(dir.path());
    ASSERT_EQ(makeDirs(sysPaths().binDir), 0);
    ASSERT_EQ(makeDirs(sysPaths().genDir), 0);
    NsdDiskConfig::classInit();
  }
  void TearDown() override {
    // Injected disk faults outlive the test that added them, so they are removed here even if it
    // stopped halfway.
    cxiDiskFaultClear();
    setSysRoot("");
  }

  // A disk file of 1 MiB.
  std::string disk(const std::string& name) {
    const std::string p = dir / name;
    const int fd = open(p.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    // Extending an empty file gives zeros throughout, so a new disk carries no descriptor.
    EXPECT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);
    return p;
  }
  void prepare(const std::string& dev, NsdId id) {
    uint8_t desc[NSD_DESC_LEN];
    buildNsdDesc(id, dev.c_str(), 0, desc);
    int64_t size;
    int step;
    ASSERT_EQ(setDescOnDev(dev.c_str(), desc, &size, &step), E_OK);
    EXPECT_EQ(step, 0);
  }
  // The discovery program prints these lines.
  void discovery(const std::string& lines) {
    // The quoted EOF keeps the shell from expanding anything in the lines. They must end with a
    // newline, or the closing EOF would not stand on a line of its own.
    writeFile(sysPaths().bin("qedevdiscover"), "#!/bin/sh\ncat <<'EOF'\n" + lines + "EOF\n",
              0755);
  }
  std::string hints() { return readFile(sysPaths().gen("nsdmap")); }

  ScratchDir dir{"nsdfind"};
};

TEST_F(FindLocal, DescriptorBytes) {
  uint8_t d[NSD_DESC_LEN];
  // A fixed time, one year after the epoch, makes the text in the descriptor predictable.
  const time_t when = 86400 * 365;
  buildNsdDesc(NsdId::fromWords(0x0A5B0001u, 0x5F000001u), "/dev/disk1", when, d);
  EXPECT_EQ(getBE32(d), 0xD2938578u);
  EXPECT_EQ(getBE32(d + 4), 1u);
  EXPECT_EQ(getBE32(d + 8), 512u);
  EXPECT_EQ(getBE32(d + 12), CalcChecksum(d, 512, 12));
  // Both words are stored with the high byte first, so 0x0A5B0001 becomes 0A 5B 00 01.
  const uint8_t id[8] = {0x0A, 0x5B, 0x00, 0x01, 0x5F, 0x00, 0x00, 0x01};
  EXPECT_EQ(memcmp(d + 16, id, 8), 0);
  EXPECT_EQ(getBE32(d + 24), 4090u);
  EXPECT_EQ(getBE32(d + 28), 8u);
  for (int i = 32; i < 64; i++) EXPECT_EQ(d[i], 0) << i;
  char timeText[32];
  // Formatting the same time with the same function keeps the check independent of the time zone.
  // The newline that ctime_r adds is part of the stored text.
  ctime_r(&when, timeText);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d + 64)),
            std::string("NSD descriptor for /dev/disk1 created by ORVO ") + timeText);
  EXPECT_EQ(d[511], 0);
}

TEST_F(FindLocal, DescriptorOnTheDeviceAndStepCodes) {
  const std::string dev = disk("disk1");
  NsdId got;
  int64_t size;
  int step;
  ASSERT_EQ(getPvidOnDev(dev.c_str(), &got, &size, &step), E_OK);
  EXPECT_TRUE(got.isZero()) << "no magic: no NSD, no error";
  // The size counts 512-byte sectors: 1 MiB / 512 = 2048.
  EXPECT_EQ(size, 2048);
  const NsdId id = NsdId::fromWords(1, 2);
  prepare(dev, id);
  ASSERT_EQ(getPvidOnDev(dev.c_str(), &got, &size, &step), E_OK);
  EXPECT_EQ(got, id);
  // It sits at byte 1024.
  const std::string bytes = readFile(dev);
  EXPECT_EQ(getBE32(bytes.data() + 1024), NSD_DESC_MAGIC);

  struct Case {
    const char* what;
    std::string dev;
    Errno err;
    int step;
  };
  const std::string shortDisk = dir / "short";
  // The descriptor takes bytes 1024 to 1535, so a file of 1100 bytes has only 76 of them.
  writeFile(shortDisk, std::string(1100, '\0'));
  const Case reads[] = {{"missing device", dir / "none", ENOENT, 2201},
                        {"short read", shortDisk, E_INVAL, 2204}};
  for (const Case& c : reads) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(getPvidOnDev(c.dev.c_str(), &got, &size, &step), c.err);
    // The step code names the operation that failed, which the error number alone would not tell.
    EXPECT_EQ(step, c.step);
  }
  uint8_t desc[NSD_DESC_LEN];
  buildNsdDesc(id, "x", 0, desc);
  EXPECT_EQ(setDescOnDev((dir / "none").c_str(), desc, &size, &step), ENOENT);
  EXPECT_EQ(step, 2101);
  EXPECT_EQ(setVMIDOnDev((dir / "none").c_str(), false, &step), ENOENT);
  EXPECT_EQ(step, 2401);

  // A device that silently drops writes.
  struct stat st;
  ASSERT_EQ(stat(dev.c_str(), &st), 0);
  // Sector 2, one sector long, is where the descriptor lies (1024 / 512), and the inode limits the
  // fault to this disk. As the write itself reports no problem, only reading the sector back can
  // reveal the loss, here as E_IO with step 2107.
  cxiDiskFaultAdd(diskFaultSectors(DiskFault::DropWrite, st.st_ino, DiskFaultWrite, 2, 1));
  buildNsdDesc(NsdId::fromWords(3, 4), dev.c_str(), 0, desc);
  EXPECT_EQ(setDescOnDev(dev.c_str(), desc, &size, &step), E_IO);
  EXPECT_EQ(step, 2107);
  cxiDiskFaultClear();
  ASSERT_EQ(getPvidOnDev(dev.c_str(), &got, &size, &step), E_OK);
  EXPECT_EQ(got, id) << "the old descriptor is still there";

  // The marker sector and its cleared form.
  ASSERT_EQ(setVMIDOnDev(dev.c_str(), false, &step), E_OK);
  // Byte 3584 is the start of sector 7.
  std::string m = readFile(dev).substr(3584, 512);
  EXPECT_EQ(m.substr(0, 4), "_LVM");
  for (int at : {6, 10, 14, 18, 60}) {
    EXPECT_EQ(uint8_t(m[size_t(at)]), 0x7D);
    EXPECT_EQ(uint8_t(m[size_t(at + 1)]), 0x01);
  }
  ASSERT_EQ(setVMIDOnDev(dev.c_str(), true, &step), E_OK);
  EXPECT_EQ(readFile(dev).substr(3584, 512), std::string(512, '\0'));
}

TEST_F(FindLocal, DiscoveryOutput) {
  // A bare name gets /dev/ in front and a full path stays as it is. Comments, empty lines and
  // leading blanks are passed over, and a missing type becomes an empty one.
  discovery("sdb generic\n/dev/loop3\n# a comment\n\n  hdisk2 lv\n");
  LocalDisk* list = nullptr;
  ASSERT_EQ(getLocalDisks(&list, false), E_OK);
  std::string s;
  for (LocalDisk* d = list; d != nullptr; d = d->nextP)
    s += std::string(d->devNameP) + "[" + d->type + "] ";
  EXPECT_EQ(s, "/dev/sdb[generic] /dev/loop3[] /dev/hdisk2[lv] ");
  deleteLocalDisks(list);
  // No program: no devices and no error.
  unlink(sysPaths().bin("qedevdiscover").c_str());
  ASSERT_EQ(getLocalDisks(&list, false), E_OK);
  // list still held the address of the list just deleted, so the call has to store null even when
  // it finds nothing.
  EXPECT_EQ(list, nullptr);
}

TEST_F(FindLocal, MovedNsdReplacesItsHint) {
  const std::string a = disk("diskA"), b = disk("diskB");
  const NsdId id = NsdId::fromWords(0x11, 0x22);
  // Only diskB gets a descriptor. The hint leads to diskA, which has none, so the search must go
  // on to the other discovered devices.
  prepare(b, id);
  discovery(a + " generic\n" + b + " generic\n");
  // The hints file still names diskA for the id.
  writeFile(sysPaths().gen("nsdmap"), "0000001100000022 " + a + " generic\n");
  char dev[256];
  int64_t size;
  int step;
  ASSERT_EQ(findDiskForPvid(dev, sizeof dev, id, &size, "generic", &step), E_OK);
  EXPECT_EQ(std::string(dev), b);
  // Comparing the whole file shows that the old line was replaced and not joined by a second one.
  // The id is written as two words of 8 hex digits.
  EXPECT_EQ(hints(), "0000001100000022 " + b + " generic\n");
  // Not found anywhere: 19 and step 2004.
  EXPECT_EQ(findDiskForPvid(dev, sizeof dev, NsdId::fromWords(9, 9), &size, "generic", &step),
            E_NODEV);
  EXPECT_EQ(step, 2004);
}

// Threads of one daemon that record hints at once each keep theirs.
TEST_F(FindLocal, ConcurrentHintWritersKeepEveryHint) {
  constexpr int Threads = 8, Each = 25;
  std::vector<std::thread> writers;
  for (int t = 0; t < Threads; t++)
    writers.emplace_back([t] {
      for (int k = 0; k < Each; k++) {
        const std::string dev = "/dev/t" + std::to_string(t) + "d" + std::to_string(k);
        // Every pair of numbers is unique, so no writer has cause to replace another's hint and
        // all 8 * 25 = 200 must remain.
        HintsFileEntry* h = newHint(NsdId::fromWords(uint32_t(t + 1), uint32_t(k + 1)),
                                    dev.c_str(), "generic");
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(updateHints(h), E_OK);
        // The caller still owns the hint after updateHints and frees it.
        deleteHints(h);
      }
    });
  for (std::thread& w : writers) w.join();
  const std::string all = hints();
  int missing = 0;
  for (int t = 0; t < Threads; t++)
    for (int k = 0; k < Each; k++) {
      char line[80];
      // Searching for the whole line, ending included, keeps d1 from being found inside d10.
      snprintf(line, sizeof line, "%08X%08X /dev/t%dd%d generic\n", t + 1, k + 1, t, k);
      if (all.find(line) == std::string::npos) missing++;
    }
  EXPECT_EQ(missing, 0) << all;
}

TEST_F(FindLocal, OnePhaseReadsEachDeviceOnce) {
  std::string lines;
  NsdId ids[4];
  for (int i = 0; i < 4; i++) {
    char name[8];
    snprintf(name, sizeof name, "d%d", i);
    const std::string d = disk(name);
    ids[i] = NsdId::fromWords(0x100, uint32_t(i + 1));
    prepare(d, ids[i]);
    lines += d + " generic\n";
  }
  // The disks are prepared before the counting fault goes in, so reads made during preparation are
  // not counted.
  discovery(lines);
  // Every descriptor read, counted.
  const int reads = cxiDiskFaultAdd(
      diskFaultSectors(DiskFault::Latency, 0, DiskFaultRead, 2, 1));
  Errno err;
  // The last and the first disk are wanted. Two separate searches in list order would read d0 to
  // d3 for one and d0 again for the other, 5 reads in all.
  NsdDiskConfig e3("n3", ids[3], nullptr, "", "generic", nullptr, &err);
  NsdDiskConfig e0("n0", ids[0], nullptr, "", "generic", nullptr, &err);
  // Both searches must run between beginOpen and endOpen to share one phase, so the threads are
  // joined before it is closed.
  NsdDiskConfig::beginOpen();
  Errno r3 = E_OK, r0 = E_OK;
  std::thread t1([&] {
    // Each worker repeats the set-up that the fixture ran on the main thread before it calls into
    // the daemon's code.
    synctest::syncTestSetUp();
    r3 = e3.setLocalDevName();
  });
  std::thread t2([&] {
    synctest::syncTestSetUp();
    r0 = e0.setLocalDevName();
  });
  t1.join();
  t2.join();
  NsdDiskConfig::endOpen();
  EXPECT_EQ(r3, E_OK);
  EXPECT_EQ(r0, E_OK);
  EXPECT_EQ(std::string(e3.localDevNameP.load()), dir / "d3");
  EXPECT_EQ(std::string(e0.localDevNameP.load()), dir / "d0");
  EXPECT_LE(cxiDiskFaultHits(reads), 4) << "no device read twice in one phase";
  // The phase's outcome is in the hints file; a second search uses it.
  EXPECT_NE(hints().find("0000010000000004 " + dir / "d3" + " generic"), std::string::npos);

  // Types "qld" and "lv" never get a local device.
  NsdDiskConfig q("q", ids[1], nullptr, "", "lv", nullptr, &err);
  // ids[1] does exist on the prepared disk d1, so it is the type that rules the device out.
  EXPECT_EQ(q.setLocalDevName(), E_NODEV);
  EXPECT_EQ(q.localDevNameP.load(), nullptr);
}

}  // namespace
