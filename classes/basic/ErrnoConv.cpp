/*
 * Turns error numbers of one numbering into another by table lookup. Two lists of runs are
 * expanded during compilation into directly indexed arrays, so converting between the host's and
 * the Ulmo numbering costs a range check and a load. A third list, searched row by row, maps the
 * system's own codes to an errno in Ulmo numbering, so that result still has to go through
 * UlmoToLinuxErrno before this host can interpret it.
 */
#include "classes/basic/ErrnoConv.h"

#include <array>
#include <cstddef>

namespace {

// A run of consecutive values that maps one for one onto another run.
struct ErrnoRun {
  int from;
  int to;
  int count;
};

// The run {57, 88, 21} covers 57 to 77, so 60 becomes 91. The two lists are not exact inverses: 44
// and 51 both become 51 here, and linuxToUlmoRuns turns 51 into 44.
constexpr ErrnoRun ulmoToLinuxRuns[] = {
    {0, 0, 35},     {35, 42, 10},  {45, 35, 1},   {46, 125, 1},  {47, 131, 1},  {48, 126, 1},
    {49, 37, 1},    {50, 127, 1},  {51, 51, 1},   {52, 116, 1},  {53, 132, 1},  {54, 41, 1},
    {55, 115, 1},   {56, 114, 1},  {57, 88, 21},  {78, 110, 4},  {82, 85, 1},   {83, 128, 1},
    {84, 87, 1},    {85, 40, 1},   {86, 36, 1},   {87, 39, 1},   {88, 122, 1},  {89, 89, 4},
    {93, 66, 1},    {94, 94, 15},  {109, 38, 1},  {110, 133, 1}, {111, 129, 1}, {112, 134, 3},
    {115, 109, 1},  {116, 84, 1},  {117, 130, 1}, {118, 63, 1},  {119, 62, 1},  {120, 74, 1},
    {121, 71, 1},   {122, 61, 1},  {123, 60, 1},  {124, 137, 1}, {125, 72, 1},  {126, 67, 1},
    {127, 75, 1},   {128, 52, 6},  {134, 59, 1},  {135, 64, 2},  {137, 68, 3},  {140, 73, 1},
    {141, 76, 8},   {149, 86, 1},  {150, 117, 5}, {155, 123, 2},
};

constexpr ErrnoRun linuxToUlmoRuns[] = {
    {0, 0, 35},     {35, 45, 1},   {36, 86, 1},   {37, 49, 1},   {38, 109, 1},  {39, 87, 1},
    {40, 85, 1},    {41, 54, 1},   {42, 35, 10},  {52, 128, 6},  {58, 58, 1},   {59, 134, 1},
    {60, 123, 1},   {61, 122, 1},  {62, 119, 1},  {63, 118, 1},  {64, 135, 2},  {66, 93, 1},
    {67, 126, 1},   {68, 137, 3},  {71, 121, 1},  {72, 125, 1},  {73, 140, 1},  {74, 120, 1},
    {75, 127, 1},   {76, 141, 8},  {84, 116, 1},  {85, 82, 1},   {86, 149, 1},  {87, 84, 1},
    {88, 57, 21},   {109, 115, 1}, {110, 78, 4},  {114, 56, 1},  {115, 55, 1},  {116, 52, 1},
    {117, 150, 5},  {122, 88, 1},  {123, 155, 2}, {125, 46, 1},  {126, 48, 1},  {127, 50, 1},
    {128, 83, 1},   {129, 111, 1}, {130, 117, 1}, {131, 47, 1},  {132, 53, 1},  {133, 110, 1},
    {134, 112, 3},  {137, 124, 1},
};

// Expands the runs into a direct table; a hole or an overlap in the runs
// fails the build.
template <int N, std::size_t R>
constexpr std::array<int, N> expandRuns(const ErrnoRun (&runs)[R]) {
  std::array<int, N> table{};
  std::array<bool, N> seen{};
  for (const ErrnoRun& r : runs)
    for (int i = 0; i < r.count; i++) {
      // The bound is tested first, so seen is not indexed past N. Reaching a throw while a
      // constexpr variable is initialised is a compile error, which is how a bad run stops the
      // build.
      if (r.from + i >= N || seen[r.from + i]) throw "errno runs overlap or overflow";
      seen[r.from + i] = true;
      table[r.from + i] = r.to + i;
    }
  for (bool s : seen)
    if (!s) throw "errno runs leave a hole";
  return table;
}

// The size is the highest listed value plus one: {155, 123, 2} ends at 156, hence 157. A run added
// beyond that needs a larger size, with no gap left below it.
constexpr auto ulmoToLinux = expandRuns<157>(ulmoToLinuxRuns);
constexpr auto linuxToUlmo = expandRuns<138>(linuxToUlmoRuns);

struct ReportedErrno {
  int code;
  Errno result;
};

// Grouped by the errno reported; 201, 209, 237 and 245 have no entry and pass.
constexpr ReportedErrno reportedErrnos[] = {
    {246, 0},
    {210, 1}, {310, 1}, {312, 1}, {313, 1}, {314, 1}, {316, 1}, {318, 1}, {711, 1}, {722, 1},
    {214, 5}, {217, 5}, {218, 5}, {222, 5}, {226, 5}, {227, 5}, {228, 5}, {229, 5}, {230, 5},
    {234, 5}, {238, 5}, {249, 5}, {251, 5}, {319, 5}, {678, 5}, {682, 5}, {684, 5}, {685, 5},
    {687, 5}, {688, 5}, {689, 5}, {690, 5}, {691, 5}, {715, 5},
    {223, 11}, {239, 11}, {302, 11}, {311, 11}, {681, 11},
    {204, 12}, {305, 12},
    {207, 16}, {247, 16}, {309, 16}, {674, 16}, {680, 16},
    {202, 22}, {203, 22}, {215, 22}, {216, 22}, {240, 22}, {241, 22}, {242, 22}, {301, 22},
    {317, 22}, {323, 22}, {673, 22}, {675, 22}, {676, 22}, {677, 22}, {696, 22}, {709, 22},
    {710, 22}, {721, 22},
    {692, 23},
    {254, 26}, {708, 26},
    {213, 28}, {219, 28}, {220, 28}, {221, 28}, {252, 28},
    {683, 46},
    {236, 48}, {253, 48}, {725, 48},
    {719, 101},
    {304, 110},
    {231, 112}, {232, 112}, {233, 112}, {235, 112}, {693, 112}, {694, 112}, {717, 112},
    {718, 112},
    {208, 116}, {211, 116}, {212, 116}, {224, 116}, {225, 116}, {248, 116}, {250, 116},
    {307, 116}, {666, 116}, {667, 116}, {668, 116}, {669, 116}, {670, 116}, {671, 116},
    {672, 116}, {686, 116},
    {679, 125},
};

}  // namespace

Errno UlmoToLinuxErrno(Errno e) {
  // The lower bound keeps a negative e from indexing the table; values from 157 up come back as
  // they are.
  return e >= 0 && e < static_cast<int>(ulmoToLinux.size()) ? ulmoToLinux[e] : e;
}

Errno LinuxToUlmoErrno(Errno e) {
  return e >= 0 && e < static_cast<int>(linuxToUlmo.size()) ? linuxToUlmo[e] : e;
}

Errno VorleToUlmoErrno(int code) {
  // Values below 200 skip the search. 213 finds its row and gives 28; 201 has no row and comes
  // back as 201.
  if (code < 200) return code;
  for (const ReportedErrno& r : reportedErrnos)
    if (r.code == code) return r.result;
  return code;
}
