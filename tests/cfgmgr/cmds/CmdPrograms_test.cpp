// The thin command programs as an administrator runs them: against a real
// vlexd (zvctl, readiness, empty rows), with no daemon at all, and against
// a fake daemon that shows exactly what each program sent and answers
// with a chosen result.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Eventually.h"
#include "cfgmgr/cmds/ThinCommands.h"
#include "cfgmgr/cmds/CmdRun.h"
#include "vlexd/VlexdNode.h"

namespace {

// Compared with the whole of a program's standard error, so any further output fails the test too.
constexpr const char* NoDaemon = "Failed to connect to file system daemon: Connection refused\n";

// A helper with two roles: "seg" reads or sets a field of the running daemon's segment, and
// "daemon" takes the daemon's place.
std::string cmdfake() { return std::string(ORVO_BUILD_DIR) + "/tests/cfgmgr/cmds/cmdfake"; }

// A node with vlexkernel and the real vlexd, ready for commands.
class DaemonNode : public testing::Test {
 protected:
  // The daemon starts after the kernel process, and the wait for its log line keeps a test from
  // sending commands too early. A failed ASSERT here skips the test body.
  void SetUp() override {
    ASSERT_TRUE(node.startKernel());
    node.startDaemon();
    ASSERT_TRUE(node.waitForLog("vlexd ready", ProcessStartMs)) << node.log();
  }
  // ipcOf is overwritten with this node's daemon whatever the caller set; the other options pass
  // through.
  ProgramRun run(const std::string& prog, const std::vector<std::string>& args,
                 ProgramOptions o = {}) {
    o.ipcOf = node.daemon();
    return runProgram(thinProgram(prog), args, node.root(), o);
  }
  // Without a value the field is only read. The return is what the helper printed, newline
  // included, so callers compare with "0\n"; its exit status is dropped.
  std::string seg(const std::string& field, const std::string& value = "") {
    std::vector<std::string> args{"seg", field};
    if (!value.empty()) args.push_back(value);
    ProgramOptions o;
    o.ipcOf = node.daemon();
    return runProgram(cmdfake(), args, node.root(), o).out;
  }
  VlexdNode node;
};

TEST_F(DaemonNode, ZvctlShowsAndChangesLiveValues) {
  ProgramRun r = run("zvctl", {"showCfgValue", "maxMBpS"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "150\n");

  r = run("zvctl", {"setCfgValue", "maxMBpS", "300"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Each run is a new process, so the 300 comes from the daemon. The name matches in any case.
  EXPECT_EQ(run("zvctl", {"showCfgValue", "MAXMBPS"}).out, "300\n");

  // A value the kernel module reads lives in the shared header.
  r = run("zvctl", {"setCfgValue", "writebehindThreshhold", "1048576"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Read from the segment and not through zvctl, which shows that the value was stored there.
  EXPECT_EQ(seg("writebehind"), "1048576\n");
  EXPECT_EQ(run("zvctl", {"showCfgValue", "writebehindthreshhold"}).out, "1048576\n");

  // Below the live bound: clamped, with the message on the daemon's console.
  r = run("zvctl", {"setCfgValue", "mmapKprocs", "1"});
  // A clamped value is no failure: the status is 0, and the 1 is stored as 2.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(run("zvctl", {"showCfgValue", "mmapkprocs"}).out, "2\n");

  // Every pair is tried; the result is the last failure's.
  r = run("zvctl", {"setCfgValue", "maxMBpS", "400", "pagepool", "1", "maxFileCleaners", "9"});
  EXPECT_EQ(r.status, 22);
  EXPECT_EQ(r.out, "pagepool must be set using zvchpool command.\n");
  // The refused pagepool stands between these two pairs; the one before it and the one after it
  // both took effect.
  EXPECT_EQ(run("zvctl", {"showCfgValue", "maxMBpS"}).out, "400\n");
  EXPECT_EQ(run("zvctl", {"showCfgValue", "maxFileCleaners"}).out, "9\n");
}

// status is the exit status and out the whole standard output; standard error is shown only when
// the status is wrong.
struct ZvctlCase {
  std::vector<std::string> args;
  int status;
  const char* out;
};

TEST_F(DaemonNode, ZvctlAnswersEverySubcommandAsSpecified) {
  const char* usage =
      "Usage: zvctl {showCfgValue var | setCfgValue var val [var val ...] | quorumState [-q]} \n";
  // The rows share one daemon and run in order, so the order matters: unmountOnDiskFail shows meta
  // because an earlier row set it. A value that is not allowed, such as "sometimes", gets the same
  // text as an unknown name. The subcommand of 32 characters ends with 22 but, unlike the short
  // unknown one, prints no usage.
  const ZvctlCase cases[] = {
      {{"setCfgValue", "pagepool", "128M"}, 22, "pagepool must be set using zvchpool command.\n"},
      {{"setCfgValue", "maxblocksize", "1M"}, 22,
       "maxblocksize must be set using zvchpool command.\n"},
      {{"setCfgValue", "prefetchPct", "30"}, 22, "prefetchPct cannot be set dynamically.\n"},
      {{"setCfgValue", "subnets", "10.0.0.0"}, 22, "Unknown config name: subnets\n"},
      {{"setCfgValue", "nosuchkey", "1"}, 22, "Unknown config name: nosuchkey\n"},
      {{"setCfgValue", "zzz", "1"}, 22, "Unknown config name: zzz\n"},
      {{"setCfgValue", "maxMBpS"}, 22, "maxMBpS must have a value.\n"},
      {{"setCfgValue", "unmountOnDiskFail", "sometimes"}, 22,
       "Unknown config name: unmountOnDiskFail\n"},
      {{"setCfgValue", "tiebreakerdisks", "d1;d2"}, 22,
       "tiebreakerdisks cannot be set dynamically.\n"},
      {{"setCfgValue", "unmountOnDiskFail", "meta"}, 0, ""},
      {{"showCfgValue", "unmountOnDiskFail"}, 0, "meta\n"},
      {{"showCfgValue", "comm_protocol"}, 0, "TCP\n"},
      {{"showCfgValue", "clusterType"}, 0, "SINGLE\n"},
      {{"showCfgValue", "multinode"}, 0, "1\n"},
      {{"showCfgValue", "pinmaster"}, 0, "stack:256K data:4096K\n"},
      {{"showCfgValue", "subnets"}, 22, ""},
      {{"showCfgValue", "nosuchkey"}, 22, ""},
      {{"quorumState"}, 0, "1:1:1:Active\n"},
      {{"quorumState", "-q"}, 0, ""},
      {{"clusternodeinfo"}, 0,
       "Number of nodes defined in the cluster:            1\n"
       "Number of local nodes active in the cluster:       1\n"
       "Number of remote nodes joined in this cluster:     0\n"
       "Number of quorum nodes defined in the cluster:     1\n"
       "Number of quorum nodes active in the cluster:      1\n"
       "Quorum = 1, Quorum achieved\n"},
      {{"rereadnodelist"}, 0, ""},
      {{"rereadcontactnodes"}, 22, usage},
      {{"uidinvalidate", "a"}, 22, usage},
      {{"frobnicate"}, 22, usage},
      {{}, 22, usage},
      {{std::string(32, 'x')}, 22, ""},
  };
  for (const ZvctlCase& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const ProgramRun r = run("zvctl", c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(DaemonNode, CommandsWaitForQuorumAndReadiness) {
  // The two flags fall one after the other. With only accepting at 0 the message is the short one;
  // once ready is 0 as well, it adds the wait for quorum. The status is 11, EAGAIN on Linux, both
  // times.
  ASSERT_EQ(seg("accepting", "0"), "0\n");
  ProgramRun r = run("zvquotaon", {});
  EXPECT_EQ(r.status, 11);
  EXPECT_EQ(r.err, "The vlexd daemon is not ready to handle commands yet.\n");

  ASSERT_EQ(seg("ready", "0"), "0\n");
  r = run("zvquotaon", {});
  EXPECT_EQ(r.status, 11);
  EXPECT_EQ(r.err, "The vlexd daemon is not ready to handle commands yet. Waiting for quorum.\n");
  // The control command is served all the same, and reports the state
  // (668, no quorum, reaches the program as 116).
  r = run("zvctl", {"quorumState"});
  EXPECT_EQ(r.status, 116);
  // Against the 1:1:1:Active of a ready node, the second number has dropped to 0.
  EXPECT_EQ(r.out, "1:0:1:Initial\n");
  EXPECT_EQ(run("zvctl", {"showCfgValue", "maxMBpS"}).out, "150\n");

  // ready comes back first and accepting is still 0, so quorumState reports 11 and no longer the
  // missing quorum.
  seg("ready", "1");
  r = run("zvctl", {"quorumState"});
  EXPECT_EQ(r.status, 11);
  seg("accepting", "1");
  // With both flags set the command gets past the readiness check and ends with 22, as a command
  // without a handler does.
  EXPECT_EQ(run("zvquotaon", {}).status, 22);
}

TEST_F(DaemonNode, CommandsWithoutHandlerEndWith22AndLogByGroup) {
  // Group A logs the command and its error, group B nothing.
  EXPECT_EQ(run("zvquotaon", {"-a"}).status, 22);
  EXPECT_EQ(run("zvlsquota", {"-u", "root"}).status, 22);
  EXPECT_EQ(run("zvctl", {"quorumState"}).status, 0);
  // The daemon writes its log from another process, so the test waits for the line before it takes
  // a copy of the log.
  ASSERT_TRUE(node.waitForLog("Command: err 22: zvquotaon -a \n", ProcessStartMs)) << node.log();
  const std::string log = node.log();
  EXPECT_NE(log.find("Command: zvquotaon -a \n"), std::string::npos) << log;
  EXPECT_NE(log.find("Invalid argument"), std::string::npos) << log;
  // zvlsquota failed with 22 just like zvquotaon, yet its group leaves no trace of the command or
  // of the error.
  EXPECT_EQ(log.find("zvlsquota"), std::string::npos) << log;
  EXPECT_EQ(log.find("Command: zvctl"), std::string::npos) << log;

  // An argument that holds newlines and escapes logs as one line of its
  // own: it forges no other.
  EXPECT_EQ(run("zvquotaon", {"x\nCommand: forged\r\\x0A"}).status, 22);
  // The newline is logged as \x0A and the carriage return as \x0D. The backslash itself becomes
  // \x5C, so an argument that contains the four characters \x0A stays distinct from a real
  // newline.
  ASSERT_TRUE(node.waitForLog("Command: err 22: zvquotaon x\\x0ACommand: forged\\x0D\\x5Cx0A \n",
                              ProcessStartMs))
      << node.log();
  EXPECT_EQ(node.log().find("\nCommand: forged"), std::string::npos) << node.log();

  // A device that the cluster's definition does not name.
  node.defineLoopbackNodeList();
  VlexdNode::writeFile(node.etc("fsoptions"), "fs1 rw,disks=d1\n", 0644);
  const ProgramRun r = run("zvlsfs", {"fs0"});
  // The definition names only fs1, so fs0 ends with 19 and not with the 22 of a command that gets
  // as far as its missing handler.
  EXPECT_EQ(r.status, 19);
  EXPECT_NE(r.err.find("No such device\n"), std::string::npos) << r.err;
  // An option where the device belongs reaches the handler (none here).
  EXPECT_EQ(run("zvchfs", {"-h"}).status, 22);
}

TEST(ThinPrograms, WithoutDaemonEveryProgramExits127) {
  VlexKernelProcess scratch;  // a root with no device in it
  for (int i = 0; i < thinCommandCount(); i++) {
    const ThinCommand& c = thinCommands()[i];
    SCOPED_TRACE(c.program);
    const ProgramRun r = runProgram(thinProgram(c.program), {"fs0"}, scratch.root());
    // Each program gets the same single argument and must print the connection message and nothing
    // else.
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.err, NoDaemon);
    EXPECT_EQ(r.out, "");
  }
}

struct LimitCase {
  const char* program;
  std::vector<std::string> args;
  bool refused;  // for a caller other than root
};

// No daemon runs, so the status tells how far a program came: 127 means that its arguments were
// accepted and the connection failed, 1 that it stopped before it tried to connect.
TEST(ThinPrograms, NonRootArgumentLimitsNeverReachTheDaemon) {
  VlexKernelProcess scratch;
  // In these rows a device alone passes, and so does a device with just -q. Another option, or a
  // word after -q, is refused.
  const LimitCase cases[] = {
      {"zvsnaplatest", {"fs0"}, false},
      {"zvsnaplatest", {"fs0", "-q"}, false},
      {"zvsnaplatest", {"fs0", "-s"}, true},
      {"zvsnaplatest", {"fs0", "-q", "x"}, true},
      {"zvsnapdircmd", {"fs0", "-q"}, false},
      {"zvsnapdircmd", {"fs0", "-r", "snaps"}, true},
      {"zvlssnapshot", {"fs0"}, false},
      {"zvlssnapshot", {"fs0", "-d"}, true},
  };
  constexpr uid_t Nobody = 65534;
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.args.back());
    ProgramOptions user;
    user.uid = Nobody;
    ProgramRun r = runProgram(thinProgram(c.program), c.args, scratch.root(), user);
    if (c.refused) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, std::string(c.program) + ": Operation not permitted\n");
    } else {
      EXPECT_EQ(r.status, 127);
      EXPECT_EQ(r.err, NoDaemon);
    }
    // Root may pass anything.
    r = runProgram(thinProgram(c.program), c.args, scratch.root());
    EXPECT_EQ(r.status, 127);
  }
}

// A fake daemon that prints each request and its arguments and ends
// every command with the result in resultFile.
class FakeDaemon : public testing::Test {
 protected:
  // The result file exists before the fake daemon starts. Its first line of output is taken here,
  // so a test that calls line() begins with the first request.
  void SetUp() override {
    ASSERT_TRUE(kernel.start());
    resultFile = kernel.root() + "/result";
    setResult(0);
    fake = std::make_unique<LiveChild>(cmdfake(), std::vector<std::string>{"daemon", "@" + resultFile},
                                       kernel.root());
    const std::string ready = fake->line();
    ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
  }
  // The stream closes at the end of the statement, so the value is in the file before the next
  // program runs, and the fake daemon needs no restart.
  void setResult(long v) { std::ofstream(resultFile) << v << "\n"; }
  ProgramRun run(const std::string& prog, const std::vector<std::string>& args,
                 ProgramOptions o = {}) {
    o.ipcOf = fake->pid();
    return runProgram(thinProgram(prog), args, kernel.root(), o);
  }
  VlexKernelProcess kernel;
  std::string resultFile;
  // A pointer, so that a test can stop this process and start another. Members are destroyed in
  // reverse order, so it ends before the kernel process it runs on.
  std::unique_ptr<LiveChild> fake;
};

TEST_F(FakeDaemon, EveryProgramSendsItsCodeAndName) {
  for (int i = 0; i < thinCommandCount(); i++) {
    const ThinCommand& c = thinCommands()[i];
    SCOPED_TRACE(c.program);
    const ProgramRun r = run(c.program, {"fs0"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Only programs whose table row takes the name from the first argument or by zvstatus's rule
    // put the device in the request; for the others the name stays empty.
    const std::string name = c.name == ThinName::Arg1 || c.name == ThinName::Status ? "fs0" : "";
    char expect[160];
    // Ends at pid=, because the number differs in each run; the request is compared only up to
    // there.
    snprintf(expect, sizeof expect, "request code=%d name=[%s] addr=127.0.0.1 token=yes pid=", c.code,
             name.c_str());
    const std::string request = fake->line();
    EXPECT_EQ(request.rfind(expect, 0), 0u) << request;
    // The request is 36 bytes plus the name: 39 with fs0, 36 without a name.
    EXPECT_NE(request.find(" length=" + std::to_string(36 + name.size())), std::string::npos)
        << request;
    // The fake daemon prints two lines for each command. Both are read even where the second is
    // not compared, or the next program would be checked against a leftover line.
    const std::string args = fake->line();
    if (c.extra != ThinExtra::ListQuota) {
      EXPECT_EQ(args, std::string("args argc=2 [") + c.program + "] [fs0]");
    }
  }
}

// name is the device the request must carry, result what the fake daemon answers and status what
// the program then exits with.
struct StatusCase {
  std::vector<std::string> args;
  const char* name;
  long result;
  int status;
};

TEST_F(FakeDaemon, ZvstatusNamesItsDeviceAndMapsResults) {
  // With -m in first place the results 5, 126 and 218 all become 2, while 22 passes unchanged.
  // Without it 218 stays 218. The option counts only in front: "fs0 -m" sends no device name, and
  // its 5 stays 5.
  const StatusCase cases[] = {
      {{}, "", 0, 0},
      {{"-1"}, "", 0, 0},
      {{"-m"}, "", 0, 0},
      {{"fs0"}, "fs0", 218, 218},
      {{"-m", "fs0"}, "fs0", 5, 2},
      {{"-m", "fs0"}, "fs0", 126, 2},
      {{"-m", "fs0"}, "fs0", 218, 2},
      {{"-m", "fs0"}, "fs0", 22, 22},
      {{"fs0", "-m"}, "", 5, 5},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + std::to_string(c.result));
    setResult(c.result);
    const ProgramRun r = run("zvstatus", c.args);
    EXPECT_EQ(r.status, c.status);
    const std::string request = fake->line();
    EXPECT_NE(request.find(std::string("name=[") + c.name + "]"), std::string::npos) << request;
    // Takes the line with the arguments, so the next case starts at its own request.
    fake->line();
  }
}

TEST_F(FakeDaemon, ResultsBecomeExitStatuses) {
  // An exit status keeps eight bits, so 256 and 512 would end as 0 and look like success; they
  // become 255 instead. 257 keeps its low byte, 1, and -1 gives 255.
  const std::pair<long, int> cases[] = {{0, 0}, {74, 74}, {256, 255}, {512, 255}, {257, 1}, {-1, 255}};
  for (auto [result, status] : cases) {
    SCOPED_TRACE(result);
    setResult(result);
    EXPECT_EQ(run("zvctl", {"x"}).status, status);
    fake->line();
    fake->line();
  }
}

TEST_F(FakeDaemon, ZvlsquotaSendsTheCallersIdentity) {
  ProgramOptions o;
  o.groups = {5, 100};
  o.uid = 0;
  ProgramRun r = run("zvlsquota", {"-g"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  fake->line();
  // After the caller's own arguments come the user ID 0, the groups 5 and 100, and last the number
  // of groups, 2.
  EXPECT_EQ(fake->line(), "args argc=6 [zvlsquota] [-g] [0] [5] [100] [2]");

  // getgroups refuses a caller in more groups than it takes.
  std::vector<gid_t> many;
  // 33 groups, 1000 to 1032, one more than the program has room for. It fails before it sends
  // anything, so no line of the fake daemon is read for this run.
  for (gid_t g = 1000; g < 1033; g++) many.push_back(g);
  o.groups = many;
  r = run("zvlsquota", {}, o);
  EXPECT_EQ(r.status, 22);

  // 32 groups fit, but not with so many arguments as well.
  many.pop_back();
  o.groups = many;
  // The name, 19 options, the user ID, 32 groups and their count make 1 + 19 + 1 + 32 + 1 = 54
  // words. That is one too many and gives 7, E2BIG on Linux; with one option fewer the 53 words
  // pass.
  std::vector<std::string> args(19, "-v");
  r = run("zvlsquota", args, o);
  EXPECT_EQ(r.status, 7);
  args.pop_back();
  r = run("zvlsquota", args, o);
  EXPECT_EQ(r.status, 0) << r.err;
  fake->line();
  const std::string sent = fake->line();
  EXPECT_EQ(sent.rfind("args argc=53 ", 0), 0u) << sent;
}

TEST_F(FakeDaemon, OnlyTheDaemonWithTheTokenCanPlayTheDaemon) {
  // Stops the first fake daemon before the next one starts. The assignment alone would start the
  // new process first and leave both running for a moment.
  fake.reset();
  fake = std::make_unique<LiveChild>(cmdfake(), std::vector<std::string>{"daemon", "impostor"},
                                     kernel.root());
  ASSERT_EQ(fake->line().rfind("ready ", 0), 0u);
  // The strangers' connections come first, one of them silent until the
  // daemon is done; the program answers only the daemon that proves the
  // request's token, and names each stranger it refused.
  const ProgramRun r = run("zvctl", {"showCfgValue", "maxMBpS"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string refused =
      "Refused a connection from 127.0.0.1: it did not prove the request's token.\n";
  // One line for each of the two strangers, and nothing else on standard error; the command itself
  // still succeeds.
  EXPECT_EQ(r.err, refused + refused);
  fake->line();
  EXPECT_EQ(fake->line(), "args argc=3 [zvctl] [showCfgValue] [maxMBpS]");
}

}  // namespace
