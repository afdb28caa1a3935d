#include "classes/basic/EnumNames.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NameCase {
  const char* (*toString)(int);
  int value;
  const char* expected;
};

#define FN(e) e##ToString

TEST(EnumNames, NamesAndTheUnknownText) {
  const NameCase cases[] = {
      {FN(BufferQueue_t), 0, "none"}, {FN(BufferQueue_t), 6, "done"},
      {FN(BufferQueue_t), 7, "Unknown  BufferQueue_t"},
      {FN(BufferType), 9, "LLdata"}, {FN(BufferType), 18, "iscanBuf"},
      {FN(BufferType), 19, "Unknown  BufferType"},
      {FN(CompoundKind), 3, "end compound record"}, {FN(CompoundKind), -1, "Unknown  CompoundKind"},
      {FN(EventsExporter), 10, "sendHandlerBody"}, {FN(EventsExporter), 11, "Unknown  EventsExporter"},
      {FN(LogStatus), 3, "in use"}, {FN(LogStatus), 4, "Unknown  LogStatus"},
      {FN(NodeStatus), 3, "failed"}, {FN(NodeStatus), 4, "Unknown  NodeStatus"},
      {FN(SGException), 9, "sgExceptionRedriveOnLease"}, {FN(SGException), 10, "Unknown  SGException"},
      {FN(SGStatus), 6, "recovered"}, {FN(SGStatus), 7, "Unknown  SGStatus"},
      {FN(accessPattern), 5, "dsAgent"}, {FN(accessPattern), 6, "Unknown  accessPattern"},
      {FN(brmode), 3, "sx"}, {FN(brmode), 4, "Unknown  brmode"},
      {FN(diskop), 0, "read"}, {FN(diskop), 1, "write"}, {FN(diskop), 2, "Unknown  diskop"},
      {FN(dsMode), 4, "exitingDS"}, {FN(dsMode), 5, "Unknown  dsMode"},
      {FN(gpdStatus), 0, "gpdNoQuorum"}, {FN(gpdStatus), 5, "Unknown  gpdStatus"},
      {FN(gpnStatus), 3, "Leaving"}, {FN(gpnStatus), 4, "Unknown  gpnStatus"},
      {FN(gpnTrans), 3, "Leave+Join"}, {FN(gpnTrans), 4, "Unknown  gpnTrans"},
      {FN(ineligibilityReason), 6, "predictShortSeq"},
      {FN(ineligibilityReason), 7, "Unknown  ineligibilityReason"},
      {FN(inodestatus), 0, "DELETED"}, {FN(inodestatus), 7, "SNAPLINK"},
      {FN(inodestatus), 2, "Unknown  inodestatus"}, {FN(inodestatus), 8, "Unknown  inodestatus"},
      {FN(llcStatus), 3, "broken"}, {FN(llcStatus), 4, "Unknown  llcStatus"},
      {FN(mnodestatus), 1, "not mnode"}, {FN(mnodestatus), 4, "active mnode"},
      {FN(mnodestatus), 0, "Unknown  mnodestatus"}, {FN(mnodestatus), 3, "Unknown  mnodestatus"},
      {FN(objclass), 7, "AllocReg"}, {FN(objclass), 8, "Unknown  objclass"},
      {FN(objstatus), 2, "uninitialized"}, {FN(objstatus), 3, "Unknown  objstatus"},
      {FN(objtype), 12, "IndBlock"}, {FN(objtype), 13, "Unknown  objtype"},
      {FN(prefetchStrategy), 4, "userDefined"}, {FN(prefetchStrategy), 5, "Unknown  prefetchStrategy"},
      {FN(retObjType), 8, "RETURNABLE_RANGE_REVOKE"}, {FN(retObjType), 9, "Unknown  retObjType"},
      {FN(smbCommand), 0, ""}, {FN(smbCommand), 8, "Modify"},
      {FN(smbCommand), 3, "Unknown  smbCommand"},
      {FN(state), 4, "NO_CHANGE"}, {FN(state), 5, "Unknown  state"},
      {FN(tokentype), 7, "BR"}, {FN(tokentype), 13, "Unknown  tokentype"},
      {FN(zvcStatus), 8, "being_received"}, {FN(zvcStatus), 9, "Unknown  zvcStatus"},
      {FN(zvfattrcmd), 10, "SET_BUFFERING"}, {FN(zvfattrcmd), 51, "ORVO_OPEN_FSSNAPHANDLE"},
      {FN(zvfattrcmd), 0, "Unknown  zvfattrcmd"}, {FN(zvfattrcmd), 23, "Unknown  zvfattrcmd"},
      {FN(zvfattrcmd), 47, "Unknown  zvfattrcmd"},
      {FN(zvfsattrcmd), 30, "HANDLE_VIA_NAME"}, {FN(zvfsattrcmd), 33, "FSNAME_VIA_HANDLE"},
      {FN(zvfsattrcmd), 0, "Unknown  zvfsattrcmd"}, {FN(zvfsattrcmd), 34, "Unknown  zvfsattrcmd"},
      {FN(whichBufListEnum), 2, "writebehind"}, {FN(whichBufListEnum), 3, "Unknown  whichBufListEnum"},
      {FN(whichInstListEnum), 4, "gblPrefetch"},
      {FN(whichInstListEnum), 5, "Unknown  whichInstListEnum"},
      {FN(cluster_type), 0, "SINGLE"}, {FN(cluster_type), 4, "LMQ"},
      {FN(cluster_type), -1, "Unknown  cluster_type"},
      {FN(LogRecType), 0, "unused"}, {FN(LogRecType), 49, "snap indirect batch ptr change"},
      {FN(LogRecType), 50, "Unknown  LogRecType"},
      {FN(lockmode), 0, "nl"}, {FN(lockmode), 9, "lx"}, {FN(lockmode), 10, "Unknown  lockmode"},
      {FN(lockmode), 63, "Unknown  lockmode"}, {FN(lockmode), 64, "(A:    D:   )"},
      {FN(lockmode), 65, "(A:    D:  A)"}, {FN(lockmode), 82, "(A: M  D: M )"},
      {FN(lockmode), 111, "(A:R A D:RMA)"}, {FN(lockmode), 127, "(A:RMA D:RMA)"},
      {FN(lockmode), 128, "Unknown  lockmode"}, {FN(lockmode), -64, "Unknown  lockmode"},
      {FN(reason), 1, "ceded processor"}, {FN(reason), 3, "delayed"},
      {FN(reason), 1025, "waiting for SGInfo access"},
      {FN(reason), 1094, "quorum loss waiting for protocol msg handler"},
      {FN(reason), 13315, "cede during errlog command"},
      {FN(reason), 13316, "\"vlexadm test hold\" pausing"},
      {FN(reason), 38915, "Parallel fsck work export waiting on server.\n"},
      {FN(reason), 56322, "wait for buffer memState change"},
      {FN(reason), 0, "Unknown  reason"}, {FN(reason), 4, "Unknown  reason"},
      {FN(reason), 1024, "Unknown  reason"}, {FN(reason), 7170, "Unknown  reason"},
      {FN(reason), 25611, "Unknown  reason"}, {FN(reason), 28674, "Unknown  reason"},
      {FN(reason), 56323, "Unknown  reason"}, {FN(reason), -1, "Unknown  reason"},
  };
  for (const NameCase& c : cases) EXPECT_STREQ(c.toString(c.value), c.expected) << c.value;
}

// Every wait-reason group runs from its first to its last code.
TEST(EnumNames, ReasonGroupsAreComplete) {
  struct {
    int first, last;
  } groups[] = {{1, 3},         {1025, 1094},  {2049, 2051},  {4097, 4122},  {5121, 5138},
                {8193, 8273},   {15376, 15377}, {18433, 18446}, {20481, 20489}, {33793, 33810},
                {34817, 34824}, {38913, 38915}, {47105, 47121}, {54273, 54277}, {13313, 13317},
                {52225, 52225}, {56321, 56322}};
  for (auto g : groups) {
    for (int code = g.first; code <= g.last; code++)
      EXPECT_STRNE(reasonToString(code), "Unknown  reason") << code;
    EXPECT_STREQ(reasonToString(g.last + 1), "Unknown  reason") << g.last + 1;
  }
}

}  // namespace
