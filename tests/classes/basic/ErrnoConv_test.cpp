#include "classes/basic/ErrnoConv.h"
#include "classes/basic/ErrnoText.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

namespace {

// Pairs that name the same condition on both systems, by the host's own
// names, and the pairs the conversion is known by.
TEST(ErrnoConv, NamedConditionsTravelAsTheirUlmoNumbers) {
  struct Pair {
    Errno linux, ulmo;
  } pairs[] = {
      {EPERM, 1},      {ENOENT, 2},      {EIO, 5},        {ENOMEM, 12},    {EINVAL, 22},
      {ENOSPC, 28},    {EPIPE, 32},      {EDEADLK, 45},   {ENOLCK, 49},    {ENOSYS, 109},
      {ENOTEMPTY, 87}, {ELOOP, 85},      {ENAMETOOLONG, 86}, {ESTALE, 52}, {ETIMEDOUT, 78},
      {ECONNREFUSED, 79}, {EHOSTUNREACH, 81}, {ECANCELED, 46},  {EOWNERDEAD, 117},
  };
  for (const Pair& p : pairs) {
    EXPECT_EQ(LinuxToUlmoErrno(p.linux), p.ulmo) << "Linux " << p.linux;
    EXPECT_EQ(UlmoToLinuxErrno(p.ulmo), p.linux) << "Ulmo " << p.ulmo;
  }
  EXPECT_EQ(UlmoToLinuxErrno(250), 250);
  EXPECT_EQ(LinuxToUlmoErrno(58), 58);
}

TEST(ErrnoConv, RoundTripOverWholeRanges) {
  // Every host value comes back, but for 58, which the host never uses.
  for (int l = 0; l <= 137; l++) {
    Errno back = UlmoToLinuxErrno(LinuxToUlmoErrno(l));
    EXPECT_EQ(back, l == 58 ? 89 : l) << "Linux " << l;
  }
  // Ulmo values that no host value turns into map onto a host value that
  // already has its own partner, so they come back as that partner.
  std::set<int> noPartner = {51, 89, 90, 91, 92};
  for (int u = 94; u <= 108; u++) noPartner.insert(u);
  for (int u = 0; u <= 156; u++) {
    Errno back = LinuxToUlmoErrno(UlmoToLinuxErrno(u));
    if (noPartner.count(u)) EXPECT_NE(back, u) << "Ulmo " << u;
    else EXPECT_EQ(back, u) << "Ulmo " << u;
  }
  EXPECT_EQ(LinuxToUlmoErrno(UlmoToLinuxErrno(51)), 44);
  EXPECT_EQ(LinuxToUlmoErrno(UlmoToLinuxErrno(94)), 63);
}

TEST(ErrnoConv, ValuesOutsideTheTablesPass) {
  for (Errno e : {-1, -116, 157, 199, 200, 250, 307, 100000}) {
    EXPECT_EQ(UlmoToLinuxErrno(e), e) << e;
    EXPECT_EQ(LinuxToUlmoErrno(e), e) << e;
  }
  EXPECT_EQ(LinuxToUlmoErrno(138), 138);
  EXPECT_EQ(LinuxToUlmoErrno(156), 156);
  EXPECT_EQ(UlmoToLinuxErrno(52), 116);
  EXPECT_EQ(LinuxToUlmoErrno(116), 52);
}

TEST(ErrnoConv, SystemCodesReportAnErrnoAndOthersPass) {
  struct Pair {
    int code;
    Errno reported;
  } pairs[] = {{246, 0}, {234, 5}, {304, 110}, {719, 101}, {692, 23}, {233, 112}, {307, 116},
               {999, 999}, {17, 17}, {201, 201}, {0, 0}, {-5, -5}};
  for (const Pair& p : pairs) EXPECT_EQ(VorleToUlmoErrno(p.code), p.reported) << p.code;
  // A code is reported as an errno value, or passes as it is.
  for (int code = 200; code < 1000; code++) {
    const Errno e = VorleToUlmoErrno(code);
    EXPECT_TRUE(e == code || (e >= 0 && e < 200)) << code << " -> " << e;
  }
  for (int e = 0; e < 200; e++) EXPECT_EQ(VorleToUlmoErrno(e), e);
}

// The text that explains a code: its own message where it has one, else the
// host's text of the errno a command would report for it.
TEST(ErrnoText, CodesWithAMessageAndCodesWithout) {
  const struct {
    Errno err;
    const char* text;
  } cases[] = {
      {0, ""},
      {12, "Not enough memory to allocate internal data structure.\n"},
      {217, "Too many disks are unavailable.\n"},
      {693, "Message failed because the destination node refused the connection.\n"},
      {247, "Too many nodes in cluster (max 4096) or file system (max 4096).\n"},
      {666, "Some file system data are inaccessible at this time.\nCheck error log for additional "
            "information.\n"},
      {219, "No space left on device\n"},  // reported as ENOSPC
      {17, "File exists\n"},
      {999, "Error code 999\n"},
  };
  for (const auto& c : cases) {
    char buf[512];
    EXPECT_STREQ(errnoText(c.err, buf, sizeof buf), c.text) << c.err;
  }
}

}  // namespace
