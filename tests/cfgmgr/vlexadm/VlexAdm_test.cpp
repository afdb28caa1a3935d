// The debug console as an operator runs it against a real vlexd: one-shot
// lines, the daemon's dump and test subcommands, who may run what, an
// interactive session on a pseudo-terminal, and shutdown.

#include <dirent.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/support/Eventually.h"
#include "stripe/SGDescTestUtil.h"
#include "cfgmgr/cmds/CmdRun.h"
#include "vlexd/VlexdNode.h"

namespace {

// The uid of the refusal cases. adm runs as uid 0 unless told otherwise, so a case must name this
// one to see what a user other than root is answered.
constexpr uid_t Nobody = 65534;

std::string vlexadm() { return std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm"; }

// A node's kernel and daemon, and one-shot console lines against them.
struct ConsoleNode {
  // The kernel must be up before the daemon is started, and the wait for the ready line keeps a
  // console line from reaching a daemon that is still starting. A failed ASSERT here returns from
  // start() only, so callers wrap the call in ASSERT_NO_FATAL_FAILURE. The env map reaches the
  // daemon's environment, which is how a fixture plants a disk fault.
  void start(const std::map<std::string, std::string>& env = {}) {
    ASSERT_TRUE(node.startKernel());
    node.startDaemon({}, env);
    ASSERT_TRUE(node.waitForLog("vlexd ready", ProcessStartMs)) << node.log();
  }
  // Each call is a new console process, so nothing carries over from one line to the next except
  // what the daemon and kernel keep. It may also be called once the daemon has ended: the shutdown
  // cases use it that way to read the "not running" answer.
  ProgramRun adm(const std::string& line, uid_t uid = 0) {
    ProgramOptions o;
    o.ipcOf = node.daemon();
    o.uid = uid;
    return runProgram(vlexadm(), splitWords(line), node.root(), o);
  }
  VlexdNode node;
};

// GoogleTest builds a new fixture for each test, so each has a kernel and a daemon of its own.
// That is why one test can find statistics "never reset" while another resets them, and why a test
// may stop its daemon.
class Console : public testing::Test, protected ConsoleNode {
 protected:
  // Without the wrapper a failure inside start() would end only start(). With it SetUp fails too,
  // and GoogleTest then skips the test body instead of running it without a daemon.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }
};

// outHas is a piece that stdout must contain, while err is compared with the whole of stderr. A
// case with an empty err therefore also demands that nothing was written there.
struct LineCase {
  const char* line;
  uid_t uid;
  const char* outHas;  // "" : the output must be empty
  const char* err;
  int status = 0;
};

// A word the console does not know is refused on stderr ("Invalid command"), while an argument
// refused further on comes back on stdout ("Unrecognized command"), both with status 22. The
// second form echoes the command as it was passed on, so "resume zz" is answered as "resumethread
// zz". The cases run in order against one daemon.
TEST_F(Console, LinesAnswerAsTheConsoleSays) {
  const LineCase cases[] = {
      {"dump version", 0, "Current daemon version 813, minimum compatible version 806\n", ""},
      {"dump version", 0, "\nCFlags:  -", ""},
      {"nosuchword", 0, "", "Invalid command \"nosuchword\".\nType \"help\" or \"?\" for help.\n",
       22},
      {"recOrient create", 0, "",
       "Invalid command \"recOrient\".\nType \"help\" or \"?\" for help.\n", 22},
      {"showCfgValue", 0, "", "missing parameter \n", 22},
      {"showCfgValue pinmaster", 0, "4096 256\n", ""},
      {"showCfgValue maxMBpS", 0, "150\n", ""},
      {"vfsstats frob", 0, "",
       "unknown keyword \"frob\" for vfsstats command\nvalid keywords are: enable disable reset "
       "show\n",
       22},
      {"errlog", 0, "", "missing errlog command argument\n", 22},
      {"errlog sideways", 0, "", "invalid errlog command argument 'sideways'\n", 22},
      {"errlog query", 0, "  Logging is active.\n", ""},
      {"sleep 0.01", 0, "sleeping for 0.010000 seconds\n", ""},
      {"sleep 0.01", Nobody, "sleeping for 0.010000 seconds\n", ""},
      {"trace io 4", Nobody, "", "Not authorized to do \"trace\".\n", 1},
      {"sd", Nobody, "", "Not authorized to do \"sd\".\n", 1},
      {"test kxnoop 1", Nobody, "", "Not authorized to do \"test\".\n", 1},
      {"dump waiters", Nobody, "",
       "Not authorized to do \"dump\": the daemon's shared segment and command queue are open "
       "to root only.\n",
       1},
      {"showtrace", Nobody, "",
       "Not authorized to do \"showtrace\": the daemon's shared segment and command queue are "
       "open to root only.\n",
       1},
      {"help", Nobody, "\nexit, quit -or- q   Terminate this program\n", ""},
      {"dump nosuchword", 0, "Unrecognized command: dump nosuchword\n", "", 22},
      {"resume 0x10", 0, "0x10 names no thread of the daemon.\n", ""},
      {"resume zz", 0, "Unrecognized command: resumethread zz\n", "", 22},
      {"showtrace", 0, "Current trace levels:\n", ""},
      {"showprocs", 0, "PID  Name              Pin  Stack(KB) Data(KB)\n", ""},
      {"dump zvcomm", 0, "Inter-node communication configuration:\n  zvcTcpPort ", ""},
      // A ready one-node daemon, as zvctl quorumState reports it.
      {"dump quorumState", 0, "Active\n", ""},
      {"dump disk", 0, "[statistics never reset]\n", ""},
      {"dump diskIO", 0, "", ""},
      {"signalcond 0x10", 0, "0x10 names no condition variable that is waited upon.\n", ""},
      {"signalcond zz", 0, "Unrecognized command: signalcond zz\n", "", 22},
      {"quorum 0", 0,
       "Invalid quorum argument.  The valid arguments are \"reset\" or a number greater than "
       "zero.\n",
       ""},
      {"quorum 2x", 0, "Invalid quorum argument.", ""},
      {"quorum reset", 0, "", ""},
  };
  for (const LineCase& c : cases) {
    // The uid belongs in the trace because a line can appear under two users: "sleep 0.01" is run
    // both as root and as Nobody.
    SCOPED_TRACE(std::string(c.line) + " as uid " + std::to_string(c.uid));
    const ProgramRun r = adm(c.line, c.uid);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    // The empty string needs its own branch: find("") succeeds at position 0 of any output, so the
    // substring check would pass whatever was printed.
    if (c.outHas[0] == '\0')
      EXPECT_EQ(r.out, "");
    else
      EXPECT_NE(r.out.find(c.outHas), std::string::npos) << r.out;
  }
  // The full help only for the superuser.
  EXPECT_EQ(adm("help", Nobody).out.find("trace class n"), std::string::npos);
  // Asking with "?" instead of "help" covers the second spelling as well.
  const std::string rootHelp = adm("?").out;
  EXPECT_NE(rootHelp.find("trace class n       Set level for given trace class to n"),
            std::string::npos);
  // A comma followed by a line break and an indent shows that a long list is carried on to a
  // further line, and the next check that such a list ends in "or all".
  EXPECT_NE(rootHelp.find(",\n                      "), std::string::npos) << rootHelp;
  EXPECT_NE(rootHelp.find("or all\n"), std::string::npos);
}

// A section of a subsystem that this one-node daemon does not run is a
// line that says so, and the dump did its work.
TEST_F(Console, ADumpOfASubsystemThisNodeDoesNotRunSaysSoInOneLine) {
  // Here the whole of stdout is compared, not a piece of it, so that a header or a half-printed
  // section beside the one line would fail the case.
  const struct {
    const char* line;
    const char* out;
  } cases[] = {
      {"dump tokenmgr", "The token manager does not run on this node.\n"},
      {"saferdump tokenmgr", "The token manager does not run on this node.\n"},
      {"dump tmstats", "The token manager does not run on this node.\n"},
      {"dump domains", "The token manager does not run on this node.\n"},
      {"dump files verbose", "The open-file cache does not run on this node.\n"},
      {"dump fs", "Mounting does not run on this node.\n"},
      {"dump eventsExporter", "  Events exporter initialization not yet complete.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const ProgramRun r = adm(c.line);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Console, FullDumpRunsEverySectionInOrderUnderItsHeader) {
  // at is the position from which the next header is sought. It only moves forward, so a section
  // that is present but printed too early is not found and fails the test.
  const std::string out = adm("dump all").out;
  size_t at = 0;
  for (const char* header : {"version", "waiters", "thread all", "threadstacks", "threadstats",
                             "mutex", "condvar", "config", "zvcomm", "iocounters", "mb", "res",
                             "sxlock", "malloc", "lstat", "DACspy", "complete"}) {
    // The line breaks on both sides make the match a full line. The closing one is consumed when
    // at moves on, so the next header needs a line break of its own before it, even after a
    // section that prints nothing.
    const std::string line = std::string("\n===== dump ") + header + " =====\n";
    const size_t p = out.find(line, at);
    // This must be an ASSERT: with p at npos, the sum below would wrap round to a small offset and
    // the later searches would start from the wrong place.
    ASSERT_NE(p, std::string::npos) << header << " after " << at << " in\n" << out;
    at = p + line.size();
  }
  // No word is the full dump too.
  EXPECT_NE(adm("dump").out.find("\n===== dump complete =====\n"), std::string::npos);
  // A single word prints its section alone, without a header.
  const std::string mb = adm("dump mb").out;
  EXPECT_EQ(mb.find("===== dump"), std::string::npos) << mb;
  // rfind with position 0 tries the start of the string only, so a result of 0 means "begins
  // with". The same idiom is used in the other prefix checks of these tests.
  EXPECT_EQ(mb.rfind("[statistics never reset]\n", 0), 0u) << mb;
  EXPECT_EQ(adm("saferdump res").out, "not compiled with TRACK_RESOURCE_USAGE\n");
  EXPECT_NE(adm("dump version").out.find("Statistics counters not reset since launch"),
            std::string::npos);
}

TEST_F(Console, ResetstatsZeroesTheModuleCallCounters) {
  // The 50 calls give the counter a known minimum before the reset, so that the later drop can be
  // told from a counter that never moved.
  ASSERT_NE(adm("test kxnoop 50").out.find("Time to make 50 kxNoOp calls is "),
            std::string::npos);
  // Finds the row that ends in "noOp" and reads its first two columns, the call number and the
  // count. It gives -1 when there is no such row and -2 when the row belongs to another call
  // number; both fail the comparisons below.
  auto noOpCount = [&] {
    const std::string out = adm("dump iocounters").out;
    const size_t p = out.find(" noOp\n");
    if (p == std::string::npos) return -1;
    // Steps back from the name to the start of its row. If the row were the first of the output,
    // rfind would give npos, and adding 1 wraps that to 0, which is the right start.
    const size_t start = out.rfind('\n', p) + 1;
    int call = 0, count = 0;
    sscanf(out.c_str() + start, "%d %d", &call, &count);
    return call == 91 ? count : -2;
  };
  // The dump's own count queries are op 91 calls too: one per call number
  // up to 91 by the time it reads the count of 91.
  const int before = noOpCount();
  // 50 calls from the test and 91 from the dump's own queries make at least 141. It is a lower
  // bound, as other calls may have been counted since launch.
  EXPECT_GE(before, 50 + 91);
  EXPECT_EQ(adm("resetstats").status, 0);
  // After the reset only the dump's own 91 queries are left, so the count is exact: a remnant of
  // the earlier 50 would show here.
  EXPECT_EQ(noOpCount(), 91);
  // The device's own counts, which run on from the start.
  const std::string counts = adm("dump iocounters").out;
  EXPECT_NE(counts.find("\n  call pages of users other than root: requests "), std::string::npos) << counts;
  const std::string version = adm("dump version").out;
  EXPECT_NE(version.find("Statistics counters reset at "), std::string::npos) << version;
  // A dump section that says "never reset" on a new daemon must give the time once resetstats has
  // run, so the reset time is not kept for "dump version" alone.
  EXPECT_NE(adm("dump mb").out.find("[statistics last reset at "), std::string::npos);
}

// Each text in outHas must occur somewhere in stdout, in no particular order. An empty list leaves
// only the status and the presence or absence of the "Unrecognized command" line to be checked.
struct TestCase {
  const char* line;
  std::vector<const char*> outHas;
  bool unrecognised;
  int status = -1;  // -1: 22 when unrecognised, else 0
};

// A subcommand can fail in two ways: its words are not understood, and the output ends by echoing
// the command, or it is understood and reports its own message. Most of the latter still give
// status 0. The cases share one daemon and their order matters: nodefail puts the node in status 3
// before noderecovered brings it to 2.
TEST_F(Console, TestSubcommandsMatchAndAnswer) {
  const TestCase cases[] = {
      {"test", {"invalid test command.\n", "test commands:\n", "  test competingLeaders\n"}, true},
      {"test ?", {"test commands:\n"}, false},
      {"test competingLeaders", {"invalid test command.\n"}, true},
      {"test malloc 0 16 2", {"bad parameters. 0 16 2\n"}, false},
      {"test malloc 4 16", {"missing or invalid parameters. 2 parameters out of 3\n"}, false},
      {"test malloc 4 64 3", {}, false},
      {"test kxnoop 3", {"call kxNoOp 3 times.\n", "Time to make 3 kxNoOp calls is "}, false},
      {"test kxnoop", {}, true},
      {"test recurse 3",
       {"testing recursive calls 3 levels deep\n", "stack size 262144\n", "Level 3: used ",
        "Returned to level 1\n", "Recursion test complete\n"},
       false},
      {"test recurse 100000", {"levels do not fit the command thread's stack"}, false},
      {"test recurse", {"missing or invalid parameter\n"}, false},
      {"test loop0", {}, false},
      {"test loop", {}, true},
      {"test loop -1", {}, true},
      {"test synchtimeout", {}, true},
      {"test maxspin 50", {}, false},
      {"test delayFor", {"Usage: test delayFor seconds\n"}, false},
      {"test delayFor 0", {}, false},
      {"test errlog generic", {}, false},
      {"test errlog pair", {}, false},
      {"test errlog sideways", {}, true},
      {"test svc 1.2.3.4 1", {}, true},
      {"test zvcperf 127.0.0.1 1 0 8", {"Sent 0 messages of 8 bytes using 1 threads in "}, false},
      {"test zvcperf 127.0.0.1 1 1 16000001", {"Invalid data length 16000001. Max length 16000000\n"},
       false},
      {"test hungThread", {"Usage: test hungThread (condVar|mutex)\n"}, false},
      {"test hungThread mutex", {"'hungThread mutex' not yet supported\n"}, false},
      {"test startdms 1", {}, true},
      {"test setacl sg0 x", {"invalid test command.\n"}, true},
      {"test reset iocounters", {}, false},
      {"test gprof on", {}, false},
      {"test gprof sideways", {"Syntax: test gprof (on|off)\n"}, true},
      {"test vcm", {"  Usage: vcm register\n", "         vcm test <number> <filename>\n"}, false},
      {"test vcm revoke -f -n /a",
       {"vcm_peerRevoke: rc 0 file /a rights 0x333 flags 0x3 rele 0.\n"},
       false},
      {"test vcm revoke -n", {}, true},
      {"test vcm obtain -n -d w -s rdw /f",
       {"getOpRights rights completed: rc 0 file /f rights 0x221 flags 0x1 rele 0.\n"},
       false},
      {"test vcm return -r -s rx /f", {}, true},
      {"test vcm create -s dr /d", {"createObject rights completed: rc 0 directory /d rights 0x10.\n"},
       false},
      {"test vcm rele -a /f", {"rele: rc 0.\n"}, false},
      {"test vcm rele /f", {"returnObjHandle: rc 0.\n"}, false},
      {"test vcm test 7 /f", {"Test 7: rc 0 file /f\n"}, false},
      {"test vcm test x /f", {}, true},
      {"test readdesc", {"missing or invalid parameters.\n"}, true},
      {"test readdesc /nonexistent/disk",
       {"reading descriptor from /nonexistent/disk ...\n",
        "error 2 trying to read descriptor.\n"},
       false},
      {"test pinger 9999", {"unknown node\n"}, true},
      {"test pinger", {"invalid test command.\n"}, true},
      {"test breakconn", {"invalid node name/ipaddr \"\".\n"}, false},
      {"test breakconn 10.9.9.9", {"invalid node name/ipaddr \"10.9.9.9\".\n"}, false},
      {"test breakconn 10.9.9.9 110 7", {"cluster index 7 is invalid\n"}, false},
      {"test nodefail", {"invalid node name/ipaddr \"\".\n"}, true},
      {"test nodefail 10.255.0.9", {"invalid node name/ipaddr \"10.255.0.9\".\n"}, true},
      {"test nodefail 127.0.0.1 9", {}, true},
      {"test nodefail 127.0.0.1", {"new node status for ", " is 3.\n"}, false},
      {"test diskwrite /d 1", {"Usage: test diskwrite (disk firstSector nSectors journal|stop)\n"},
       true},
      {"test diskwrite /d 0 4 /j", {"disk writer not started: error 22\n"}, false, 22},
      {"test noderecovered 127.0.0.1 0", {"new node status for ", " is 2.\n"}, false},
  };
  for (const TestCase& c : cases) {
    SCOPED_TRACE(c.line);
    const ProgramRun r = adm(c.line);
    // A status given in the case wins over the default. "test diskwrite /d 0 4 /j" needs this: the
    // command is understood, so no "Unrecognized command" line follows, yet starting the writer
    // fails with 22.
    EXPECT_EQ(r.status, c.status != -1 ? c.status : c.unrecognised ? 22 : 0);
    for (const char* has : c.outHas) EXPECT_NE(r.out.find(has), std::string::npos) << r.out;
    // The first five characters, "test ", are replaced by the fixed text, so "test loop -1"
    // expects "Unrecognized command: test loop -1". The bare "test" has only four characters, and
    // stepping five on would pass its terminator; it gets an empty rest, which leaves a blank
    // before the line break.
    const std::string tail = std::string("Unrecognized command: test ") +
                             (std::string(c.line).size() > 5 ? c.line + 5 : "") + "\n";
    if (c.unrecognised) {
      // The size is checked first because the subtraction is unsigned: on output shorter than tail
      // it would wrap, and compare would throw instead of failing the check.
      EXPECT_TRUE(r.out.size() >= tail.size() &&
                  r.out.compare(r.out.size() - tail.size(), tail.size(), tail) == 0)
          << r.out;
    } else {
      EXPECT_EQ(r.out.find("Unrecognized command"), std::string::npos) << r.out;
    }
  }
}

// The console's answer and the thread's row in the dump are separate events, so the dump is
// repeated until the row shows. One thread is sought through "dump thread all" and the other
// through "dump threads".
TEST_F(Console, TestThreadsShowInTheThreadDump) {
  EXPECT_EQ(adm("test hungThread condVar").out, "'hungThread condVar' created\n");
  EXPECT_TRUE(eventually([&] {
    return adm("dump thread all").out.find("hungThread test thread condVar forever") !=
           std::string::npos;
  }));
  // The timeout of 3600 is far longer than the test, so the thread is still there whenever the
  // dump is taken.
  adm("test synchtimeout 3600");
  EXPECT_TRUE(eventually(
      [&] { return adm("dump threads").out.find("Synch timeout") != std::string::npos; }));
}

// "resume ADDRESS" resumes a suspended thread only: a thread that is not
// suspended is told so and keeps its count, so that its next suspension
// still waits.
TEST_F(Console, ResumeLeavesAThreadThatIsNotSuspendedAsItWas) {
  EXPECT_EQ(adm("test hungThread condVar").out, "'hungThread condVar' created\n");
  std::string addr;
  ASSERT_TRUE(eventually([&] {
    const std::string dump = adm("dump thread all").out;
    const size_t at = dump.find("hungThread test thread condVar forever");
    if (at == std::string::npos) return false;
    // The address stands before the thread's name in the dump, so the search runs backwards from
    // the name and stops at the nearest descriptor, which is this thread's own.
    const size_t desc = dump.rfind(": desc 0x", at);
    if (desc == std::string::npos) return false;
    // ": desc " is seven characters long, so the text taken starts at "0x" and runs to the next
    // blank: ": desc 0x7f10 " yields "0x7f10", a form that "resume" accepts.
    addr = dump.substr(desc + 7, dump.find(' ', desc + 7) - desc - 7);
    return true;
  }));
  const std::string out = adm("resume " + addr).out;
  EXPECT_NE(out.find("is not suspended.\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Resuming thread"), std::string::npos) << out;
  const std::string dump = adm("dump thread all").out;
  // A resume counted ahead of any suspension would be shown in the thread's row; its absence shows
  // that the refused resume left the count alone.
  EXPECT_EQ(dump.find("resumed but not yet suspended"), std::string::npos) << dump;
}

// The disk writer writes through the daemon's disk layer, sector after
// sector in turn, and puts every write into its journal.
TEST_F(Console, TheDiskWriterWritesEachSectorInTurnAndJournalsEveryWrite) {
  const std::string disk = node.root() + "/tmp/written";
  const std::string journal = node.root() + "/tmp/journal";
  {
    std::ofstream f(disk);
    // 64 sectors of zeros leave room on both sides of sectors 10 to 13, so a write that strays
    // past the range lands inside the file, where it can be seen.
    f << std::string(64 * 512, '\0');
  }
  // The numbers are the first sector and how many, so 10 and 4 cover sectors 10 to 13.
  const ProgramRun r = adm("test diskwrite " + disk + " 10 4 " + journal);
  EXPECT_EQ(r.out, "writing sectors 10 to 13 of " + disk + "\n");
  // The first writer is still running, as nothing has stopped it, so the same line must now be
  // refused. Error 16 is EBUSY on Linux.
  EXPECT_NE(adm("test diskwrite " + disk + " 10 4 " + journal).out.find("error 16"),
            std::string::npos)
      << "one writer at a time";
  // Opens the journal anew each time, since the daemon is still adding to it, and counts the
  // "done" lines that hold a 0 field. A journal that does not exist yet counts as 0.
  auto done = [&] {
    std::ifstream in(journal);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.rfind("done ", 0) == 0 && line.find(" 0 ") != std::string::npos;
    return n;
  };
  // Eight finished writes over four sectors taken in turn are two full rounds, so each sector has
  // been written by the time the contents are examined.
  ASSERT_TRUE(eventually([&] { return done() >= 8; })) << node.log();
  EXPECT_EQ(adm("test diskwrite stop").out, "disk writer stopping\n");
  std::ifstream in(journal);
  std::string first, issue;
  std::getline(in, first);
  std::getline(in, issue);
  EXPECT_EQ(first, "open 0");
  // Write number 1 goes to sector 11, the second of the range, not to sector 10.
  EXPECT_EQ(issue.rfind("issue 1 11 ", 0), 0u) << issue;
  EXPECT_EQ(issue.substr(issue.rfind(' ')), " 0") << "no lease outside a cluster";
  std::ifstream written(disk);
  std::string bytes((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  // Sector s starts at byte s * 512, so sector 10 is the 512 bytes from 5120. Each sector of the
  // range must carry the writer's own text.
  for (int s = 10; s < 14; s++) EXPECT_NE(bytes.substr(s * 512, 512).find(" seq "), std::string::npos) << s;
  // Sector 14 is the first one behind the range and must still be all zeros.
  EXPECT_EQ(bytes.substr(14 * 512, 512), std::string(512, '\0'));
}

// The writes of sectors 10 to 13 take three seconds each.
class SlowDiskConsole : public testing::Test, protected ConsoleNode {
 protected:
  void SetUp() override {
    // The fault is given through the daemon's environment, so it has to be set before the daemon
    // starts. This is why the slow disk has a fixture of its own instead of a line in a Console
    // test.
    ASSERT_NO_FATAL_FAILURE(start({{"ORVO_TEST_DISK_FAULT", "latency write 10 4 3000"}}));
  }
};

// The end of the mailboxes waits for every transfer in progress, a plain
// file's too: a write still running when the daemon is told to stop lands
// before the daemon ends.
TEST_F(SlowDiskConsole, AStopWaitsForTheWriteInProgress) {
  const std::string disk = node.root() + "/tmp/slow";
  const std::string journal = node.root() + "/tmp/slowjournal";
  {
    std::ofstream f(disk);
    f << std::string(64 * 512, '\0');
  }
  ASSERT_EQ(adm("test diskwrite " + disk + " 10 4 " + journal).status, 0);
  // The signal may go out only once the journal shows write 1 as issued. With the added delay that
  // write is then still in progress; a signal sent earlier could stop the daemon before there was
  // anything to wait for.
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(journal);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("issue 1 ") != std::string::npos;
  })) << node.log();
  ASSERT_EQ(node.signal(SIGTERM), 0);
  // Status 0 is demanded here, so a daemon killed by the signal, instead of ending in order, fails
  // the test.
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 0) << node.log();
  std::ifstream written(disk);
  std::string bytes((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  // Write 1 goes to sector 11, so its text is sought there. The file began as zeros, which means
  // the text can only come from the write that was in progress at the signal.
  EXPECT_NE(bytes.substr(11 * 512, 512).find(" seq 1"), std::string::npos) << "the write landed";
}

TEST_F(Console, DeadManSwitchMessagesGoToTheDaemonsConsole) {
  // 32 is the first index beyond the accepted 0 to 31. The console prints nothing; the refusal
  // appears in the daemon's log, and that is where these tests look for it.
  EXPECT_EQ(adm("test startdms 32 5").out, "");
  EXPECT_TRUE(node.waitForLog("dms index must be 0 ... 31\n", ProcessStartMs)) << node.log();
  EXPECT_EQ(adm("test iodms 32 2").out, "");
  EXPECT_TRUE(node.waitForLog("Changed nIOsInProgress[32] 0 -> 2\n", ProcessStartMs)) << node.log();
  // The argument is added to the counter, not stored in it: 0 and 2 give 2, then 2 and -2 give 0.
  adm("test iodms 32 -2");
  EXPECT_TRUE(node.waitForLog("Changed nIOsInProgress[32] 2 -> 0\n", ProcessStartMs)) << node.log();
}

// The kernel's file locks come from a program of the installation; its
// failure is told in the dump itself.
TEST_F(Console, FilocksCopiesTheListingProgramsOutput) {
  // The program is not put in place until script() runs, so the first dump meets a missing program
  // and must name its path in the output.
  const std::string prog = node.bin("qedumpfilocks");
  const std::string missing = adm("dump filocks").out;
  EXPECT_EQ(missing.find("Error dumping kernel filocks, rc "), 0u) << missing;
  EXPECT_NE(missing.find("\n" + prog + "\n"), std::string::npos) << missing;

  // A line of 300 characters shows that long output is copied whole, neither cut nor broken by a
  // buffer on the way.
  const std::string longLine(300, 'x');
  // Puts a shell script in the program's place. The file is closed before it is used so that the
  // buffered text is on disk, and it needs the execute bits, which fopen does not give. The ASSERT
  // returns from the lambda only, hence the wrapper at each call.
  auto script = [&](const std::string& body) {
    FILE* f = fopen(prog.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "#!/bin/sh\n%s\n", body.c_str());
    fclose(f);
    chmod(prog.c_str(), 0755);
  };
  ASSERT_NO_FATAL_FAILURE(script("echo " + longLine + "; echo held by 12"));
  EXPECT_EQ(adm("dump filocks").out, longLine + "\nheld by 12\n");
  ASSERT_NO_FATAL_FAILURE(script("echo partial; exit 3"));
  const std::string failed = adm("dump filocks").out;
  // What the program printed before it failed is kept, and the error follows it.
  EXPECT_EQ(failed.find("partial\nError dumping kernel filocks, rc "), 0u) << failed;
  // Only named: the full dump leaves it out.
  EXPECT_EQ(adm("dump all").out.find("partial"), std::string::npos);
}

// The module's statistics record as the console and the dump read it: the
// state word after the 64 entries, times of day in nanoseconds.
TEST_F(Console, VfsStatisticsShowTheModulesStateAndTimes) {
  const time_t now = time(nullptr);
  char year[8];
  // The current year is a coarse check of the time unit: nanoseconds read as another unit would
  // give a date in a different year.
  strftime(year, sizeof year, "%Y", localtime(&now));
  // Two keywords on one line are both carried out. The reset also clears the start time, so the
  // next "show" has a single line and no "started at".
  ASSERT_EQ(adm("vfsstats disable reset").status, 0);
  EXPECT_EQ(adm("vfsstats show").out, "vfs statistics currently disabled\n");
  EXPECT_EQ(adm("dump vfsstats").out,
            "[statistics never reset]\nvfs statistics currently disabled\n");
  ASSERT_EQ(adm("vfsstats enable").status, 0);
  // The console and the daemon's dump read the same record, so both must give the same account of
  // it.
  for (const char* line : {"vfsstats show", "dump vfsstats"}) {
    SCOPED_TRACE(line);
    const std::string out = adm(line).out;
    EXPECT_NE(out.find("vfs statistics currently enabled\nstarted at: "), std::string::npos) << out;
    // While the statistics run, the start time is followed by a duration; once they are disabled,
    // an end time takes that place, as checked further down.
    EXPECT_NE(out.find(std::string(" ") + year + "\n  duration: "), std::string::npos) << out;
    EXPECT_NE(out.find(" name                    calls  time per call     total time\n"),
              std::string::npos)
        << out;
  }
  ASSERT_EQ(adm("vfsstats disable").status, 0);
  const std::string out = adm("vfsstats show all").out;
  EXPECT_NE(out.find("vfs statistics currently disabled\nstarted at: "), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(" ") + year + "\n  ended at: "), std::string::npos) << out;
  // "show all" lists entries without calls too: here "access" has 0 calls and zero times.
  EXPECT_NE(out.find("\n access                      0       0.000000       0.000000\n"),
            std::string::npos)
      << out;
}

// The addresses of the condition variables of that name that "dump condvar"
// lists.
std::vector<std::string> waitedCondvars(const std::string& dump, const std::string& name) {
  std::vector<std::string> out;
  // The quotes and the "at" belong to the pattern, so a name that merely contains the wanted one
  // does not match.
  const std::string head = "  '" + name + "' at ";
  for (size_t p = dump.find(head); p != std::string::npos; p = dump.find(head, p + 1)) {
    // The address is the text from the end of head to the next blank: "  'Unknown' at 0x5580 "
    // yields "0x5580". The search then goes on one character further, so each listed entry is
    // added, in the order of the dump.
    const size_t at = p + head.size();
    out.push_back(dump.substr(at, dump.find(' ', at) - at));
  }
  return out;
}

TEST_F(Console, SignalcondSignalsOnlyAConditionVariableThatIsWaitedUpon) {
  // The test thread's condition variable has no name of its own.
  auto unnamed = [&] { return waitedCondvars(adm("dump condvar").out, "Unknown"); };
  // Other condition variables may be listed as "Unknown" as well, so the test thread's own is
  // recognised as the address that was absent from this earlier list.
  const std::vector<std::string> before = unnamed();
  ASSERT_EQ(adm("test hungThread condVar").out, "'hungThread condVar' created\n");
  std::string added;
  ASSERT_TRUE(eventually([&] {
    for (const std::string& a : unnamed())
      if (std::find(before.begin(), before.end(), a) == before.end()) added = a;
    return !added.empty();
  }));
  const std::string out = adm("signalcond " + added).out;
  EXPECT_EQ(out.find("Signalling condition variable "), 0u) << out;
  EXPECT_EQ(out.find("names no condition variable"), std::string::npos) << out;
  EXPECT_EQ(out.find("Could not acquire"), std::string::npos) << out;
  // The woken thread waits again on the same condition variable.
  EXPECT_TRUE(eventually([&] {
    const std::vector<std::string> now = unnamed();
    return std::find(now.begin(), now.end(), added) != now.end();
  }));
}

// A descriptor replica on a disk file, read by the daemon.
class ConsoleDesc : public sgdesctest::SGDescTest, protected ConsoleNode {
 protected:
  void SetUp() override {
    // This override hides the base class's SetUp, so it has to be called here by name, ahead of
    // the node's start.
    SGDescTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(start());
  }
};

TEST_F(ConsoleDesc, ReaddescDumpsTheReplicaOfADiskFile) {
  StripeGroupDesc sample;
  sgdesctest::buildSample(&sample);
  sgdesctest::DiskFile disk(sgdesctest::encode(sample));
  const std::string path = disk.path();
  const ProgramRun r = adm("test readdesc " + path);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("reading descriptor from " + path + " ...\n    uid 0A000001:5F000000, name "),
            0u)
      << r.out;
  // The last line of the sample's dump. Finding it at the very end shows that the whole descriptor
  // was printed, not only its head.
  const std::string last = "     group  2, addr 3:2000, sectors 480, inode    4, genNum 0x7\n";
  EXPECT_TRUE(r.out.size() > last.size() &&
              r.out.compare(r.out.size() - last.size(), last.size(), last) == 0)
      << r.out;

  // The same sample on a file built with other settings must be refused. The whole output is
  // compared, so nothing of the descriptor may be printed before the error.
  sgdesctest::DiskFile foreign(sgdesctest::encode(sample), 8, 128, false);
  EXPECT_EQ(adm(std::string("test readdesc ") + foreign.path()).out,
            std::string("reading descriptor from ") + foreign.path() +
                " ...\nerror 126 trying to read descriptor.\n");
}

// An interactive session on a pseudo-terminal, as an operator types it.
class Pty {
 public:
  Pty(const std::string& root, pid_t ipcOf) {
    const pid_t parent = getpid();
    // forkpty gives the child a new session with the pseudo-terminal as its controlling terminal
    // and as its standard streams, so the console sees a real terminal, and an interrupt character
    // typed there becomes a signal.
    pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      // A child whose parent has already gone leaves at once. _exit is used because the child is a
      // copy of the test process and must not run its exit handlers or flush its buffers.
      if (getppid() != parent) _exit(126);
      const std::string ns = "/proc/" + std::to_string(ipcOf) + "/ns/ipc";
      const int nsFd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
      // The child joins the daemon's IPC namespace before it becomes the console, since the
      // namespace survives the exec. The daemon's IPC objects would not be visible from another
      // one. The exit codes 124 and 126 tell the two early failures apart.
      if (nsFd < 0 || setns(nsFd, CLONE_NEWIPC) != 0) _exit(124);
      setenv("ORVO_ROOT", root.c_str(), 1);
      execProgram(vlexadm(), "vlexadm", {});
    }
  }
  // Ends and reaps a console that a failed test left running. The check of pid_ matters: it is -1
  // after exitStatus() or a failed fork, and kill with -1 would signal every process it may reach.
  ~Pty() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  void type(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(write(fd_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // Reads until text has been seen; false when the program ended first or
  // went silent for a minute (so that a hang is reported, not waited out).
  bool waitFor(const std::string& text) {
    for (;;) {
      if (seen_.find(text, from_) != std::string::npos) {
        // The search position moves past the match, so waiting for the same prompt again needs a
        // new prompt and is not met by the previous one. Text after the match stays available for
        // the next call.
        from_ = seen_.find(text, from_) + text.size();
        return true;
      }
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, 60000) <= 0) return false;
      char buf[512];
      const ssize_t n = read(fd_, buf, sizeof buf);
      // On Linux, reading the master side fails with EIO once the child's side is closed, so an
      // ended program shows up as -1 as well as 0.
      if (n <= 0) return false;
      seen_.append(buf, static_cast<size_t>(n));
    }
  }
  // Waits for the console to end, so it belongs after a line that ends it, and once per session. A
  // console killed by a signal gives 128 plus the signal, for example 137 for SIGKILL. Clearing
  // pid_ keeps the destructor from signalling a process that is already reaped.
  int exitStatus() {
    int st = 0;
    if (waitpid(pid_, &st, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  const std::string& seen() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  // Everything read so far is kept, also behind from_, so that a failing check can print the whole
  // session.
  std::string seen_;
  size_t from_ = 0;
};

TEST_F(Console, InteractiveSessionRunsLinesUntilQuit) {
  Pty p(node.root(), node.daemon());
  ASSERT_TRUE(p.waitFor("Enter commands (type \"help\" or \"?\" for help):")) << p.seen();
  ASSERT_TRUE(p.waitFor("\nvlexadm> ")) << p.seen();
  p.type("dump version");
  ASSERT_TRUE(p.waitFor("Current daemon version 813, minimum compatible version 806")) << p.seen();
  ASSERT_TRUE(p.waitFor("vlexadm> ")) << p.seen();
  // A line of blanks is no command: it brings a new prompt and no message.
  p.type("   ");
  ASSERT_TRUE(p.waitFor("vlexadm> ")) << p.seen();
  p.type("bogus");
  ASSERT_TRUE(p.waitFor("Invalid command \"bogus\".")) << p.seen();
  ASSERT_TRUE(p.waitFor("vlexadm> ")) << p.seen();
  p.type("quit");
  EXPECT_EQ(p.exitStatus(), 0);
}

TEST_F(Console, InterruptEndsTheSessionWithStatus2) {
  Pty p(node.root(), node.daemon());
  ASSERT_TRUE(p.waitFor("vlexadm> ")) << p.seen();
  // The terminal's interrupt character, as an operator presses it.
  p.type(std::string(1, '\x03'));
  // Status 2 means that the console handled the interrupt and exited by itself; had the signal
  // killed it, exitStatus() would give 130.
  EXPECT_EQ(p.exitStatus(), 2);
}

TEST_F(Console, DebugWordMakesTheSessionInteractive) {
  ProgramOptions o;
  o.ipcOf = node.daemon();
  // The input is one line without a "quit", so the session ends at the end of its input, and that
  // must count as success. The prompt is expected although no terminal is involved.
  o.input = "dump version\n";
  const ProgramRun r = runProgram(vlexadm(), {"dump", "-debug"}, node.root(), o);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\nvlexadm> "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Current daemon version 813"), std::string::npos) << r.out;
}

TEST_F(Console, ShutdownStopsTheDaemon) {
  // The pid is noted before the shutdown, because the console's message must name exactly this
  // process.
  const pid_t daemon = node.daemon();
  const ProgramRun r = adm("shutdown");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Shutting down!\n'shutdown' command about to kill process " +
                            std::to_string(daemon) + "\n",
                        0),
            0u)
      << r.out;
  EXPECT_NE(node.waitDaemon(ProcessStartMs), -1);
  // The short form of the same command, now without a daemon: the announcement still goes to
  // stdout, and only then does the missing daemon show, on stderr and with status 127.
  const ProgramRun again = adm("sd");
  EXPECT_EQ(again.out, "Shutting down!\n");
  EXPECT_EQ(again.err, "vlexadm: vlex daemon not running\n");
  EXPECT_EQ(again.status, 127);
  const ProgramRun dump = adm("dump version");
  EXPECT_EQ(dump.err, "vlexadm: vlex daemon not running\n");
  EXPECT_EQ(dump.status, 127);
}

// A shutdown that finds no daemon ends the command, not the session.
TEST_F(Console, ShutdownWithoutADaemonEndsOnlyTheCommand) {
  Pty p(node.root(), node.daemon());
  ASSERT_TRUE(p.waitFor("vlexadm> ")) << p.seen();
  // The session was opened while the daemon ran; a second console now stops it, so the open
  // session learns of this only when its next command looks for the daemon.
  ASSERT_EQ(adm("shutdown").status, 0);
  ASSERT_NE(node.waitDaemon(ProcessStartMs), -1);
  p.type("shutdown");
  ASSERT_TRUE(p.waitFor("vlex daemon not running")) << p.seen();
  ASSERT_TRUE(p.waitFor("vlexadm> ")) << p.seen();
  p.type("quit");
  EXPECT_EQ(p.exitStatus(), 0);
}

// The daemon's row shows the segment's pin code, 0 ("T") from its layout,
// beside its pin sizes.
TEST_F(Console, ShowprocsShowsThePinCode) {
  const std::string out = adm("showprocs").out;
  char pid[16];
  // The pid is right-aligned in six columns, so 812 becomes "   812  ". Together with the line
  // break sought before it, this matches only at the start of a row, not a number elsewhere in the
  // table.
  snprintf(pid, sizeof pid, "%6d  ", node.daemon());
  const size_t at = out.find(std::string("\n") + pid);
  ASSERT_NE(at, std::string::npos) << out;
  // pid, two blanks, the 16-column name, three blanks, the code.
  EXPECT_EQ(out.substr(at + 1 + 6 + 2 + 16 + 3, 2), "T ") << out;
}

TEST_F(Console, CleanupLeavesNoSegmentBehind) {
  const ProgramRun r = adm("cleanup");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Cleaning up!\n", 0), 0u) << r.out;
  // Cleanup ends a running daemon as well, so the test waits for that before it looks for the
  // segment.
  EXPECT_NE(node.waitDaemon(ProcessStartMs), -1) << r.err;
  EXPECT_EQ(adm("showtrace").err, "vlexadm: vlex daemon not running\n") << r.err;
}

}  // namespace

namespace {

// Gives the names, without the folder, of the entries that begin with "internaldump." (13
// characters). A folder that does not exist gives an empty list, like one without dumps. The order
// is that of readdir, so callers should not rely on it.
std::vector<std::string> dumpFiles(const std::string& dir) {
  std::vector<std::string> found;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (strncmp(e->d_name, "internaldump.", 13) == 0) found.push_back(e->d_name);
    closedir(d);
  }
  return found;
}

// The daemon hit by a fault it provokes itself, with the dump folder as
// the case prepares it before the start.
struct FaultDumpCase {
  const char* what;
  mode_t folderMode;  // 0: the daemon makes the folder
  bool written;
  int signal;  // SIGSEGV: raised by "test sigsegv"; else sent to the daemon
};

// Each case has a node of its own, since the fault ends the daemon and the folder must be in its
// final state before the daemon starts. That is also why the Console fixture, which starts the
// daemon in SetUp, is not used.
TEST(InternalDump, FatalSignalWritesTheFullDumpIntoASafeFolder) {
  const FaultDumpCase cases[] = {
      {"folder made by the daemon", 0, true, SIGSEGV},
      {"root's folder, closed to others", 0750, true, SIGSEGV},
      {"folder that others may write", 0777, false, SIGSEGV},
      {"folder that its group may write", 0770, false, SIGSEGV},
      {"a bad system call", 0, true, SIGSYS},
  };
  for (const FaultDumpCase& c : cases) {
    SCOPED_TRACE(c.what);
    VlexdNode node;
    const std::string dir = node.root() + "/tmp/vlex";
    if (c.folderMode != 0) {
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      // mkdir's mode is reduced by the umask, so 0777 could become 0755 and the case would no
      // longer have a folder that others may write. chmod sets the mode exactly.
      ASSERT_EQ(chmod(dir.c_str(), c.folderMode), 0);
    }
    ASSERT_TRUE(node.startKernel());
    const pid_t daemon = node.startDaemon();
    ASSERT_TRUE(node.waitForLog("vlexd ready", ProcessStartMs)) << node.log();
    ProgramOptions o;
    o.ipcOf = daemon;
    if (c.signal == SIGSEGV)
      runProgram(vlexadm(), {"test", "sigsegv"}, node.root(), o);
    else
      kill(daemon, c.signal);
    EXPECT_NE(node.waitDaemon(ProcessStartMs), -1);
    const std::vector<std::string> files = dumpFiles(dir);
    if (!c.written) {
      EXPECT_TRUE(files.empty());
      // A refused folder must leave a reason in the daemon's log, so that a missing dump can be
      // explained.
      EXPECT_NE(node.log().find("is not root's or is writable by others"), std::string::npos)
          << node.log();
      continue;
    }
    // Exactly one file: the fault must not produce a second dump, and the checks below read
    // files[0].
    ASSERT_EQ(files.size(), 1u) << node.log();
    const std::string suffix = ".signal." + std::to_string(daemon) + ".";
    EXPECT_NE(files[0].find(suffix), std::string::npos) << files[0];
    struct stat st;
    ASSERT_EQ(stat((dir + "/" + files[0]).c_str(), &st), 0);
    // The mask drops the file type bits. Only the owner may read or write the dump, whatever the
    // mode of the folder.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = readFile(dir + "/" + files[0]);
    EXPECT_EQ(text.rfind("Data structure dump ", 0), 0u) << text.substr(0, 200);
    EXPECT_NE(text.find("\n===== dump thread all =====\n"), std::string::npos);
    EXPECT_NE(text.find("Signal " + std::to_string(c.signal) + " at location 0x"),
              std::string::npos)
        << "the banner";
    // The closing header comes last in a full dump, so its presence shows that the dump ran to its
    // end inside the failing daemon.
    EXPECT_NE(text.find("\n===== dump complete =====\n"), std::string::npos);
  }
}

}  // namespace
