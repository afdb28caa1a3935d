// The file-system state dump: every known file system ("stripe"), the file
// systems this node manages and the node-failure replies held back
// ("sgmgr"). People and support scripts read these lines; their text is
// fixed.
//
// The dump holds every object of the table against removal (a hold that is
// not a use), then prints each under its openSGMutex and descMutex: an open
// and a merge recycle the descriptor's records and the cached options under
// the one, a disk report and the cleanup change them under the other. The
// other fields are read as they stand. Output bound for a command
// connection is collected first and sent once every object is let go, so
// that a slow reader holds up no lookup.

#include <stdio.h>

#include <cstring>
#include <ctime>
#include <string>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/DumpSections.h"
#include "fs/DirBlockFormat.h"
#include "stripe/StripeGroup.h"

namespace {

// The text of print() when the thread's dump goes to a command connection;
// print() runs directly (and "" comes back) when it goes to a file.
template <typename F>
std::string collected(F print) {
  // With a descriptor or stream already set for this thread the output has its destination, so the
  // caller gets an empty string and its later emit sends nothing.
  if (threadDumpFd() >= 0 || threadDumpStream() != nullptr) {
    print();
    return "";
  }
  char* text = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&text, &len);
  if (f == nullptr) return "";
  setThreadDumpStream(f);
  print();
  // The stream is taken off the thread before it is closed, or later output would go to a closed
  // FILE. Only after fclose are text and len final; the buffer comes from malloc, hence free.
  setThreadDumpStream(nullptr);
  fclose(f);
  std::string s(text, len);
  free(text);
  return s;
}

// Sends collected text in pieces that the dump printer takes whole.
void emit(const std::string& s) {
  // A text of 2500 bytes goes out as 1024, 1024 and 452. The pieces carry no NUL of their own, so
  // each is printed with an explicit length.
  constexpr size_t Piece = 1024;
  for (size_t at = 0; at < s.size();) {
    size_t n = s.size() - at < Piece ? s.size() - at : Piece;
    dprintf("%.*s", int(n), s.data() + at);
    at += n;
  }
}

const char* daKind(const RepDiskAddr& a) {
  // The order of the tests matters: a broken address is named so whatever its replica count, and a
  // ditto address has one replica and would otherwise pass as isOk. Only a count below zero is
  // left for isUnknown.
  if (a.isBroken()) return "isBroken";
  if (a.nReplicas == 0) return "isNULL";
  if (a.nReplicas == 1 && a.addrs[0].isDitto()) return "isDITTO";
  if (a.nReplicas > 0) return "isOk";
  return "isUnknown";
}

void printReplicas(const RepDiskAddr& a) {
  // The second bound keeps a count larger than MAX_REPLICAS from reading past the addresses.
  // Sector 2048 on disk 3 prints as " 3:2048".
  for (int i = 0; i < a.nReplicas && i < MAX_REPLICAS; i++)
    dprintf(" %d:%lld", a.addrs[i].getDiskNum(), static_cast<long long>(a.addrs[i].getSector()));
}

const char* yesNo(bool b, const char* yes, const char* no) { return b ? yes : no; }

// Lines 8 to 17 of the dump: how the file system is formatted, mounted
// and opened here, and with which options.
__attribute__((no_sanitize("thread"))) void displayOptions(StripeGroup& sg) {
  // One copy of the mount state serves all the lines below, so they do not contradict each other
  // where they print the same field.
  const SGMountState::DumpView view = sg.dumpViewUnlocked();
  const bool mountable = view.formatted && view.open && sg.fsP != nullptr;
  // isMountableRW's test, read here: only this routine is exempt from the
  // race checker, and the file system's open or close may run meanwhile.
  const bool readWrite = mountable && sg.lfP != nullptr;
  dprintf("  Stripe group is %s formatted\n", yesNo(view.beingFormatted, "being", "done being"));
  // readWrite implies mountable, so the suffix is " read/write", " read-only" or, when the file
  // system is not mountable, nothing. "online" is fixed text: display() returns before this
  // routine when the file system is closed.
  dprintf("  Stripe group is %s, %sformatted, and %smountable%s%s\n", "online",
          yesNo(view.formatted, "", "not "), yesNo(mountable, "", "not "),
          readWrite ? " read/write" : mountable ? " read-only" : "",
          yesNo(view.beingRenamed, " and being renamed", ""));
  dprintf("  File access times are %supdated\n", yesNo(view.flags.noAtime, "not ", ""));
  dprintf("  File modification times are %s\n", yesNo(view.flags.approxMtime, "approximate ", "accurate"));
  dprintf("  NFS mount options: %s\n", yesNo(view.flags.nfsSync, "nfssync", "nonfssync"));
  dprintf("  options from QRX or /etc/[filesystems/fstab]: \"%s\"\n",
          view.mountOptions != nullptr ? view.mountOptions : "(not yet read)");
  const SGMountState::RootSquash& squash = view.squash;
  dprintf("  Root squashing is %s\n", yesNo(squash.on, "enabled", "disabled"));
  if (squash.on) dprintf("    root squash uid %u, gid %u\n", squash.uid, squash.gid);
  dprintf("  Excluded disks: ");
  for (int i = 0; i < sg.exclDiskCountUnlocked(); i++) dprintf("%s;", sg.exclDiskNameUnlocked(i));
  dprintf("\n");
  dprintf("  Mount point from /etc/filesystems: \"%s\"\n",
          view.mountPoint != nullptr ? view.mountPoint : "(not yet read)");
  dprintf("  Dmapi is %s for the stripe group\n", yesNo(sg.dmapiEnabled, "enabled", "disabled"));
  // Restricted mode is tested first and hides the other two. The mode is printed even when the
  // file system is not mounted here, as in "Not mounted at this node in RW mode".
  dprintf("  %s mounted at this node in %s mode\n", yesNo(view.mountedHere, "Is", "Not"),
          sg.sgMgrData.mgrRestricted ? "RS" : view.readOnlyMount ? "RO" : "RW");
}

// Panic and exception state, error and change counts, this node's log
// group and the administration programs.
__attribute__((no_sanitize("thread"))) void displayState(StripeGroup& sg, NodeAddr mgr) {
  const SGMountState::DumpView view = sg.dumpViewUnlocked();
  dprintf("  State is %spanicked, reason %d, msg printed %d,\n", yesNo(sg.isPanicked(), "", "not "),
          sg.firstPanicReason(), int(sg.panicMsgWasPrinted()));
  // The labels below are tied to the array positions 0 to 9: n holds what is needed, r what is
  // running. A change in the order of the exception numbers must be matched in the format, or
  // figures appear under the wrong names.
  int32_t n[sgExceptionMax], r[sgExceptionMax];
  sg.copyExceptionFlagsUnlocked(n, r);
  dprintf("  Exception processing needed/running:\n    LocalPanic %d/%d, ForcedUnmount %d/%d "
          "RemoteFailure %d/%d,\n    QuiesceResign %d/%d, QuiesceQuota %d/%d, EndUse %d/%d\n    "
          "LogAlmostFull %d/%d, LogBufferFull %d/%d\n    Phase2Recovery %d/%d, RedriveOnLease "
          "%d/%d\n",
          n[0], r[0], n[1], r[1], n[2], r[2], n[3], r[3], n[4], r[4], n[5], r[5], n[6], r[6], n[7],
          r[7], n[8], r[8], n[9], r[9]);
  const SGAllocState::DeallocCounts dealloc = sg.deallocCountsUnlocked();
  dprintf("  Deallocate error counts: Errors %d, fullblocks %d subblocks %d\n", dealloc.errors,
          dealloc.fullBlocks, dealloc.subblocks);
  NodeAddr mounts[64];
  const int nMounts = sg.sgMgrData.copyMounts(mounts, 64);
  // The manager prints this line even with an empty list; another node prints it only when it has
  // mounts to show.
  if (mgr == sg.myAddr || nMounts > 0) {
    dprintf("  Mountable at");
    for (int i = 0; i < nMounts; i++) {
      char t[64];
      dprintf(" %s", sg.ccP->getNodeString(mounts[i], t));
    }
    dprintf("\n");
  }
  if (const int nodes = sg.nPanicNodes(); nodes > 0) {
    dprintf("  Panic counts by node: %d nodes (nodeIndex:panicCount ...):\n  ", nodes);
    // The nodes with panics can lie anywhere in the table, so every index is tried, not just the
    // first "nodes" of them.
    for (int i = 0; i < SGMaxPanicNodes; i++)
      if (sg.panicCountOf(i) >= 1) dprintf(" %d:%u", i, sg.panicCountOf(i));
    dprintf("\n");
  } else {
    // The two spaces after the line end belong to the fixed text: they push the next line, which
    // brings two of its own, to a four-space indent.
    dprintf("  Panic counts by node: (none)\n  ");
  }
  const SGDiskTable::DiskChangeCounts changes = sg.diskChangeCountsUnlocked();
  dprintf("  Disk status change counts: %d total, %d suspensions\n", changes.statusChanges,
          changes.suspensions);
  dprintf("  Disk status changes that affect free space: %d\n", changes.freeSpaceChanges);
  dprintf("  Assigned log group number %d da", sg.sgMgrData.logGroupNum);
  printReplicas(sg.sgMgrData.logFileInodeDA);
  dprintf("\n");
  dprintf("  Counts of sys mgmt pgms executing against the stripe group\n");
  for (int i = 0; i < SGNPrograms; i++) {
    dprintf("    %s(%d)", SGProgramNames[i], sg.programCount(i));
    // Five programs share a line: twelve would print as 5, 5 and 2, and the newline after the loop
    // ends the last, shorter line.
    if ((i + 1) % 5 == 0) dprintf("\n");
  }
  dprintf("\n");
  dprintf("  Fsck recovery %srunning\n", yesNo(view.fsckRecovery, "", "not "));
  dprintf("  Quiesce all SG Ops: %s%s, users %d, I/Os suspended %s pending %d\n",
          yesNo(sg.quiesceAll, "true", "false"), yesNo(sg.externalQuiesce, " (external)", ""),
          sg.quiesceUsers, yesNo(sg.ioGateCountsUnlocked().suspended, "true", "false"),
          sg.ioGateCountsUnlocked().pending);
  dprintf("  Snapshot dir fileId inode %u (0x%X) gen 0x%X snap %d nextMountId %d\n",
          sg.snapDirInode, sg.snapDirInode, sg.snapDirGen, sg.snapDirSnap, sg.nextMountId);
  dprintf("  Snapshot latest snapId %d mountId %d\n", sg.latestSnapId, sg.latestMountId);
  dprintf("  Tree based quotas %senabled\n", yesNo(view.treeQuotas, "", "not "));
  if (sg.dirLayoutP != nullptr)
    sg.dirLayoutP->dump(-1, "  dirLayout: ");
  else
    dprintf("  dirLayoutP = NULL\n");
}

__attribute__((no_sanitize("thread"))) void displayAllocators(const StripeGroup& sg) {
  const SGAllocatorCounts a = sg.allocatorCountsUnlocked();
  dprintf("  data Allocator: inUse %d max %d free %d max %d (%d%% fileCacheLimit)\n", a.dataInUse,
          a.dataMaxInUse, a.dataFree, a.dataMaxFree, 10);
  dprintf("  data Allocator: acquired %d created %d reset %d deleted %d reUsed %d\n",
          a.dataAcquired, a.dataCreated, a.dataReset, a.dataDeleted, a.dataReUsed);
  dprintf("  metadata Allocator: inUse %d max %d free %d max %d\n", a.metaInUse, a.metaMaxInUse,
          a.metaFree, a.metaMaxFree);
  dprintf("  metadata Allocator: acquired %d created %d reset %d deleted %d\n", a.metaAcquired,
          a.metaCreated, a.metaReset, a.metaDeleted);
  dprintf("  restripe Allocator: creates %d resets %d deletes %d noDisk %d\n", a.restripeCreates,
          a.restripeResets, a.restripeDeletes, a.restripeNoDisk);
}

}  // namespace

// Prints one file system to wherever the thread's dump output goes. dump() calls it with
// openSGMutex and descMutex held, except during a panic dump, when it runs without them. It takes
// ccMutex itself, so a caller must not come in holding that one.
__attribute__((no_sanitize("thread"))) void StripeGroup::display() {
  const DumpView view = dumpViewUnlocked();
  char uidText[32], addr[NODEADDR_STRLEN], ip[IPADDR_STRLEN];
  id.asString(uidText, sizeof uidText);
  dprintf("\nState of StripeGroup \"%s\"  @0x%08lX, uid %s, local id %d:\n", nameP,
          reinterpret_cast<unsigned long>(this), uidText, localId);
  if (ccP != nullptr && !ccP->isLocal())
    dprintf("  Cluster \"%s\", local device name \"%s\"\n", ccP->clusterName,
            view.localName != nullptr ? view.localName : "");
  dprintf("  homeCluster myAddr %s <%d:%d> ipAddr %s\n", myAddr.tostring(addr),
          myAddr.clusterIndex(), myAddr.nodeNumber(), IpAddr::tostring(myIpAddr, ip));
  dprintf("  Device id %08lX, mount id %d; use count %d, vfs users %d\n",
          static_cast<unsigned long>(view.devId & 0xFFFFFFFFu), view.mountId, useFiguresUnlocked().uses,
          useFiguresUnlocked().vfsUsers);
  NodeAddr mgr = NONE_APPOINTED;
  uint32_t seq = 0;
  int32_t changes = mgrChangeCount;
  if (ccP != nullptr) {
    // Address, sequence number and change count are copied in one hold of ccMutex, so that they
    // describe the same appointment. Without a cluster configuration the manager stays
    // NONE_APPOINTED and the count is the one read without the lock.
    ThMutexHolder h(&ccP->ccMutex);
    mgr = mgrAddr;
    seq = mgrSeq;
    changes = mgrChangeCount;
  }
  char mgrText[64];
  dprintf("  Stripe group manager is %s%s, mgrChangeCount %d sgmgr seq %d\n",
          mgr == NONE_APPOINTED ? "unknown or not yet assigned"
          : ccP != nullptr      ? ccP->getNodeString(mgr, mgrText)
                                : mgr.tostring(mgrText),
          mgr != NONE_APPOINTED && mgr == myAddr ? " (this node)" : "", changes,
          int(seq));
  // Final cleanup is tested first because just one of the two lines is printed when both marks are
  // set.
  if (useFiguresUnlocked().finalCleanup)
    dprintf("  Final cleanup is in progress.\n");
  else if (useFiguresUnlocked().cleanup)
    dprintf("  Cleanup is in progress.\n");
  // A closed file system ends here, so options, state, allocators and descriptor are printed only
  // for an open one.
  if (!view.open) {
    dprintf("  Stripe group is closed\n");
    return;
  }

  displayOptions(*this);
  displayState(*this, mgr);
  displayAllocators(*this);
  dprintf("  DescUpdateFlags 0x%08X\n", uint32_t(DescUpdateFlags));
  dprintf("  Stripe group descriptor:\n");
  sgDesc.dump(-1);
  dumpSnapshotFiles(0);
  // The estimates are kept in seconds and printed in milliseconds: 0.0125 appears as 12.500 ms.
  dprintf("  estFullBlockReadTime = %.3f ms estFullBlockWriteTime = %.3f ms\n",
          estFullBlockReadTime * 1000, estFullBlockWriteTime * 1000);
}

__attribute__((no_sanitize("thread"))) void StripeGroup::dumpSnapshotFiles(int) {
  // Both bounds are needed because the item count is read as it stands, and one above the array's
  // capacity must not lead past its end.
  for (int i = 0; i < sgDesc.nSGSnapItems && i < sgDesc.maxSGSnapItems; i++) {
    const SGSnapData& s = sgDesc.snapDataP[i];
    dprintf("\nSnapshot %d inode da %s", s.snapId, daKind(s.snapInodeDA));
    printReplicas(s.snapInodeDA);
    dprintf(" stat %s name %s\n", SGSnapStatusName(s.snapStatus),
            s.snapDirNameP != nullptr ? s.snapDirNameP : "NULL");
    // The snapshot time is stored big-endian and must be converted before it can serve as a
    // time_t.
    const time_t created = time_t(getBE32(s.snapTime));
    char when[32];
    // The text from ctime_r ends in a newline, which is why the format below has none. The
    // substitute is a bare newline, so the line still ends when the time cannot be converted.
    if (ctime_r(&created, when) == nullptr) strcpy(when, "\n");
    const unsigned long file = reinterpret_cast<unsigned long>(s.inodeFileP);
    // The local id is the low 16 bits of the snapshot id: 65539 (0x10003) gives 3.
    dprintf("         localId %d mountId %d llfileP 0x%lX (0x%lX) open %d exec %d created %s",
            s.snapId & 0xFFFF, s.snapMountId, file, file, s.openCount, s.execCount, when);
    dprintf("         xattrInode %d userQuotaInode %d groupQuotaInode %d\n", s.snapXAttrFileInode,
            s.snapUserQFInode, s.snapGroupQFInode);
  }
}

// While it is true, dump() on this thread prints without taking openSGMutex and descMutex, since a
// panicking thread that already held one of them would wait for itself. Being thread-local, it
// leaves the locking of dumps on other threads as it is.
thread_local bool StripeGroupCfg::panicDumpRunning = false;

// Each file system is printed under its own pair of mutexes, released before the next one's are
// taken. The lines of one file system therefore belong together, while two file systems may show
// different moments. Everything pinned must be unpinned before emit.
void StripeGroupCfg::dump() {
  StripeGroup* held[MAX_STRIPE_GROUPS];
  const int n = pinSGTable(held);
  std::string text;
  for (int i = 0; i < n; i++) {
    StripeGroup* sg = held[i];
    if (panicDumpRunning) {
      text += collected([sg] { sg->display(); });
      continue;
    }
    // openSGMutex comes before descMutex, as the lock order of the descriptor demands.
    ThMutexHolder o(&sg->openSGMutex());
    ThMutexHolder d(&sg->descMutex);
    text += collected([sg] { sg->display(); });
  }
  unpinSGTable(held, n);
  emit(text);
}

void StripeGroupCfg::dumpSGMgr() {
  std::string text;
  {
    // SGTableMutex covers the walk over the table and over the pending messages, so neither list
    // changes under the loops. It is released before emit sends the collected text.
    ThMutexHolder h(&SGTableMutex);
    text = collected([] {
      dprintf("\nStripe groups managed by this node:\n");
      int managed = 0;
      for (int i = 0; i < nStripeGroups; i++) {
        StripeGroup* sg = stripeGroupP[i];
        if (!sg->sgMgrData.isMgr()) continue;
        managed++;
        sg->sgMgrData.dump();
      }
      // This return leaves only the lambda, and the text collected so far is still sent. Pending
      // messages are therefore listed only on a node that manages at least one file system.
      if (managed == 0) {
        dprintf("  (none)\n");
        return;
      }
      if (SGLeaveMsgP == nullptr) return;
      dprintf("\nPending exception messages:\n");
      for (const SGLeaveMsg* m = SGLeaveMsgP; m != nullptr; m = m->next) {
        char from[64];
        dprintf("    msg_type %d, from %s\n", m->hdr.msg_type,
                m->cc->getNodeString(NodeAddr(m->hdr.sender_addr), from));
      }
    });
  }
  emit(text);
}
