// Opening disks: the path forms, missing and empty disk files, the geometry
// of files and loop devices and its checks, the size probe, the label check
// against the file system, and closing and invalidating.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <string>

#include "DiskWorld.h"
#include "classes/basic/SysPaths.h"
#include "tasking/ipc/SigChildNotify.h"
#include "tests/support/ChildTable.h"
#include "tests/support/ScratchDir.h"

namespace disktest {
namespace {

// Adds nothing to the shared fixture but a suite name of its own.
class DiskOpen : public DiskWorld {};

// A loop device over a file, detached at the end; empty when none is had.
class LoopDevice {
 public:
  // Asks losetup for a free device and takes its name from the output. Whatever fails on the way
  // leaves the path empty, which the tests treat as a reason to skip.
  LoopDevice(const std::string& file, int sectorSize) {
    std::string cmd = "losetup --find --show --sector-size " + std::to_string(sectorSize) +
                      " '" + file + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return;
    char line[128] = "";
    if (fgets(line, sizeof line, p) != nullptr) {
      // The name arrives with a line end, which would make it a wrong path, so trailing newlines
      // and blanks are cut.
      dev_ = line;
      while (!dev_.empty() && (dev_.back() == '\n' || dev_.back() == ' ')) dev_.pop_back();
    }
    // The exit status is known only at the close; a failed losetup voids even a line it has
    // printed.
    if (pclose(p) != 0) dev_.clear();
  }
  // With an empty name nothing was attached, so there is nothing to detach.
  ~LoopDevice() {
    if (dev_.empty()) return;
    std::string cmd = "losetup -d '" + dev_ + "'";
    if (system(cmd.c_str()) != 0) {
      // the next losetup --find takes another device
    }
  }
  const std::string& path() const { return dev_; }

 private:
  std::string dev_;
};

TEST_F(DiskOpen, ANameWithASlashIsThePathAndOtherNamesLieUnderDev) {
  const std::string given = makeFile("given", 4096);
  Disk* d = newDisk(given);
  ASSERT_EQ(d->devOpen(nullptr, DevOpenQuiet, nullptr), E_OK);
  struct stat st;
  ASSERT_EQ(stat(given.c_str(), &st), 0);
  // For a disk file the device number is the file's inode number; for a block device it is the
  // number of the device itself.
  EXPECT_EQ(d->devId, st.st_ino);

  // The process id keeps test runs apart in the shared /dev, and O_EXCL below refuses a file that
  // is already there.
  const std::string name = "orvo-disktest-" + std::to_string(getpid());
  const std::string underDevPath = "/dev/" + name;
  const int fd = open(underDevPath.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  close(fd);
  Disk* underDev = newDisk(name);
  EXPECT_EQ(underDev->devOpen(nullptr, DevOpenQuiet, nullptr), E_OK);
  // The disk is given up before its file is removed. The same name then serves as the missing
  // disk.
  forget(underDev);
  unlink(underDevPath.c_str());

  Disk* missing = newDisk(name, "disk");
  // Opened without DevOpenQuiet, so the message is expected. It must show the full path under
  // /dev, not the bare name the disk was given.
  testing::internal::CaptureStderr();
  EXPECT_EQ(missing->devOpen(nullptr, 0, nullptr), ENOENT);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Open of /dev/" + name + " failed with error:\n"), std::string::npos) << err;
  EXPECT_NE(err.find(strerror(ENOENT)), std::string::npos) << err;
  EXPECT_EQ(missing->devOpenErr, ENOENT);
  EXPECT_FALSE(missing->isOnline());
}

// A disk file that is not there, or is empty, holds no disk: the file
// driver never creates one, and reads no zeros for a label or ballots that
// were never written. Only a new disk of a file system starts empty.
TEST_F(DiskOpen, AMissingOrEmptyDiskFileIsRefusedAndSaidSo) {
  TestFS fs;
  struct Case {
    const char* name;
    bool exists;
    DiskFileSystem* fs;
    int flags;
    Errno want;
    const char* said;
  } cases[] = {
      {"missing, a tiebreaker", false, nullptr, DevOpenQuiet, ENOENT, "failed with error:"},
      {"missing, of a file system", false, &fs, DevOpenFormatted, ENOENT, "failed with error:"},
      {"missing, a new disk of a file system", false, &fs, 0, ENOENT, "failed with error:"},
      {"empty, a tiebreaker", true, nullptr, DevOpenQuiet, ENODATA, "is empty."},
      {"empty where a label is read", true, &fs, DevOpenFormatted, E_NOT_FORMATTED, "is empty."},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = path("refused" + std::to_string(k++));
    // makeFile takes a name relative to the test folder, so the folder and its slash are cut from
    // the path.
    if (c.exists) makeFile(p.substr(dir_.size() + 1), 0);
    Disk* d = newDisk(p);
    testing::internal::CaptureStderr();
    // Several rows pass DevOpenQuiet and still expect a message: the first refusal of this kind is
    // always reported, and the flag only silences the repeat below.
    EXPECT_EQ(d->devOpen(c.fs, c.flags, nullptr), c.want);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(p), std::string::npos) << err;
    EXPECT_NE(err.find(c.said), std::string::npos) << err;
    EXPECT_FALSE(d->isOnline());
    EXPECT_EQ(d->fd, -1);
    struct stat st;
    EXPECT_EQ(stat(p.c_str(), &st) == 0, c.exists) << "never created";
    // Said once: the same refusal of a quiet open again is not repeated.
    testing::internal::CaptureStderr();
    EXPECT_EQ(d->devOpen(c.fs, c.flags | DevOpenQuiet, nullptr), c.want);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

TEST_F(DiskOpen, AFileDisksGeometryComesFromItsSizeAndANewEmptyDiskIs4MiB) {
  TestFS fs;
  Disk* empty = openFileDisk("empty", 0, &fs);
  // 8192 sectors of 512 bytes are the 4 MiB given to an empty file. The size is assumed rather
  // than read, which is allowed only for a new disk of a file system.
  EXPECT_EQ(empty->totalSectors, 8192);
  EXPECT_EQ(empty->devType, 'Z');
  EXPECT_EQ(empty->devSubT, 'Z');
  // 4194303 sectors, the most whole sectors whose length in bytes still fits a signed 32-bit
  // number.
  EXPECT_EQ(empty->maxRequestSectors, 0x7FFFFFFF / 512);
  EXPECT_TRUE(empty->isOnline());
  EXPECT_EQ(empty->notFormatted, 0);
  EXPECT_EQ(empty->diskSize, 8192) << "requests stay inside the device until the file system sets it";

  // 512001 bytes are 1000 full sectors and one byte, which rounds up to 1001.
  Disk* odd = newDisk(makeFile("odd", 1000 * 512 + 1));
  ASSERT_EQ(odd->devOpen(nullptr, DevOpenQuiet, nullptr), E_OK);
  EXPECT_EQ(odd->totalSectors, 1001) << "a part sector counts";

  Disk* deviceOnly = newDisk(makeFile("only", 4096));
  // Stops once the device is open: the descriptor is valid, but the disk does not go online.
  EXPECT_EQ(deviceOnly->devOpen(nullptr, DevOpenDeviceOnly, nullptr), E_OK);
  EXPECT_FALSE(deviceOnly->isOnline());
  EXPECT_GE(deviceOnly->fd, 0);

  Disk* unknown = newDisk(makeFile("unknown", 4096), "tape");
  // The unknown keyword is noted when the disk is made, but only the open turns it into an error.
  EXPECT_EQ(unknown->dtype, DT_UNKNOWN);
  EXPECT_EQ(unknown->devOpen(nullptr, DevOpenQuiet, nullptr), E_DEVICE_TYPE);
}

// From the open on a request stays inside the device: a sector past its
// end, or one far enough out that its byte offset would wrap onto the
// label, is refused before it moves.
TEST_F(DiskOpen, RequestsStayInsideTheDeviceFromTheOpenOn) {
  const std::string p = makeFile("bounded", 64 * 512);
  Disk* d = newDisk(p);
  ASSERT_EQ(d->devOpen(nullptr, DevOpenQuiet, nullptr), E_OK);
  EXPECT_EQ(d->diskSize, 64);
  char buf[512];
  memset(buf, 'w', sizeof buf);
  // Sector 64 is the first past the end. 2^55 times 512 is 2^64, which wraps to byte 0, and the
  // last value is 2^54, whose offset 2^63 is one more than a signed 64-bit number holds. The check
  // therefore has to compare sectors before it multiplies.
  for (int64_t sector : {int64_t{64}, int64_t{1} << 55, INT64_MAX / 512 + 1}) {
    SCOPED_TRACE(sector);
    EXPECT_EQ(d->doIO(DiskWrite, sector, 1, nullptr, buf, nullptr, 0, QueueHighPriority, 0, 1),
              ENXIO);
  }
  // A write past the end of an ordinary file would make it longer, so an unchanged size shows that
  // nothing was sent.
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 64 * 512) << "the file did not grow";
  EXPECT_EQ(fileBytes(p, 0, 512), std::string(512, '\0'));
  // The last sector of the 64 is still allowed, so the limit is not off by one.
  EXPECT_EQ(d->doIO(DiskWrite, 63, 1, nullptr, buf, nullptr, 0, QueueHighPriority, 0, 1), E_OK);
}

// Case counts in both tables, but they differ on a word they do not know: the driver table answers
// DT_UNKNOWN, the other FT_DLEASE. A misspelled "pr" therefore cannot be told from a real
// "DLEASE".
TEST_F(DiskOpen, KeywordTablesMatchExactly) {
  EXPECT_EQ(driverType2val("disk"), DT_DISK);
  EXPECT_EQ(driverType2val("file"), DT_FILE);
  EXPECT_EQ(driverType2val("nsd"), DT_NSD);
  EXPECT_EQ(driverType2val("Disk"), DT_UNKNOWN);
  EXPECT_EQ(ftType2val("QLD"), FT_QLD);
  EXPECT_EQ(ftType2val("PR"), FT_PR);
  EXPECT_EQ(ftType2val("DLEASE"), FT_DLEASE);
  EXPECT_EQ(ftType2val("pr"), FT_DLEASE);
}

TEST_F(DiskOpen, DisksOf2To31SectorsNeedWideAddresses) {
  // 2^31 sectors of 512 bytes are 2^40 bytes, and 2^31 is the first sector count that does not fit
  // a signed 32-bit number.
  const std::string big = makeFile("big", (int64_t{1} << 31) * 512);
  TestFS narrow;
  Disk* d = newDisk(big);
  // This message goes to standard output, unlike the other open errors checked here, and it is
  // printed even though the open is quiet.
  testing::internal::CaptureStdout();
  EXPECT_EQ(d->devOpen(&narrow, DevOpenQuiet, nullptr), E_DEVICE_TYPE);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("This file system format only allows disks up to 1TB in size.  A file system "
                     "must be created with -u flag to enable large LUN support\n"),
            std::string::npos)
      << out;
  EXPECT_FALSE(d->isOnline());
  EXPECT_EQ(d->fd, -1) << "a failed open closes the disk";
  EXPECT_EQ(d->devOpenErr, E_DEVICE_TYPE);

  TestFS wide;
  wide.wide = true;
  EXPECT_EQ(d->devOpen(&wide, DevOpenQuiet, nullptr), E_OK);
  EXPECT_EQ(d->totalSectors, int64_t{1} << 31);
  // Closed first, so that the next open runs the checks again, this time without a file system.
  EXPECT_EQ(d->devClose(0, E_OK), E_OK);
  EXPECT_EQ(d->devOpen(nullptr, DevOpenQuiet, nullptr), E_OK) << "no file system, no limit";
}

TEST_F(DiskOpen, LoopDevicesAreReachedThroughTheModuleByTheirDeviceNumber) {
  const std::string backing = makeFile("loop512", 2048 * 512);
  LoopDevice loop(backing, 512);
  if (loop.path().empty()) GTEST_SKIP() << "no loop device to be had";
  Disk* d = newDisk(loop.path(), "disk");
  ASSERT_EQ(d->devOpen(nullptr, DevOpenQuiet, nullptr), E_OK);
  struct stat st;
  ASSERT_EQ(stat(loop.path().c_str(), &st), 0);
  EXPECT_EQ(d->devId, st.st_rdev);
  EXPECT_EQ(d->totalSectors, 2048);
  EXPECT_NE(d->devType, 'Z');
  // While the disk is open, the device number alone leads to its descriptor.
  EXPECT_EQ(cxiDiskFd(d->devId), d->fd);

  Buffer* b = Buffer::newBuffer(2 * 512, BufData);
  memset(b->getDataP(), 'L', 1024);
  EXPECT_EQ(d->doIO(DiskWrite, 5, 2, b, nullptr, nullptr, 0, QueueHighPriority, 0, 0), E_OK);
  // Sector 0 is refused on a block device before any data moves; the backing file is checked for
  // that below.
  EXPECT_EQ(d->doIO(DiskWrite, 0, 1, b, nullptr, nullptr, 0, QueueHighPriority, 0, 0),
            E_WRITE_SECTOR0);
  // Cleared so that the 'L' bytes compared next can only come from the read.
  memset(b->getDataP(), 0, 1024);
  EXPECT_EQ(d->doIO(DiskRead, 5, 2, b, nullptr, nullptr, 0, QueueHighPriority, 0, 0), E_OK);
  EXPECT_EQ(std::string(b->getDataP(), 1024), std::string(1024, 'L'));
  EXPECT_EQ(fileBytes(backing, 5 * 512, 1024), std::string(1024, 'L'));
  EXPECT_EQ(fileBytes(backing, 0, 512), std::string(512, '\0')) << "sector 0 as it was";
  delete b;

  EXPECT_EQ(d->devClose(0, E_OK), E_OK);
  // The number comes from stat, because the close has already reset the disk's own devId.
  EXPECT_EQ(cxiDiskFd(st.st_rdev), -1) << "the close gives the device number up";
}

TEST_F(DiskOpen, A4KiBSectorDeviceIsRefusedForA512ByteFileSystem) {
  const std::string backing = makeFile("loop4k", 1024 * 4096);
  LoopDevice loop(backing, 4096);
  if (loop.path().empty()) GTEST_SKIP() << "no loop device to be had";
  // The third argument is the sector size the disk is expected to have. The device reports 4096,
  // more than the 512 asked for, so the open fails and leaves no descriptor behind.
  Disk* d = newDisk(loop.path(), "disk", 512);
  EXPECT_EQ(d->devOpen(nullptr, DevOpenQuiet, nullptr), E_SECTOR_SIZE);
  EXPECT_FALSE(d->isOnline());
  EXPECT_EQ(d->fd, -1);

  Disk* fits = newDisk(loop.path(), "disk", 4096);
  ASSERT_EQ(fits->devOpen(nullptr, DevOpenQuiet, nullptr), E_OK);
  // The count is in the disk's own sectors: the same file would be 8192 sectors of 512 bytes.
  EXPECT_EQ(fits->totalSectors, 1024);
}

TEST_F(DiskOpen, TheSizeIsTheLastReadableSectorFoundByHalving) {
  Disk* whole = openFileDisk("whole", 1000);
  int64_t size = 0;
  EXPECT_EQ(whole->calcDiskSize(&size), E_OK);
  EXPECT_EQ(size, 1000);

  // The device says 2000 sectors, but only the first 1000 can be read.
  Disk* d = openFileDisk("short", 2000);
  // Fails every read from sector 1000 on. The length is huge but bounded, so that start plus
  // length, even in bytes, stays within 64 bits.
  int rule = cxiDiskFaultAdd(diskFaultSectors(DiskFault::IOError, d->devId, DiskFaultRead, 1000,
                                              INT64_MAX / 1024));
  EXPECT_EQ(d->calcDiskSize(&size), E_OK);
  EXPECT_EQ(size, 1000);
  // At least two probes must have landed in the unreadable part, as a search that narrows down on
  // the border does.
  EXPECT_GE(cxiDiskFaultHits(rule), 2);

  // Nothing readable: the size is 0 and the last error is the result.
  cxiDiskFaultAdd(diskFaultSectors(DiskFault::IOError, d->devId, DiskFaultRead, 0, INT64_MAX / 1024));
  EXPECT_EQ(d->calcDiskSize(&size), E_IO);
  EXPECT_EQ(size, 0);
}

TEST_F(DiskOpen, ANewDiskGetsAnIdAndTheDescriptorAreaAfterSector8) {
  TestFS fs;
  // One byte more than eight sectors of 512, so the descriptor area must round up to nine.
  fs.descBytes = 4097;
  Disk* d = openFileDisk("new", 4096, &fs);
  EXPECT_EQ(d->sgP, &fs);
  EXPECT_EQ(d->firstSGDescSector, 8);
  EXPECT_EQ(d->nSGDescSectors, 9);
  EXPECT_NE(d->uid.words[1], 0u);
  // Without a file system there is nobody to ask for the size of the descriptor area, so it stays
  // empty.
  Disk* alone = openFileDisk("alone", 4096);
  EXPECT_EQ(alone->nSGDescSectors, 0);
}

TEST_F(DiskOpen, TheLabelMustNameTheDiskTheFileSystemRecords) {
  const std::string p = makeFile("labelled", 4096);
  Disk* writer = newDisk(p);
  // Opened without DevOpenFormatted, so the label, which does not exist yet, is not looked for.
  ASSERT_EQ(writer->devOpen(nullptr, DevOpenQuiet, nullptr), E_OK);
  // Checksum and write time are left 0 here, since WriteDiskDesc fills them in.
  DiskDescFields f{DiskDescMagic, DiskDescVersion, DiskDescLength, 0, {}, 0, 8, 17};
  f.uid.words[0] = htobe32(0x0A000001);
  f.uid.words[1] = htobe32(0x5F000000);
  DiskDesc desc;
  encodeDiskDesc(f, &desc);
  ASSERT_EQ(WriteDiskDesc(writer, &desc), E_OK);
  forget(writer);

  TestFS fs;
  fs.uids = {f.uid};
  Disk* d = newDisk(p);
  // With DevOpenFormatted the uid and the descriptor area come from the label; the uid must also
  // equal the one the file system records for the disk.
  ASSERT_EQ(d->devOpen(&fs, DevOpenFormatted, nullptr), E_OK);
  EXPECT_EQ(d->uid, f.uid);
  EXPECT_EQ(d->firstSGDescSector, 8);
  EXPECT_EQ(d->nSGDescSectors, 17);
  EXPECT_EQ(d->notFormatted, 0);
  EXPECT_EQ(d->devClose(0, E_OK), E_OK);

  // The file system's record changes, not the disk. The message therefore names the label's
  // unchanged id first and the expected one second.
  fs.uids[0].words[1] = htobe32(0x5F000001);
  testing::internal::CaptureStderr();
  EXPECT_EQ(d->devOpen(&fs, DevOpenFormatted, nullptr), E_NOT_FORMATTED);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Volume label of disk " + p + " is 0A000001:5F000000, should be "
                     "0A000001:5F000001.\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(d->notFormatted, 1);
  EXPECT_FALSE(d->isOnline());
  EXPECT_EQ(d->devOpenErr, E_NOT_FORMATTED);

  testing::internal::CaptureStderr();
  EXPECT_EQ(d->devOpen(&fs, DevOpenFormatted | DevOpenQuiet, nullptr), E_NOT_FORMATTED);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "quiet";

  // Byte 40 of sector 1 lies in the record's zero padding, so no field changes and only the
  // checksum can catch it. The uid still differs from the file system's, but the message reports
  // corruption, so the checksum is judged first.
  putFileBytes(p, 512 + 40, "x");  // inside the checksummed sector
  testing::internal::CaptureStderr();
  EXPECT_EQ(d->devOpen(&fs, DevOpenFormatted, nullptr), E_NOT_FORMATTED);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Volume label of disk " + p + " is corrupt.\n"), std::string::npos) << err;
  EXPECT_EQ(d->notFormatted, 1);
}

TEST_F(DiskOpen, CloseResetsTheDiskAndARecordedErrorStays) {
  Disk* d = openFileDisk("closing", 4096);
  // Closing with E_OK gives no reason, and the disk then records ENODEV so that it never looks
  // usable. A real reason, as in the second close below, is kept as it is.
  EXPECT_EQ(d->devClose(0, E_OK), E_OK);
  EXPECT_FALSE(d->isOnline());
  EXPECT_EQ(d->devOpenErr, ENODEV) << "no reason given";
  EXPECT_EQ(d->fd, -1);
  EXPECT_EQ(d->devId, DevIdClosed);
  EXPECT_EQ(d->diskSize, DiskSizeUnlimited);
  EXPECT_EQ(d->uid, DiskUID());
  char buf[512];
  EXPECT_EQ(d->doIO(DiskRead, 1, 1, nullptr, buf, nullptr, 0, QueueHighPriority, 0, 0),
            E_DISK_STOPPED);

  ASSERT_EQ(d->devOpen(nullptr, DevOpenQuiet, nullptr), E_OK) << "a closed disk opens again";
  // A successful open clears the error left by the last close.
  EXPECT_EQ(d->devOpenErr, E_OK);
  EXPECT_EQ(d->devClose(0, E_DISK_QUIESCED), E_OK);
  EXPECT_EQ(d->devOpenErr, E_DISK_QUIESCED);
}

TEST_F(DiskOpen, TheActivationProgramGetsTheDeviceNameWithoutItsRawPrefix) {
  childTableInitOnce();
  // Must come before binDir is read, so that the program is looked for inside the test folder and
  // not in the installed system.
  setSysRoot(dir_);
  const std::string bin = sysPaths().binDir;
  const std::string log = path("tarvel.log");
  ASSERT_EQ(makeDirs(bin), 0);
  // Without the program nothing is run, and nothing waits for it.
  EXPECT_NE(run_tarvel_cmd("/dev/rhdisk9"), 0);
  EXPECT_NE(run_tarvel_cmd("/dev/rhdisk9"), 0);
  FILE* f = fopen((bin + "/qetarvel").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "#!/bin/sh\necho \"$1\" >> '%s'\n", log.c_str());
  fclose(f);
  chmod((bin + "/qetarvel").c_str(), 0755);
  EXPECT_EQ(run_tarvel_cmd("/dev/rhdisk9"), 0);
  // The prefix is cut only when a name follows it. "/dev/r" would leave nothing and is passed
  // whole, as is "/dev/sdb", which lacks the prefix; "/dev/rhdisk9" becomes "hdisk9".
  EXPECT_EQ(run_tarvel_cmd("/dev/r"), 0);
  EXPECT_EQ(run_tarvel_cmd("/dev/sdb"), 0);
  setSysRoot("");
  EXPECT_EQ(fileBytes(log, 0, 256), "hdisk9\n/dev/r\n/dev/sdb\n") << "the name without /dev/r";
}

TEST_F(DiskOpen, InvalidateWritesTheLabelSectors) {
  Disk* d = openFileDisk("inval", 4096);
  // Started after the open, so only the writes of invalidate are counted.
  ASSERT_TRUE(cxiDiskRecorderStart(d->devId, path("inval")));
  Buffer* b = Buffer::newBuffer(512, BufDiskDesc);
  EXPECT_EQ(d->invalidate(b), E_OK);
  // Sector 8 is written twice, and the recorder counts writes rather than distinct sectors.
  ASSERT_EQ(cxiDiskRecorderWrites(), 3) << "sectors 8, 1 and 8 with 512-byte sectors";
  delete b;
}

}  // namespace
}  // namespace disktest
