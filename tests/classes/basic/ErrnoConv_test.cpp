#include "classes/basic/ErrnoConv.h"
#include "classes/basic/ErrnoText.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

// The conversion runs: first value, first value it maps to, length of the run.
struct Run {
  int from, to, count;
};

const std::vector<Run> ulmoToLinux = {
    {0, 0, 35},    {35, 42, 10},  {45, 35, 1},   {46, 125, 1},  {47, 131, 1},  {48, 126, 1},
    {49, 37, 1},   {50, 127, 1},  {51, 51, 1},   {52, 116, 1},  {53, 132, 1},  {54, 41, 1},
    {55, 115, 1},  {56, 114, 1},  {57, 88, 21},  {78, 110, 4},  {82, 85, 1},   {83, 128, 1},
    {84, 87, 1},   {85, 40, 1},   {86, 36, 1},   {87, 39, 1},   {88, 122, 1},  {89, 89, 4},
    {93, 66, 1},   {94, 94, 15},  {109, 38, 1},  {110, 133, 1}, {111, 129, 1}, {112, 134, 3},
    {115, 109, 1}, {116, 84, 1},  {117, 130, 1}, {118, 63, 1},  {119, 62, 1},  {120, 74, 1},
    {121, 71, 1},  {122, 61, 1},  {123, 60, 1},  {124, 137, 1}, {125, 72, 1},  {126, 67, 1},
    {127, 75, 1},  {128, 52, 6},  {134, 59, 1},  {135, 64, 2},  {137, 68, 3},  {140, 73, 1},
    {141, 76, 8},  {149, 86, 1},  {150, 117, 5}, {155, 123, 2},
};

const std::vector<Run> linuxToUlmo = {
    {0, 0, 35},    {35, 45, 1},   {36, 86, 1},   {37, 49, 1},   {38, 109, 1},  {39, 87, 1},
    {40, 85, 1},   {41, 54, 1},   {42, 35, 10},  {52, 128, 6},  {58, 58, 1},   {59, 134, 1},
    {60, 123, 1},  {61, 122, 1},  {62, 119, 1},  {63, 118, 1},  {64, 135, 2},  {66, 93, 1},
    {67, 126, 1},  {68, 137, 3},  {71, 121, 1},  {72, 125, 1},  {73, 140, 1},  {74, 120, 1},
    {75, 127, 1},  {76, 141, 8},  {84, 116, 1},  {85, 82, 1},   {86, 149, 1},  {87, 84, 1},
    {88, 57, 21},  {109, 115, 1}, {110, 78, 4},  {114, 56, 1},  {115, 55, 1},  {116, 52, 1},
    {117, 150, 5}, {122, 88, 1},  {123, 155, 2}, {125, 46, 1},  {126, 48, 1},  {127, 50, 1},
    {128, 83, 1},  {129, 111, 1}, {130, 117, 1}, {131, 47, 1},  {132, 53, 1},  {133, 110, 1},
    {134, 112, 3}, {137, 124, 1},
};

void expectRuns(const std::vector<Run>& runs, int size, Errno (*convert)(Errno)) {
  std::vector<bool> seen(size);
  for (const Run& r : runs)
    for (int i = 0; i < r.count; i++) {
      EXPECT_EQ(convert(r.from + i), r.to + i) << "value " << r.from + i;
      seen[r.from + i] = true;
    }
  for (int v = 0; v < size; v++) EXPECT_TRUE(seen[v]) << "no run covers " << v;
}

TEST(ErrnoConv, EveryValueFollowsItsRun) {
  expectRuns(ulmoToLinux, 157, UlmoToLinuxErrno);
  expectRuns(linuxToUlmo, 138, LinuxToUlmoErrno);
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

TEST(ErrnoConv, SystemCodesToReportedErrno) {
  const std::vector<std::pair<Errno, std::vector<int>>> table = {
      {0, {246}},
      {1, {210, 310, 312, 313, 314, 316, 318, 711, 722}},
      {5, {214, 217, 218, 222, 226, 227, 228, 229, 230, 234, 238, 249, 251, 319, 678, 682, 684,
           685, 687, 688, 689, 690, 691, 715}},
      {11, {223, 239, 302, 311, 681}},
      {12, {204, 305}},
      {16, {207, 247, 309, 674, 680}},
      {22, {202, 203, 215, 216, 240, 241, 242, 301, 317, 323, 673, 675, 676, 677, 696, 709, 710,
            721}},
      {23, {692}},
      {26, {254, 708}},
      {28, {213, 219, 220, 221, 252}},
      {46, {683}},
      {48, {236, 253, 725}},
      {101, {719}},
      {110, {304}},
      {112, {231, 232, 233, 235, 693, 694, 717, 718}},
      {116, {208, 211, 212, 224, 225, 248, 250, 307, 666, 667, 668, 669, 670, 671, 672, 686}},
      {125, {679}},
  };
  for (const auto& [result, codes] : table)
    for (int code : codes) EXPECT_EQ(VorleToUlmoErrno(code), result) << "code " << code;

  // Listed as unchanged, unlisted, and plain errno values.
  for (int code : {201, 209, 237, 245, 200, 205, 999, 17, 0, 2, 116, 199, -5})
    EXPECT_EQ(VorleToUlmoErrno(code), code) << "code " << code;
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
