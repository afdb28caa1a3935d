#include "classes/basic/EnumNames.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/zvcomm/NodeDirectory.h"
#include "tasking/config/ConfigKeys.h"

namespace {

using ToString = const char* (*)(int);

struct Named {
  ToString toString;
  const char* enumeration;
};

#define ROW(e) {e##ToString, #e}
const Named everyFunction[] = {
    ROW(BufferQueue_t), ROW(BufferType), ROW(CompoundKind), ROW(EventsExporter),
    ROW(LogStatus), ROW(NodeStatus), ROW(SGException), ROW(SGStatus), ROW(accessPattern),
    ROW(brmode), ROW(diskop), ROW(dsMode), ROW(gpdStatus), ROW(gpnStatus), ROW(gpnTrans),
    ROW(ineligibilityReason), ROW(inodestatus), ROW(llcStatus), ROW(mnodestatus), ROW(objclass),
    ROW(objstatus), ROW(objtype), ROW(prefetchStrategy), ROW(retObjType), ROW(smbCommand),
    ROW(state), ROW(tokentype), ROW(zvcStatus), ROW(zvfattrcmd), ROW(zvfsattrcmd),
    ROW(whichBufListEnum), ROW(whichInstListEnum), ROW(cluster_type), ROW(LogRecType),
    ROW(lockmode), ROW(reason),
};
#undef ROW

// Any value outside an enumeration, negative ones and the extremes included,
// gives "Unknown  " and the enumeration's name; a dump prints its own text
// in its place.
TEST(EnumNames, ValuesOutsideAnEnumerationAreUnknownByName) {
  for (const Named& f : everyFunction) {
    const std::string unknown = std::string("Unknown  ") + f.enumeration;
    for (int v : {INT_MIN, -1, 1000000, INT_MAX}) {
      EXPECT_EQ(f.toString(v), unknown) << f.enumeration << " " << v;
      EXPECT_STREQ(enumNameOr(f.toString(v), "??"), "??") << f.enumeration << " " << v;
    }
  }
}

// The enumerations the code holds: every value it can be in prints its
// enumerator's name, so a value added to the code without a name shows.
TEST(EnumNames, EveryStateOfTheCodeHasItsName) {
  struct Case {
    ToString toString;
    int value;
    const char* name;
  };
  const Case cases[] = {
      {gpdStatusToString, gpdNoQuorum, "gpdNoQuorum"},
      {gpdStatusToString, gpdIdle, "gpdIdle"},
      {gpdStatusToString, gpdNull, "gpdNull"},
      {gpdStatusToString, gpdJoin, "gpdJoin"},
      {gpdStatusToString, gpdLeave, "gpdLeave"},
      {gpdStatusToString, gpdAttr, "gpdAttr"},
      {NodeStatusToString, NodeUnknown, "unknown"},
      {NodeStatusToString, NodeDown, "down"},
      {NodeStatusToString, NodeUp, "up"},
      {NodeStatusToString, NodeFailed, "failed"},
      {gpnStatusToString, NodeInfo::gpsNone, "none"},
      {gpnStatusToString, NodeInfo::gpsJoining, "Joining"},
      {gpnStatusToString, NodeInfo::gpsJoined, "Joined"},
      {gpnStatusToString, NodeInfo::gpsLeaving, "Leaving"},
      {cluster_typeToString, CLUSTER_SINGLE, "SINGLE"},
      {cluster_typeToString, CLUSTER_KQ, "KQ"},
      {cluster_typeToString, CLUSTER_NERIDA, "NERIDA"},
      {cluster_typeToString, CLUSTER_LC, "LC"},
      {cluster_typeToString, CLUSTER_LMQ, "LMQ"},
      {reasonToString, WaitJoinGroup, "wait to join group"},
      {reasonToString, WaitRpcReplies, "waiting for RPC replies"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(c.toString(c.value), c.name) << c.value;
    EXPECT_STREQ(enumNameOr(c.toString(c.value), "??"), c.name) << c.value;
  }
}

// Sparse enumerations: the values between two names are unknown, and the
// names on either side are found.
TEST(EnumNames, GapsOfSparseEnumerationsAreUnknown) {
  struct Case {
    ToString toString;
    int value;
    const char* expected;
  };
  const Case cases[] = {
      {inodestatusToString, 1, "USERFILE"}, {inodestatusToString, 2, "Unknown  inodestatus"},
      {inodestatusToString, 3, "RESERVED"}, {mnodestatusToString, 3, "Unknown  mnodestatus"},
      {smbCommandToString, 3, "Unknown  smbCommand"}, {smbCommandToString, 4, "Disengage"},
      {zvfattrcmdToString, 23, "Unknown  zvfattrcmd"}, {zvfattrcmdToString, 24, "IO_HINTS"},
      {reasonToString, 1024, "Unknown  reason"}, {reasonToString, 1025, "waiting for SGInfo access"},
      {reasonToString, 25611, "Unknown  reason"},
      {reasonToString, 25612, "wait for other append/reserve threads"},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.toString(c.value), c.expected) << c.value;
}

// Share modes are named from their bits: 64 + 8 x access + deny, each a set
// of R = 4, M = 2, A = 1.
TEST(EnumNames, ShareModesSpellTheirAccessAndDenyBits) {
  struct Case {
    int value;
    const char* expected;
  };
  const Case cases[] = {
      {0, "nl"}, {9, "lx"}, {10, "Unknown  lockmode"}, {63, "Unknown  lockmode"},
      {64, "(A:    D:   )"}, {65, "(A:    D:  A)"}, {82, "(A: M  D: M )"},
      {111, "(A:R A D:RMA)"}, {127, "(A:RMA D:RMA)"}, {128, "Unknown  lockmode"},
  };
  for (const Case& c : cases) EXPECT_STREQ(lockmodeToString(c.value), c.expected) << c.value;
}

}  // namespace
