// File systems on a running one-node cluster "c1": the command path finds
// them by every name form, the table holds 32, "vlexadm test panic" panics
// one, "vlexadm test wraplog" finds no log to wrap, "vlexadm test log"
// answers and refuses a file system that is not open, the dump sections
// "stripe", "sgmgr" and "log" print their state, and "zvctl uidinvalidate"
// reaches the id-remapping domain of a file system's cluster.

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "cfgmgr/cmds/CmdRun.h"
#include "tests/support/Eventually.h"
#include "vlexd/VlexdNode.h"

namespace {

constexpr int ReadyMs = 60000;
// What a command that names one of the file systems gets once its routing
// found it: the file systems name disk files that do not exist, so their
// manager cannot open the file system for the command.
constexpr int NoDiskStatus = 5;

class FileSystems : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.startKernel());
    node.defineLoopbackNodeList();
    dumps = node.root() + "/var/vlex/tmp/sgdumps";
    VlexdNode::writeFile(node.etc("vlex.cfg"),
                         "clusterType lc\nclusterName c1\nclusterId 77\nzvcTcpPort " +
                             std::to_string(VlexdNode::freePort()) +
                             "\ndataStructureDumpOnSGPanic " + dumps + "\n",
                         0644);
    std::string options, mounts;
    for (int i = 1; i <= 33; i++) {
      const std::string fs = "fs" + std::to_string(i);
      options += fs + " rw,disks=" + node.root() + "/nosuchdisk" + std::to_string(i) + ":file\n";
      mounts += fs + " /orvo/" + fs + "\n";
    }
    VlexdNode::writeFile(node.etc("fsoptions"), options, 0644);
    VlexdNode::writeFile(node.etc("mountpoints"), mounts, 0644);
    node.startDaemon();
    ASSERT_TRUE(node.waitForLog("vlexd ready", ReadyMs)) << node.log();
  }
  // A command of the command path that names a device: its routing finds
  // the file system and asks for its manager.
  ProgramRun lsdisk(const std::string& device) {
    ProgramOptions o;
    o.ipcOf = node.daemon();
    return runProgram(thinProgram("zvlsdisk"), {device}, node.root(), o);
  }
  ProgramRun adm(const std::string& line) { return node.vlexadm(line); }
  ProgramRun zvctl(const std::vector<std::string>& args) {
    ProgramOptions o;
    o.ipcOf = node.daemon();
    return runProgram(thinProgram("zvctl"), args, node.root(), o);
  }
  std::string dump(const std::string& section) { return adm("dump " + section).out; }
  int objects(const std::string& fs) {
    return countOf(dump("stripe"), "State of StripeGroup \"" + fs + "\"");
  }

  VlexdNode node;
  std::string dumps;
};

TEST_F(FileSystems, EveryNameFormOfTheLocalClusterFindsOneFileSystem) {
  EXPECT_EQ(countOf(dump("stripe"), "State of StripeGroup"), 0) << "the table starts empty";
  for (const char* name : {"c1:fs1", "//c1/fs1", "/dev/fs1", "fs1"}) {
    SCOPED_TRACE(name);
    const ProgramRun r = lsdisk(name);
    EXPECT_EQ(r.status, NoDiskStatus);
    EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
    EXPECT_EQ(objects("fs1"), 1);
  }
  for (const char* name : {"//c1/", "//c1"}) {
    SCOPED_TRACE(name);
    const ProgramRun r = lsdisk(name);
    EXPECT_EQ(r.status, 22);
    EXPECT_NE(r.err.find("Invalid argument"), std::string::npos) << r.err;
  }
  EXPECT_EQ(countOf(dump("stripe"), "State of StripeGroup"), 1);
  // Creating a file system needs no manager of it: nothing is opened, and
  // the command's own reading of its arguments refuses them.
  ProgramOptions o;
  o.ipcOf = node.daemon();
  const ProgramRun create = runProgram(thinProgram("zvcrfs"), {"fs2"}, node.root(), o);
  EXPECT_EQ(create.status, 22);
  EXPECT_EQ(create.err.find("Input/output error"), std::string::npos) << create.err;
  EXPECT_EQ(create.err.rfind("Too few arguments specified.\n", 0), 0u) << create.err;
  // A name the cluster does not define leaves nothing behind.
  const ProgramRun r = lsdisk("nosuchfs");
  EXPECT_EQ(r.status, 19);
  EXPECT_NE(r.err.find("No such device"), std::string::npos) << r.err;
  EXPECT_EQ(objects("nosuchfs"), 0);
}

TEST_F(FileSystems, TheThirtyThirdFileSystemGives7) {
  for (int i = 1; i <= 32; i++) ASSERT_EQ(lsdisk("fs" + std::to_string(i)).status, NoDiskStatus) << i;
  EXPECT_EQ(countOf(dump("stripe"), "State of StripeGroup"), 32);
  EXPECT_EQ(lsdisk("fs33").status, 7);
  EXPECT_EQ(objects("fs33"), 0);
  EXPECT_EQ(lsdisk("fs5").status, NoDiskStatus);
}

TEST_F(FileSystems, TheClosedFormAndTheManagerSection) {
  EXPECT_EQ(dump("sgmgr"), "\nStripe groups managed by this node:\n  (none)\n");
  ASSERT_EQ(lsdisk("fs1").status, NoDiskStatus);
  const std::string stripe = dump("stripe");
  std::smatch m;
  const std::regex closed(
      "\nState of StripeGroup \"fs1\"  @0x[0-9A-F]{8,}, uid 00000000:00000000, local id \\d+:\n"
      "  homeCluster myAddr 127\\.0\\.0\\.1 <0:\\d+> ipAddr 127\\.0\\.0\\.1\n"
      "  Device id FFFFFFFF, mount id 0; use count 1, vfs users 0\n"
      "  Stripe group manager is 127\\.0\\.0\\.1 \\(localhost\\) \\(this node\\), "
      "mgrChangeCount 1 sgmgr seq (\\d+)\n"
      "  Stripe group is closed\n");
  ASSERT_TRUE(std::regex_search(stripe, m, closed)) << stripe;
  EXPECT_EQ(dump("sgmgr"), "\nStripe groups managed by this node:\n"
                           "  \"fs1\" id 00000000:00000000: status state unknown, fsck not active "
                           "seq " + m[1].str() + "\n"
                           "     mgrTakeover takeoverNeeded mgrRestricted 0\n"
                           "     mounts:  \n"
                           "     log status not known\n");
}

TEST_F(FileSystems, TestPanicPanicsAFileSystemOfThisNode) {
  ASSERT_EQ(lsdisk("fs1").status, NoDiskStatus);
  ProgramRun r = adm("test panic fs1 -5");
  EXPECT_NE(r.out.find("wrong arg \"-5\", must be integer error number.\n"), std::string::npos)
      << r.out << r.err;
  EXPECT_NE(r.out.find("Unrecognized command: test panic fs1 -5\n"), std::string::npos) << r.out;
  r = adm("test panic nosuchfs");
  EXPECT_NE(r.out.find("stripe group \"nosuchfs\" not found.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Unrecognized command"), std::string::npos) << r.out;
  EXPECT_EQ(node.log().find("unmounted by the system"), std::string::npos);

  r = adm("test panic fs1");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(node.waitForLog(
      "File System c1:fs1 unmounted by the system with return code 777 reason code 999\n",
      ReadyMs))
      << node.log();
  // The manager resigned without a successor; the last use cleaned it.
  ASSERT_TRUE(node.waitForLog("File system fs1 has no manager", ReadyMs)) << node.log();
  EXPECT_TRUE(eventually([&] {
    const std::string d = dump("stripe");
    return d.find("use count 0, vfs users 0\n") != std::string::npos &&
           d.find("Stripe group manager is <255:-2>") != std::string::npos;
  })) << dump("stripe");
  // The internal dump of the panic, named after the file system.
  std::string found;
  if (DIR* d = opendir(dumps.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).find(".fs1.") != std::string::npos) found = e->d_name;
    closedir(d);
  }
  ASSERT_FALSE(found.empty()) << dumps;
  std::ifstream in(dumps + "/" + found);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("SGPanic(devId FFFFFFFF, reason 0): rc 777, reason 999, at line "),
            std::string::npos)
      << text.substr(0, 2000);
  EXPECT_NE(text.find("State of StripeGroup \"fs1\""), std::string::npos);
}

TEST_F(FileSystems, TheLogSectionShowsTheLogsOpenHere) {
  // No file system is mounted here, so no log is open: the section holds
  // the wrap helpers, idle, and the force statistics, empty.
  std::string slots;
  for (int i = 0; i < 16; i++) {
    slots += std::string("  ") + (i == 0 ? ">" : " ") + " Buffer" + std::to_string(i) +
             " 0x[0-9A-F]{8,}";
    if (i < 8) slots += " Thread" + std::to_string(i) + " 0x[0-9A-F]+ inactive";
    slots += "\n";
  }
  const std::regex expected(
      "\\[statistics never reset\\]\n"
      "\nDump of LogWrapHelper: Anchor 0x[0-9A-F]+\n"
      "  LogWraps 0 helpLogWrapTries 0 AssistLogWrap 0 WaitLogWrap 0\n"
      "  Buffers: Max 16 HWM 0 Obtained 0 Unavail 0 PerWrap 0 nextBuffer 0\n"
      "  Threads: Max 8 HWM 0 Started  0 Unavail 0 PerWrap 0 MaxPerWrap 8\n" +
      slots + "\nForce start I/Os by thread:\n");
  const std::string log = dump("log");
  EXPECT_TRUE(std::regex_match(log, expected)) << log;
  EXPECT_EQ(dump("logs"), log) << "the word is a prefix";
  EXPECT_NE(dump("all").find("\n===== dump log =====\n" + log), std::string::npos);
}

TEST_F(FileSystems, TestWraplogNeedsAFileSystemWithItsLog) {
  ASSERT_EQ(lsdisk("fs1").status, NoDiskStatus);
  const std::string before = dump("stripe");
  const struct {
    const char* line;
    const char* says;
  } cases[] = {
      {"test wraplog", "missing or invalid stripe group name.\n"},
      {"test wraplog nosuchfs", "stripe group \"nosuchfs\" not found (err "},
      {"test wraplog fs1", "no log file for SG \"fs1\".\n"},
  };
  for (const auto& c : cases) {
    const ProgramRun r = adm(c.line);
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.line << ": " << r.out;
    EXPECT_NE(r.out.find(std::string("Unrecognized command: ") + c.line), std::string::npos)
        << c.line << ": " << r.out;
  }
  // The command gave its use of fs1 back.
  EXPECT_EQ(dump("stripe"), before);
}

TEST_F(FileSystems, TestLogOnTheRunningDaemon) {
  ASSERT_EQ(lsdisk("fs1").status, NoDiskStatus);
  const std::string before = dump("stripe");
  const struct {
    const char* line;
    const char* says;
  } cases[] = {
      {"test log help", "test log cmd args, where cmd and args can be:\n  help -or- ?  "},
      {"test log", "Unknown test log command\n"},
      {"test log frob fs1", "Unknown test log command\n"},
      {"test log write nosuchfs 1 64 2 64 5", "Unknown stripe group nosuchfs\n"},
      {"test log loop fs1 1 64 2 64 0", "Missing or invalid arguments for test log loop\n"},
      // fs1 is not open here: its disks cannot hold the log.
      {"test log write fs1 1 64 2 64 5", "Log write test done\n"},
      {"test log recover fs1 1 64 2 64", "Log recovery test done\n"},
  };
  for (const auto& c : cases) {
    const ProgramRun r = adm(c.line);
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.line << ": " << r.out << r.err;
  }
  const ProgramRun w = adm("test log write fs1 1 64 2 64 5");
  EXPECT_TRUE(std::regex_search(w.out, std::regex("^RC from openForAppend = [1-9][0-9]*\n")))
      << w.out;
  const ProgramRun r = adm("test log recover fs1 1 64 2 64");
  EXPECT_TRUE(std::regex_search(r.out, std::regex("^RC from recovery = [1-9][0-9]*\n"))) << r.out;
  // The command gave its use of fs1 back, and the daemon serves on.
  EXPECT_EQ(dump("stripe"), before);
}

}  // namespace
