// Result slots, the failure count and the piece lists, without a network.

#include "classes/zvcomm/ZvcRpc.h"

#include <gtest/gtest.h>

#include <cstdarg>

namespace {

// Takes the pieces as length and pointer pairs ended by -1. EXPECT_TRUE does not stop the test, so
// after a refused list the caller still gets p back and its own checks run on it.
ZvcPieces parsed(int max, ...) {
  ZvcPieces p;
  va_list ap;
  va_start(ap, max);
  EXPECT_TRUE(p.parse(ap, max));
  va_end(ap);
  return p;
}

// Hands back parse's verdict in place of expecting success, so that a list over max can be tested
// too.
bool fits(int max, ...) {
  ZvcPieces p;
  va_list ap;
  va_start(ap, max);
  bool ok = p.parse(ap, max);
  va_end(ap);
  return ok;
}

TEST(ZvcRpcTest, FailureCountWeighsNodeFailuresApartFromOtherFailures) {
  struct Case {
    std::vector<ZvcMsgStatus> slots;
    // Each zvc_node_failed adds 1 and each other status but success adds 0x10000: one of each
    // gives 0x10001. Slots still pending or prepared count as failures.
    int count;
  } cases[] = {
      {{zvc_success, zvc_success, zvc_success}, 0},
      {{zvc_success, zvc_node_failed, zvc_handler_error}, 0x10001},
      {{zvc_send_failed, zvc_recv_failed, zvc_internal_error, zvc_ver_mismatch}, 0x40000},
      {{zvc_pending, zvc_prepared}, 0x20000},
      {{zvc_node_failed, zvc_node_failed}, 2},
      {{}, 0},
  };
  for (const Case& c : cases) {
    std::vector<ZvcReply> r(c.slots.size());
    for (size_t i = 0; i < r.size(); i++) r[i].status = c.slots[i];
    EXPECT_EQ(zvcFailureCount(int(r.size()), r.data()), c.count);
  }
}

TEST(ZvcRpcTest, StatusNames) {
  // Indexed by status value, so the order matters.
  const char* names[] = {"prepared",       "pending", "send_failed", "recv_failed", "internal_error",
                         "handler_error", "success", "node_failed", "ver_mismatch"};
  for (int i = 0; i < 9; i++) EXPECT_STREQ(zvcStatus2Name(i), names[i]);
  EXPECT_STREQ(zvcStatus2Name(9), "???");
  EXPECT_STREQ(zvcStatus2Name(-1), "???");
}

TEST(ZvcRpcTest, PiecesSkipEmptyOnesAndTakeTheVersionMarkers) {
  char a[3], b[5];
  // The empty b is dropped, -2 and -3 each take the next argument as a version, and 3 + 5 bytes
  // make the total 8.
  ZvcPieces p = parsed(10, 3, a, 0, b, -2, 806, 5, b, -3, 900, -1);
  EXPECT_EQ(p.count, 2);
  EXPECT_EQ(p.total, 8u);
  // The pieces start at iov[1], and count leaves slot 0 out.
  EXPECT_EQ(p.iov[1].iov_base, a);
  EXPECT_EQ(p.iov[2].iov_base, b);
  EXPECT_EQ(p.minVersion, 806);
  EXPECT_EQ(p.maxVersion, 900);
  ZvcPieces none = parsed(10, -1);
  EXPECT_EQ(none.count, 0);
  EXPECT_EQ(none.minVersion, ZVC_MIN_VERSION);
  EXPECT_EQ(none.maxVersion, ZVC_MAX_VERSION);
  // The limit is inclusive.
  EXPECT_TRUE(fits(2, 1, a, 1, a, -1));
  EXPECT_FALSE(fits(2, 1, a, 1, a, 1, a, -1));
}

TEST(ZvcRpcTest, OnlyTheModulesMemoryIsCopiedBeforeSending) {
  char local[4] = {};
  EXPECT_FALSE(zvcMustCopy(local, 4));
  EXPECT_FALSE(zvcMustCopy(reinterpret_cast<void*>(KernelBoundary), 0));
  EXPECT_TRUE(zvcMustCopy(reinterpret_cast<void*>(KernelBoundary), 4));
  // The last byte lies at KernelBoundary - 1, still below the boundary.
  EXPECT_FALSE(zvcMustCopy(reinterpret_cast<void*>(KernelBoundary - 4), 4));
}

}  // namespace
