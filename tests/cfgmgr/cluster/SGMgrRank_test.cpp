// The order in which manager candidates are tried and the penalty points of
// the load statistics, and the checks of remote commands and their
// arguments, as tables of cases.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cfgmgr/cluster/RemoteCmd.h"
#include "cfgmgr/cluster/SGMgr.h"
#include "cfgmgr/mgrcmds/MgrCommands.h"

namespace {

// Checks the ranking of manager candidates and the handling of remote commands by running tables
// of cases through the functions under test. Candidates are built in memory, sorted with one of
// the two comparison functions and compared by node index, while the grade cases feed made-up load
// statistics to mgrGrade. The command cases split lines into words and parse argument lists, with
// a stub in place of the node name lookup. Nothing here needs a cluster or a network.
MgrCandidate cand(uint32_t idx, int rank, bool quorum, bool manager, int managed, int grade) {
  MgrCandidate c;
  c.addr = idx;
  c.chooseRank = rank;
  c.quorum = quorum;
  c.manager = manager;
  c.nSGsManaged = managed;
  c.grade = grade;
  return c;
}

// Sorts a copy with the chosen comparison, where a negative result puts a before b, and returns
// the node indexes in that order. The mask keeps the low 24 bits and drops the top byte of the
// address.
std::vector<uint32_t> order(std::vector<MgrCandidate> v, bool byStats) {
  std::stable_sort(v.begin(), v.end(), [&](const MgrCandidate& a, const MgrCandidate& b) {
    return (byStats ? choose_new_mgr_cmp_stat(a, b) : choose_new_mgr_cmp(a, b)) < 0;
  });
  std::vector<uint32_t> out;
  for (const MgrCandidate& c : v) out.push_back(c.addr & 0xFFFFFF);
  return out;
}

TEST(SGMgrRank, EachKeyDecidesOnlyWhenTheEarlierOnesTie) {
  struct Case {
    const char* what;
    // In the rows on rank, quorum and manager, the winner is worse in later keys, so only the key
    // under test can put it first. Node 3 of the first row wins by rank -1 although it is no
    // quorum node and manages 9.
    std::vector<MgrCandidate> in;
    std::vector<uint32_t> plain, byStats;
  } cases[] = {
      {"migration target first, previous manager last",
       {cand(1, 1, true, true, 0, 0), cand(2, 0, true, true, 0, 0), cand(3, -1, false, false, 9, 9)},
       {3, 2, 1}, {3, 2, 1}},
      {"quorum nodes before others",
       {cand(1, 0, false, true, 0, 0), cand(2, 0, true, false, 5, 5)}, {2, 1}, {2, 1}},
      {"manager-designated before others",
       {cand(1, 0, true, false, 0, 0), cand(2, 0, true, true, 5, 5)}, {2, 1}, {2, 1}},
      {"fewer managed, then grade; the statistics order swaps them",
       {cand(1, 0, true, true, 2, 0), cand(2, 0, true, true, 1, 2)}, {2, 1}, {1, 2}},
      {"lower node index last",
       {cand(3, 0, true, true, 0, 0), cand(1, 0, true, true, 0, 0), cand(2, 0, true, true, 0, 0)},
       {1, 2, 3}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(order(c.in, false), c.plain) << c.what;
    EXPECT_EQ(order(c.in, true), c.byStats) << c.what;
  }
  // A provisional address counts as index -1.
  EXPECT_LT(choose_new_mgr_cmp(cand(NODE_PROVISIONAL_BIT | 7, 0, true, true, 0, 0),
                               cand(0, 0, true, true, 0, 0)),
            0);
}

TEST(SGMgrRank, GradesFollowTheStatistics) {
  // All zero, which mgrGrade takes as a file system without statistics.
  SgNewHomeStats none{};
  SgNewHomeStats s{};
  s.tmSpace = 1000;
  s.freeSpace = 10000;
  s.tmRequests = 10;
  s.cpuUsage = 40;
  s.totalTmRequests = 1000;
  // The parameters are free memory, percent free, processor use and requests, in that order.
  auto node = [](uint64_t free, uint32_t pct, uint32_t cpu, uint32_t req) {
    newHomeStats n{};
    n.freeSpace = free;
    n.pctFree = pct;
    n.cpuUsage = cpu;
    n.tmRequests = req;
    return n;
  };
  struct Case {
    const char* what;
    const SgNewHomeStats& fs;
    newHomeStats n;
    // One point for lack of memory and one for load, so 0 is best and 2 worst. Without file-system
    // statistics the percentage and the processor decide: 51 is busy but 50 is not, and 49 percent
    // free is full. With them free memory counts instead, so a percentage of 0 does no harm.
    int grade;
  } cases[] = {
      {"a node that never reported: busy and full", none, freshHomeStats(), 2},
      {"no file-system statistics, idle and empty", none, node(0, 80, 10, 0), 0},
      {"no file-system statistics, busy", none, node(0, 80, 51, 0), 1},
      {"no file-system statistics, full", none, node(0, 49, 50, 0), 1},
      {"room and capacity to spare", s, node(100000, 0, 10, 100), 0},
      {"too little free token memory", s, node(11000, 0, 10, 100), 1},
      {"too many requests", s, node(100000, 0, 10, 985), 1},
      {"requests fit, processor too busy", s, node(100000, 0, 21, 100), 1},
      {"both", s, node(11000, 0, 10, 985), 2},
  };
  for (const Case& c : cases) EXPECT_EQ(mgrGrade(c.fs, c.n), c.grade) << c.what;
}

TEST(RemoteCmd, WordsSplitAtRunsOfBlanks) {
  char line[] = "  /p  a;b   $(x) *  ";
  char* w[8];
  // A limit of 0 means no limit. Shell characters are plain text here: nothing is expanded or cut
  // at the semicolon.
  ASSERT_EQ(splitCommandWords(line, w, 0), 4);
  EXPECT_STREQ(w[0], "/p");
  EXPECT_STREQ(w[1], "a;b");
  EXPECT_STREQ(w[2], "$(x)");
  EXPECT_STREQ(w[3], "*");
  // A null pointer follows the last word, as an argument vector for exec needs.
  EXPECT_EQ(w[4], nullptr);
  char bg[] = "/p 1 2 3";
  ASSERT_EQ(splitCommandWords(bg, w, 2), 2);
  EXPECT_STREQ(w[1], "1 2 3");  // the last word keeps the rest
}

// Stub for the node lookup: a number is its own address, and "bad" fails with 19, a code the
// parser must hand on unchanged.
Errno parseByNumber(const char* name, NodeAddr* out, int) {
  if (strcmp(name, "bad") == 0) return 19;
  *out = uint32_t(atoi(name));
  return E_OK;
}

TEST(RemoteCmd, ArgumentsOfCommand32) {
  auto parse = [](std::vector<std::string> args, RemoteCmdArgs* out) {
    // The first element is the program name, as in main, and is not parsed as an argument.
    std::vector<char*> argv{const_cast<char*>("zvdsh")};
    for (std::string& a : args) argv.push_back(a.data());
    return parseRemoteArgs(int(argv.size()), argv.data(), parseByNumber, -1, out);
  };
  struct Case {
    std::vector<std::string> args;
    Errno rc;
    // A node named twice is kept once: "1,2,1,2" gives 1 and 2.
    std::vector<uint32_t> nodes;
    // Bits that add up: -A sets 1, a local-cluster command without -w sets 2, and -C all sets 4,
    // so -A with -C all gives 5.
    int flags;
    // The words are joined by single blanks. "/p " and 508 more characters make 511, the longest
    // accepted; one more gives 7.
    std::string command;
  } cases[] = {
      {{}, 22, {}, 0, ""},
      {{"-w", "1,2,1,2", "/p", "x"}, 0, {1, 2}, 0, "/p x"},
      {{"-w", "1"}, 22, {}, 0, ""},
      {{"-w", "1", "-A"}, 22, {1}, 1, ""},
      {{"-w", "1", "-A", "/p"}, 0, {1}, 1, "/p"},
      {{"-w", "bad", "/p"}, 19, {}, 0, ""},
      {{"/p", "a"}, 0, {}, 2, "/p a"},
      {{"-C", "all", "/p"}, 0, {}, 4, "/p"},
      {{"-C", ".", "/p"}, 0, {}, 2, "/p"},
      {{"-C", "other", "/p"}, 0, {}, 2, "/p"},
      {{"-C", "."}, 22, {}, 0, ""},
      {{"-A", "-C", "all", "/p"}, 0, {}, 5, "/p"},
      {{"/p", std::string(508, 'x')}, 0, {}, 2, "/p " + std::string(508, 'x')},
      {{"/p", std::string(509, 'x')}, 7, {}, 2, ""},
      // Blanks name no program.
      {{"-w", "1", ""}, 22, {1}, 0, ""},
      {{"-w", "1", " ", "  "}, 22, {1}, 0, ""},
  };
  for (const Case& c : cases) {
    RemoteCmdArgs out;
    const Errno rc = parse(c.args, &out);
    std::string shown;
    // Long arguments are cut to 20 characters to keep failure messages readable.
    for (const std::string& a : c.args) shown += a.substr(0, 20) + " ";
    EXPECT_EQ(rc, c.rc) << shown;
    // After an error only the code is compared; the other columns of a failing row are not
    // checked.
    if (rc != E_OK) continue;
    std::vector<uint32_t> nodes;
    for (NodeAddr a : out.nodes) nodes.push_back(a);
    EXPECT_EQ(nodes, c.nodes) << shown;
    EXPECT_EQ(out.flags, c.flags) << shown;
    EXPECT_EQ(out.command, c.command) << shown;
  }
}

}  // namespace
