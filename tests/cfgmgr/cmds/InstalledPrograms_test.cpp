// Every command program that the build installs, as a new user meets it on
// a node like the one ./dev.sh run starts (fs1 laid out on three disk
// files): run with no arguments and with fs1, each says something, and
// its exit status is 0 only where the command did its work. A command the
// daemon has no handler for shows its usage when it needs arguments and
// got none, else says that it is not available.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cfgmgr/cmds/CmdRun.h"
#include "vlexd/VlexdNode.h"

namespace {

constexpr int ReadyMs = 60000;
constexpr int64_t DiskBytes = 16 << 20;

// What one run must show: its status, and a text that its standard output
// or error begins with.
struct Expect {
  int status;
  const char* out;  // null: not looked at
  const char* err;
};

std::string notAvailable(const std::string& program) {
  return "The " + program + " command is not available on this system.\n";
}

class InstalledPrograms : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.startKernel());
    std::vector<std::string> disks;
    std::string why;
    const VlexdNode::Fs1 made = node.layOutFs1(DiskBytes, &disks, &why);
    if (made == VlexdNode::Fs1::NoDeviceFiles) GTEST_SKIP() << why;
    ASSERT_EQ(made, VlexdNode::Fs1::Made) << why;
    ASSERT_NO_FATAL_FAILURE(install());
    node.startDaemon();
    ASSERT_TRUE(node.waitForLog("vlexd ready", ReadyMs)) << node.log();
  }

  // The commands component installed below the node's root, as ./dev.sh
  // run installs it; the names of the programs it put there.
  void install() {
    const std::string cmd = "DESTDIR='" + node.root() + "' '" ORVO_CMAKE_COMMAND "' --install '" +
                            ORVO_BUILD_DIR "' --component commands 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ASSERT_EQ(pclose(p), 0) << out;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
      const size_t colon = l.find(": ");
      if (l.rfind("-- Installing: ", 0) != 0 && l.rfind("-- Up-to-date: ", 0) != 0) continue;
      const std::string path = l.substr(colon + 2);
      programs.insert(path.substr(path.rfind('/') + 1));
    }
    ASSERT_FALSE(programs.empty()) << out;
  }

  ProgramRun run(const std::string& program, const std::vector<std::string>& args) {
    ProgramOptions o;
    o.ipcOf = node.daemon();
    return runProgram(node.bin(program), args, node.root(), o);
  }

  VlexdNode node;
  std::set<std::string> programs;
};

TEST_F(InstalledPrograms, EachSaysSomethingAndSucceedsOnlyWhereItDidItsWork) {
  // The programs whose commands the daemon serves, or that work on their
  // own: what each shows without arguments and with fs1.
  const std::map<std::string, std::pair<Expect, Expect>> served = {
      {"vlexadm",
       {{0, "\nEnter commands (type \"help\" or \"?\" for help):\n", nullptr},
        {22, "", "Invalid command \"fs1\".\n"}}},
      {"zvctl",
       {{22,
         "Usage: zvctl {showCfgValue var | setCfgValue var val [var val ...] | quorumState [-q]} "
         "\n",
         nullptr},
        {22, "Usage: zvctl ", nullptr}}},
      {"zvchmgr",
       {{22, "Usage: zvchmgr Device [NodeName]\n", "Device argument is missing.\n"},
        {0, "Sending migrate request to current manager node ", nullptr}}},
      // "fs1" names no program: its status on the node, and why.
      {"zvdsh",
       {{22, nullptr, "Invalid argument\n"},
        {1, "localhost: rc 1\nlocalhost: fs1: No such file or directory\n", nullptr}}},
      {"zvauth",
       {{22, nullptr, "Failed to load or initialize security library.\n"},
        {22, nullptr, "Failed to load or initialize security library.\n"}}},
      {"zvpreparedisk",
       {{22, "zvpreparedisk:22:", nullptr}, {22, "zvpreparedisk:22:", nullptr}}},
      {"zvchpool",
       {{0, "Current pool size 65536K = 64.00M\n", nullptr},
        {22, nullptr, "Misplaced or incorrect parameter 'fs1'.\n"}}},
      {"zvcrfs", {{22, "", "Usage: zvcrfs "}, {22, "", "Too few arguments specified.\nUsage: zvcrfs Device "}}},
      {"zvdelfs",
       {{19, "", "Device argument is missing.\n"},
        {0, "All data on following disks of :fs1 will be destroyed:\n", nullptr}}},
  };
  // Unserved commands that take no arguments.
  const std::set<std::string> noArguments = {"zvlsquota", "zvstatus"};

  // The deletion of fs1 comes last: the others run with fs1 as it was.
  std::vector<std::string> order;
  for (const std::string& prog : programs)
    if (prog != "zvdelfs") order.push_back(prog);
  if (programs.count("zvdelfs")) order.push_back("zvdelfs");
  for (const std::string& prog : order) {
    SCOPED_TRACE(prog);
    Expect bare, named;
    std::string bareErr, namedErr;
    if (served.count(prog)) {
      std::tie(bare, named) = served.at(prog);
    } else {
      namedErr = notAvailable(prog);
      named = {22, "", namedErr.c_str()};
      if (prog == "zvdbfs")
        bare = {19, "", "Device argument is missing.\n"};
      else if (noArguments.count(prog))
        bareErr = notAvailable(prog), bare = {22, "", bareErr.c_str()};
      else
        bareErr = "Usage: " + prog + " ", bare = {22, "", bareErr.c_str()};
    }
    for (const auto& [args, e] : {std::pair<std::vector<std::string>, Expect>{{}, bare},
                                  {{"fs1"}, named}}) {
      SCOPED_TRACE(args.empty() ? "no arguments" : "fs1");
      const ProgramRun r = run(prog, args);
      EXPECT_FALSE(r.out.empty() && r.err.empty()) << "said nothing";
      EXPECT_EQ(r.status, e.status) << r.out << r.err;
      if (e.out != nullptr && e.out[0] == '\0') {
        EXPECT_EQ(r.out, "");
      } else if (e.out != nullptr) {
        EXPECT_EQ(r.out.rfind(e.out, 0), 0u) << r.out;
      }
      if (e.err != nullptr) {
        EXPECT_EQ(r.err.rfind(e.err, 0), 0u) << r.err;
      }
    }
  }
  // Every thin program, the console and the disk tool are among them.
  EXPECT_EQ(programs.size(), 40u);
}

// zvdsh runs the program its command line names on the node, with the
// rest of the line as its arguments, and prints what it printed.
TEST_F(InstalledPrograms, TheRemoteShellRunsTheCommandItIsGiven) {
  ProgramRun r = run("zvdsh", {"echo", "fs1", "a;b"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "localhost: fs1 a;b\n") << r.err;
}

}  // namespace
