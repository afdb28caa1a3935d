// The descriptor dump, line by line, and reading a replica from a disk file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "SGDescTestUtil.h"
#include "stripe/SGDescRead.h"
#include "stripe/StripeGroupDesc.h"
#include "tests/support/SyncFixture.h"

using namespace sgdesctest;
using synctest::dumpLines;

namespace {

// Captures the lines that dump(7) prints and compares them with literal text, newlines included.
// Descriptors are encoded and decoded before they are dumped, so the text shows what a stored
// replica yields, with the values that decoding works out. Since dates appear in local time, the
// fixture switches the process to UTC for each test and puts the old zone back afterwards. The
// last tests read a replica from a disk file, through its label, and check the error code and
// messages for files that hold no usable one.
class SGDescDumpTest : public SGDescTest {
 protected:
  void SetUp() override {
    SGDescTest::SetUp();
    const char* tz = getenv("TZ");
    // Copied into a string at once, because the pointer from getenv may no longer be valid after
    // setenv.
    savedTz_ = tz != nullptr ? tz : "";
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new TZ value; not every local-time function reads the
    // variable again by itself.
    tzset();
  }
  void TearDown() override {
    // An unset TZ and an empty one are different settings, so the flag decides between restoring
    // the value and removing the variable.
    if (hadTz_)
      setenv("TZ", savedTz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    SGDescTest::TearDown();
  }

 private:
  std::string savedTz_;
  bool hadTz_ = false;
};

// Gives an address as the dump prints it, with a lower-case 0x and upper-case digits: 0xab12
// becomes "0xAB12".
std::string hexAddr(const void* p) {
  char b[32];
  snprintf(b, sizeof b, "0x%lX", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
  return b;
}

// Builds the eleven lines of one disk, with parameters for the parts that vary between the
// sample's disks. The suballocator line holds the address of a member of r, so r has to be the
// record of the very descriptor that was dumped, not its counterpart in the sample.
std::vector<std::string> diskLines(const SGDiskData& r, const std::string& head,
                                   const std::string& created, const std::string& type,
                                   const std::string& weights, const std::string& size,
                                   const std::string& holds, int align) {
  return {head,
          "             created on node " + created + "\n",
          "             type '" + type + "', sector size 512, failureConfigVersion 5\n",
          "             quorum weight {1,1}, failure group: " + weights + "\n",
          "             nSectors " + size + ", inode0Sector 4096\n",
          "             alloc region: no of bits 256, seg num 0, offset 48, len 136\n",
          "             suballocator " + hexAddr(&r.suballoc) + " type 0 subSize 256 dataOffset 52\n",
          "               nRows 3 len/off: 1/0 2/1 4/3\n",
          "             holds " + holds + "\n",
          "             sectors past efficient device boundary: " + std::to_string(align) + "\n",
          "             isFenced: 0\n"};
}

TEST_F(SGDescDumpTest, DumpPrintsEverySectionInOrder) {
  StripeGroupDesc sample;
  buildSample(&sample);
  StripeGroupDesc d;
  ASSERT_EQ(decode(encode(sample), &d), E_OK);
  const std::vector<std::string> got = dumpLines([&] { d.dump(7); });

  // Several values follow from the three disks. Disk 1 gives 2097152 / 512 = 4096 full data
  // blocks; disk 2 holds data too but is suspended and adds none. Metadata lies on disks 1 and 3,
  // and disk 3 loses its 10 sectors past the boundary: 4096 + 2047 = 6143. Bitmaps print the first
  // disk as the highest bit, so A0000000 means disks 1 and 3. The subblock size is 8192 / 512 = 16
  // sectors.
  std::vector<std::string> want = {
      "    uid 0A000001:5F000000, name \"fs1\", config version 42\n",
      "    created on node 10.0.0.1, Sat Jul  4 04:05:20 2020\n",
      "    formatting system: architecture=IA32, OS=Linux, little-endian\n",
      "    original format version 700, cur version 802 (sgmgr 801, helper 800, mnode 799)\n",
      "    read quorum {3,1}, write quorum {2,3} (out of {4,3}) migrate pending\n",
      "    stripe group state NeedsRepair\n",
      "    desc area size: reserved 131072 = 128k, currently used 904\n",
      "    deny write|all lock semantic: nfs4\n",
      "    prefetch buffers 7\n",
      "    sector size 512, metadataAtomicSectorSize 4096, subblocksPerFullBlock 32\n",
      "    subblock size 8192 (16 sectors), full block size 262144 (512 sectors)\n",
      "    inode file block size 16 subblks, alloc map 8, inode alloc map 4\n",
      "    inodes: size 512 (1 sectors), inodes per block 256, disk addrs 68\n",
      "    indirect blocks: size 16384 (32 sectors), disk addrs 2723\n",
      "    dataBytesPerFullBlock: 262144\n",
      "    log files: 1048576 data bytes\n",
      "    alloc map: type 'cluster', regns 16, segmnts per regn 2, segmnt size 65536 bytes\n",
      "    ialloc map: type 'scatter', regns 16, segmnts per regn 3, segmnt size 1604 bytes (1 pages)\n",
      "    inodes per ialloc subsegment 250, segment 6250 (active 6250)\n",
      "    max allowed replication factor: 2\n",
      "    disk address size: 6\n",
      "    default replication factors: metadata 1 (max 2), data 1 (max 2)\n",
      "    stripe method BalancedRoundRobin\n",
      "    disk I/O parallelism 3\n",
      "    dir block size 16384 (2 subblks), dir alignment 32\n",
      "    longIOWarnLen 10.500000 sec\n",
      "    nNodes 32, avgFileSize 1048576, total no of inodes 100000, reserved 8\n",
      "    maxInodes 200000, surplusInodes 77\n",
      "    nFullBlocks 4096, nMFullBlocks 6143\n",
      "    unbalanced user files: some, metadata files: all\n",
      "    improper replication of user files: some, metadata files: none\n",
      "    exposed user files: all, metadata files: some\n",
      "    no of unsuspended failure groups: total 2, data 1, metadata 1, log 1\n",
      "    supported ACL semantics: posix\n",
      "    failureGroupBitmapP[0]: Bitmap size 3 1s 2 : A0000000\n",
      "    failureGroupBitmapP[1]: Bitmap size 3 1s 0 : 00000000\n",
      "    dataDisksBitmapP: Bitmap size 3 1s 1 : 80000000\n",
      "    metadataDisksBitmapP: Bitmap size 3 1s 2 : A0000000\n",
      "    quota file inodes: user quota 5, group quota 6\n",
      "    extended attribute file inode: 7\n",
      "    allocation summary file inode: 8\n",
      "    Aggressiveness level of tokens prefetch: 2\n",
      "    EnableDmapi: yes\n",
      "    dmSGEventList: 0x00ABCDEF\n",
      "    EnablePyxolon yes\n",
      "    diskConfigVersion 13\n",
      "    sgnameChgInProgress 0\n",
      "    inode 0: 1:40 2:80\n",
      "    snapshot: version 3 nItem 1 max 4 maxId 12 mtime Tue Nov 14 22:16:40 2023\n",
      "    snapdir \".snaps\" enabled (all directories) latest \"latest\"\n",
      "    restore: flags 111 Clean Enabled Started resIdSnapId 12 resIdVersion 2\n",
      "             resIdStripeId 0A000001:5F000000 resIdTime 1700000100\n",
      "     id 12    short-id 1  status Valid        exec 0 open 0 addr 1:5000 3:6000 name \"snap12\"\n",
      "       resIdSnapId 11 resIdStripeId 0A000001:5F000000 created Tue Nov 14 22:13:20 2023\n",
      "       xattrInode 21 userQuotaInode 22 groupQuotaInode 23\n",
      "    zvchfsVersion 9\n",
      "    disks: version 11, no of items 3, in use 2, available for log 2\n",
      "      catQuorumWeight {1,0}\n",
  };
  const auto add = [&](const std::vector<std::string>& lines) {
    want.insert(want.end(), lines.begin(), lines.end());
  };
  add(diskLines(*d.diskDataPP[0],
                "        1: sda: uid 0A000001:5F000010, status InUse, availability OK, \n",
                "10.0.0.1, Sat Jul  4 04:05:36 2020", "disk", "id 5, fg index 0",
                "2097152 (0:200000) (1024 MB)", "data and metadata", 0));
  // A disk without a name prints NULL. Its failure group id of -1 is shared with no other disk, so
  // it gets an index of its own.
  add(diskLines(*d.diskDataPP[1],
                "        2: NULL: uid 0A000002:5F000020, status Suspended, availability Unavailable, \n",
                "10.0.0.2, Sat Jul  4 04:05:52 2020", "nsd", "id -1, fg index 1",
                "1048576 (0:100000) (512 MB)", "data only", 0));
  // Failure group id 5 is also that of the first disk, so both show index 0.
  add(diskLines(*d.diskDataPP[2],
                "        3: sdc: uid 0A000003:5F000030, status InUse, availability Recovering, \n",
                "10.0.0.3, Sat Jul  4 04:06:08 2020", "file", "id 5, fg index 0",
                "1048576 (0:100000) (512 MB)", "metadata only", 10));
  add({"    logs: version 6, no of items 2, maxLogGroupNum 4\n",
       "     group  1, addr 1:1000, sectors 480, inode    3, genNum 0x10005\n",
       "     group  2, addr 3:2000, sectors 480, inode    4, genNum 0x7\n"});
  // Must stop the test on a mismatch, since the loop below indexes got by the length of want.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(got[i], want[i]) << "line " << i;
}

// Compares whole lines, so the text looked for needs its trailing newline.
bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines)
    if (l == line) return true;
  return false;
}

TEST_F(SGDescDumpTest, UnsetFieldsPrintTheirPlaceholders) {
  StripeGroupDesc sample;
  // Version 499 matters: from version 500 a missing snapshot directory name decodes as
  // ".snapshots", and the placeholder would not appear. Leaving out the snapshots matters too,
  // because a stored snapshot turns the link on whatever its flag says.
  buildSample(&sample, Shape{6, false, true, 0, 499});
  delete[] sample.nameP;
  sample.nameP = nullptr;
  // Snapshot names go back through freeSnapName, while the file-system name above is a plain array
  // released with delete[].
  StripeGroupDesc::freeSnapName(sample.snapDirLatestP);
  sample.snapDirLatestP = nullptr;
  StripeGroupDesc::freeSnapName(sample.snaplinkNameP);
  sample.snaplinkNameP = nullptr;
  sample.snaplinkEnabled = 0;
  sample.snaplinkAllDirs = 0;
  sample.diskDataPP[1]->status = 0;
  // An address without replicas prints as INVALID.
  sample.inode0Addr = RepDiskAddr();
  StripeGroupDesc d;
  ASSERT_EQ(decode(encode(sample), &d), E_OK);
  const std::vector<std::string> got = dumpLines([&] { d.dump(7); });
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], "    uid 0A000001:5F000000, name \"\", config version 42\n");
  EXPECT_TRUE(hasLine(got, "    snapdir \"NotDefined\" disabled (rootdir only) latest \"NotDefined\"\n"));
  EXPECT_TRUE(hasLine(got, "    inode 0: INVALID\n"));
  EXPECT_TRUE(hasLine(
      got, "        2: NULL: uid 0A000002:5F000020, status ??, availability Unavailable, \n"));
}

TEST_F(SGDescDumpTest, ReplicaOnADiskFileIsReadAndDumped) {
  StripeGroupDesc sample;
  buildSample(&sample);
  DiskFile disk(encode(sample));
  StripeGroupDesc d;
  ASSERT_EQ(readDescFromDiskFile(disk.path(), 2, &d), E_OK);
  // Equality covers the stored fields, so the dump below needs only its first and last lines
  // checked.
  EXPECT_TRUE(d == sample);

  const std::vector<std::string> got = dumpLines([&] { d.dump(7); });
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], "    uid 0A000001:5F000000, name \"fs1\", config version 42\n");
  EXPECT_EQ(got.back(), "     group  2, addr 3:2000, sectors 480, inode    4, genNum 0x7\n");
}

TEST_F(SGDescDumpTest, DiskFilesWithoutAUsableReplicaAreRefused) {
  StripeGroupDesc sample;
  buildSample(&sample);
  const std::vector<char> good = encode(sample);
  std::vector<char> bigSectors = good;
  put32(bigSectors, 132, 4096);
  // Without a new checksum the image would be refused with 22 and message 2 for its damage, and
  // the sector size would not be the cause. The same holds for the version below.
  reseal(bigSectors);
  std::vector<char> oldVersion = good;
  put32(oldVersion, 4, 4);
  reseal(oldVersion);
  const struct {
    const char* name;
    std::vector<char> area;
    uint32_t areaSectors;
    bool label;
    Errno rc;
    // Catalogue numbers of the messages expected, in order; an empty list means that the refusal
    // must be silent.
    std::vector<int> msgs;
  } rows[] = {
      {"no label", good, 128, false, 126, {}},
      {"an area holding no descriptor", std::vector<char>(4096, 0), 128, true, 126, {1}},
      {"a descriptor of other sectors", bigSectors, 128, true, 236, {1}},
      {"a format version below 5", oldVersion, 128, true, 236, {1}},
      {"an area without room for the fixed part", good, 0, true, 22, {}},
      {"a record longer than the area", good, 1, true, 22, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    DiskFile disk(r.area, 8, r.areaSectors, r.label);
    // The captured messages outlive a row, so those of the row before have to go first.
    messages().clear();
    StripeGroupDesc d;
    EXPECT_EQ(readDescFromDiskFile(disk.path(), 2, &d), r.rc);
    EXPECT_EQ(msgNumbers(), r.msgs);
  }
  StripeGroupDesc d;
  // A file that cannot be opened gives the system's own error number, here 2 for ENOENT.
  EXPECT_EQ(readDescFromDiskFile("/nonexistent/disk", 2, &d), 2);
}

}  // namespace
