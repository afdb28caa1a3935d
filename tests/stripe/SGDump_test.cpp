// The state dump of one file system: the lines of an open file system in
// their order (programs running, panics by node, the snapshot items), and a
// file system without a manager.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <string>

#include "tests/support/DumpCapture.h"
#include "classes/basic/DumpOutput.h"
#include "stripe/SGWorld.h"

namespace {

using sgtest::SGWorld;

// The helpers of this fixture turn a dump into a string, so the tests compare the printed text
// itself, down to spaces and line ends.
class SGDump : public SGWorld {
 protected:
  static std::string displayed(StripeGroup* sg) {
    return captureDump([sg] { sg->display(); });
  }
  // The result starts with the from text itself and stops just before the first to text after it.
  // A missing from gives an empty string, and a missing to gives all the rest, so either shows up
  // as a mismatch with the whole dump printed.
  static std::string between(const std::string& s, const std::string& from, const std::string& to) {
    const size_t a = s.find(from);
    if (a == std::string::npos) return "";
    const size_t b = s.find(to, a);
    return s.substr(a, b == std::string::npos ? std::string::npos : b - a);
  }
};

TEST_F(SGDump, AnOpenFileSystemPrintsItsStateInOrder) {
  StripeGroup* sg = makeFS("fs1", 1);
  ASSERT_NE(sg, nullptr);
  sg->setOpen(true);
  sg->setFormatted(true);
  // Twelve grants under one program type give "mount(12)" below, while the other counters stay at
  // 0. They do not count as a mount: the dump still says "Not mounted at this node in RW mode".
  for (int i = 0; i < 12; i++) ASSERT_EQ(sg->getPermissionToRun(-1, PgmMount), E_OK);
  {
    // The mutex is held across the panic counting, and the block releases it before the dump is
    // taken.
    ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
    // One panic of node 2 and three of node 7 print as "2 nodes" and "2:1 7:3": the heading counts
    // different nodes, not the four panics.
    sg->countPanicOfM(2);
    for (int i = 0; i < 3; i++) sg->countPanicOfM(7);
  }
  const std::string d = displayed(sg);
  // This line lies outside the slice compared below, so only its presence is tested, not its
  // place.
  EXPECT_NE(d.find("  Stripe group manager is unknown or not yet assigned, mgrChangeCount 0 "
                   "sgmgr seq 0\n"),
            std::string::npos)
      << d;
  // The blanks before some line ends are part of the text. Where a literal ends without a newline,
  // the next one continues the same printed line.
  const std::string expected =
      "  Stripe group is done being formatted\n"
      "  Stripe group is online, formatted, and not mountable\n"
      "  File access times are updated\n"
      "  File modification times are approximate \n"
      "  NFS mount options: nonfssync\n"
      "  options from QRX or /etc/[filesystems/fstab]: \"(not yet read)\"\n"
      "  Root squashing is disabled\n"
      "  Excluded disks: \n"
      "  Mount point from /etc/filesystems: \"(not yet read)\"\n"
      "  Dmapi is disabled for the stripe group\n"
      "  Not mounted at this node in RW mode\n"
      "  State is not panicked, reason 0, msg printed 0,\n"
      "  Exception processing needed/running:\n"
      "    LocalPanic 0/0, ForcedUnmount 0/0 RemoteFailure 0/0,\n"
      "    QuiesceResign 0/0, QuiesceQuota 0/0, EndUse 0/0\n"
      "    LogAlmostFull 0/0, LogBufferFull 0/0\n"
      "    Phase2Recovery 0/0, RedriveOnLease 0/0\n"
      "  Deallocate error counts: Errors 0, fullblocks 0 subblocks 0\n"
      "  Panic counts by node: 2 nodes (nodeIndex:panicCount ...):\n"
      "   2:1 7:3\n"
      "  Disk status change counts: 0 total, 0 suspensions\n"
      "  Disk status changes that affect free space: 1\n"
      "  Assigned log group number -1 da\n"
      "  Counts of sys mgmt pgms executing against the stripe group\n"
      "    mount(12)    zvchfs(0)    zvchdisk(0)    zvadddisk(0)    zvdeldisk(0)\n"
      "    zvrpldisk(0)    zvrestripefs(0)    zvdelfs(0)    zvfsck(0)    zvcrfs(0)\n"
      "    unmount(0)    zvfsck -o(0)    zvdf(0)    zvcheckquota(0)    zvcheckquota online(0)\n"
      "    zvquotaon(0)    zvquotaoff(0)    zvdefragfs(0)    zvcrsnapshot/zvdelsnapshot(0)    "
      "zvrestorefs(0)\n"
      "    zvlssnapshot(0)    zvdefquotaon/off(0)    zvdefedquota(0)    zvpyxrepairfs(0)    "
      "zvfileid(0)\n"
      "    zvfsctl(0)\n"
      "  Fsck recovery not running\n"
      "  Quiesce all SG Ops: false, users 0, I/Os suspended false pending 0\n"
      "  Snapshot dir fileId inode 0 (0x0) gen 0x0 snap 0 nextMountId 0\n"
      "  Snapshot latest snapId -1 mountId -1\n"
      "  Tree based quotas not enabled\n"
      "  dirLayoutP = NULL\n";
  EXPECT_EQ(between(d, "  Stripe group is done", "  data Allocator"), expected) << d;
  // The slice above stops at this line because the number after "max" is left open here.
  EXPECT_NE(d.find("  data Allocator: inUse 0 max "), std::string::npos);
  EXPECT_NE(d.find("  restripe Allocator: creates 0 resets 0 deletes 0 noDisk 0\n"
                   "  DescUpdateFlags 0x00000000\n"
                   "  Stripe group descriptor:\n"),
            std::string::npos)
      << d;
  // The last line, after the descriptor's.
  const std::string last = "  estFullBlockReadTime = 50.000 ms estFullBlockWriteTime = 50.000 ms\n";
  // The last occurrence must end exactly where the dump ends, so any text printed after it fails
  // the test.
  EXPECT_EQ(d.rfind(last), d.size() - last.size()) << d;
  sg->EndUse();
}

TEST_F(SGDump, WithoutPanicsTheCountsSayNone) {
  StripeGroup* sg = makeFS("fs1", 1);
  ASSERT_NE(sg, nullptr);
  sg->setOpen(true);
  // After "(none)" the next line is indented by four spaces, not by two as it is after a list of
  // nodes.
  EXPECT_NE(displayed(sg).find("  Panic counts by node: (none)\n    Disk status change counts"),
            std::string::npos);
  sg->EndUse();
}

TEST_F(SGDump, SnapshotItemsPrintTheirAddressStatusAndTimes) {
  StripeGroup* sg = makeFS("fs1", 2);
  ASSERT_NE(sg, nullptr);
  StripeGroupDesc& desc = sg->sgDesc;
  // Room for two items is made first, since both are filled in through snapDataP below.
  ASSERT_EQ(desc.setMaxSnapItems(2), E_OK);
  desc.nSGSnapItems = 2;
  SGSnapData& s = desc.snapDataP[0];
  s.snapStatus = SnapValid;
  // 0x10003 is 65539, printed as the snapshot number; its low 16 bits give the localId 3. The
  // second item's 9 is the same in both.
  s.snapId = 0x10003;
  s.snapMountId = 4;
  // Disks 0 and 1 print counted from one, as "1:96 2:96".
  s.snapInodeDA = addr(96, 0, 1);
  s.snapDirNameP = StripeGroupDesc::allocSnapName("daily", 0);
  // The time is stored as four bytes in network order, here 86400 seconds, one day after the
  // epoch.
  const uint32_t when = htonl(86400);
  memcpy(s.snapTime, &when, 4);
  s.snapXAttrFileInode = -1;
  s.snapUserQFInode = 5;
  s.snapGroupQFInode = 6;
  // The fields not set here are expected to print as zero or NULL, with the epoch itself as the
  // creation time.
  SGSnapData& t = desc.snapDataP[1];
  t.snapStatus = SnapBeingDeleted;
  t.snapId = 9;
  t.snapInodeDA.broken = 1;
  char* text = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&text, &len);
  setThreadDumpStream(f);
  sg->dumpSnapshotFiles(0);
  // The thread's dump stream is taken back before the close, so that nothing can write to a closed
  // stream. Only after fclose are text and len sure to be complete, and the buffer is then the
  // caller's to free.
  setThreadDumpStream(nullptr);
  fclose(f);
  const std::string d(text, len);
  free(text);
  time_t day = 86400;
  char created[32];
  // ctime_r writes local time, so the expected text follows the zone of the machine. Its result
  // ends in a newline, which is why none is added after "created".
  ctime_r(&day, created);
  EXPECT_EQ(d, "\nSnapshot 65539 inode da isOk 1:96 2:96 stat Valid name daily\n"
               "         localId 3 mountId 4 llfileP 0x0 (0x0) open 0 exec 0 created " +
                   std::string(created) +
                   "         xattrInode -1 userQuotaInode 5 groupQuotaInode 6\n"
                   "\nSnapshot 9 inode da isBroken stat BeingDeleted name NULL\n"
                   "         localId 9 mountId 0 llfileP 0x0 (0x0) open 0 exec 0 created " +
                   [] {
                     time_t zero = 0;
                     char z[32];
                     ctime_r(&zero, z);
                     return std::string(z);
                   }() +
                   "         xattrInode 0 userQuotaInode 0 groupQuotaInode 0\n");
  sg->EndUse();
}

}  // namespace
