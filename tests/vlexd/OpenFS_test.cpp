// Opening fs1 for each purpose through the console of a running daemon,
// one fresh node a purpose: what each open makes (the registration, the
// log, the allocation manager, the maps, the ACL file, the quota client)
// against the table of purposes; what a purpose that needs a log it cannot
// have prints, and an open that cannot read inode 0 or that the manager
// refuses; the close's finish while a file is held.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/LogWait.h"
#include "tests/vlexd/Fs1Node.h"

namespace {

struct Row {
  int what;
  const char* name;
  int err;
  // registered log allocMgr maps acl, then what is open after it: log,
  // inode file, inode map.
  const char* made;
  const char* open;
};

// A node that registers learns its manager, which is itself; fsck's own
// opens never register, so the check's log waits for a node that already
// manages the file system (the command path makes it so).
const Row Rows[] = {
    {0, "OpenForRecovery", 0, "registered 1 log 1 allocMgr 1 maps 1 acl 0", "log 1 inode file 1 inode map 1"},
    {1, "OpenForROMount", 0, "registered 1 log 1 allocMgr 1 maps 1 acl 1", "log 1 inode file 1 inode map 1"},
    {2, "OpenForRWMount", 0, "registered 1 log 1 allocMgr 1 maps 1 acl 1", "log 1 inode file 1 inode map 1"},
    {3, "OpenForRestrictedMount", 0, "registered 1 log 0 allocMgr 0 maps 0 acl 1", "log 0 inode file 1 inode map 0"},
    {4, "OpenForMgmnt", 0, "registered 1 log 1 allocMgr 1 maps 1 acl 1", "log 1 inode file 1 inode map 1"},
    {5, "OpenNoLog", 0, "registered 1 log 0 allocMgr 0 maps 1 acl 1", "log 0 inode file 1 inode map 1"},
    {6, "OpenNoLogForOffLineFSCK", 0, "registered 0 log 0 allocMgr 0 maps 1 acl 0", "log 0 inode file 1 inode map 1"},
    {7, "OpenForOffLineFSCK", 224, "registered 0 log 0 allocMgr 0 maps 0 acl 0", "log 0 inode file 0 inode map 0"},
    {8, "OpenForRestoreFS", 0, "registered 1 log 1 allocMgr 1 maps 1 acl 1", "log 1 inode file 1 inode map 1"},
    {9, "OpenForOffLineFSCKHelper", 0, "registered 1 log 0 allocMgr 0 maps 1 acl 0", "log 0 inode file 1 inode map 1"},
    {10, "OpenForDebug", 0, "registered 1 log 0 allocMgr 0 maps 0 acl 0", "log 0 inode file 1 inode map 0"},
};

class OpenFS : public Fs1Node, public testing::WithParamInterface<Row> {};

TEST_P(OpenFS, EachPurposeMakesWhatItsRowSays) {
  const Row& row = GetParam();
  const ProgramRun r = adm("test openfs fs1 for " + std::to_string(row.what));
  const std::string head = std::string("openfs fs1 for ") + row.name + ": err " + std::to_string(row.err) + "\n";
  EXPECT_NE(r.out.find(head), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find(std::string("  ") + row.made + " quota 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(std::string("  open: ") + row.open + "\n"), std::string::npos) << r.out;
  const std::string log = node.log();
  if (row.err == 224) {
    EXPECT_NE(log.find("No log available.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to open :fs1.\n"), std::string::npos) << log;
  } else {
    EXPECT_EQ(log.find("Failed to open"), std::string::npos) << log;
  }
  EXPECT_EQ(log.find("Assert"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(EveryPurpose, OpenFS, testing::ValuesIn(Rows),
                         [](const testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

enum class Fault { OneDiskUnreadable, BothReplicasUnreadable, DamagedSector, BrokenAddress, RegistrationRefused };

struct FaultRow {
  const char* name;
  Fault fault;
  int err;
  // The open's reason, printed before "Failed to open"; null for none.
  const char* reason;
};

// The inode file's inode read from one replica when the other fails; from
// none when both fail or neither passes its check (the check's 214 is no
// loss of the address: the "unavailable" text); a descriptor whose inode-0
// address is the broken one (the address lost: the "corrupted" text); a
// manager that refuses the registration for the count of mounting nodes.
const FaultRow FaultRows[] = {
    {"OneDiskUnreadable", Fault::OneDiskUnreadable, 0, nullptr},
    {"BothInode0ReplicasUnreadable", Fault::BothReplicasUnreadable, 228,
     "Unable to access vital system metadata. Too many disks are unavailable.\n"},
    {"DamagedInode0Sectors", Fault::DamagedSector, 228,
     "Unable to access vital system metadata. Too many disks are unavailable.\n"},
    {"BrokenInode0Address", Fault::BrokenAddress, 228,
     "Unable to access vital system metadata. File system corrupted.\n"},
    {"RegistrationRefused", Fault::RegistrationRefused, 247,
     "No more than 4096 nodes can mount a file system.\n"},
};

// fs1's daemon started again with the row's fault, on the sectors of inode
// 0's replicas that the first daemon's descriptor names; the broken address
// is the layout's, with no restart.
class OpenFSFault : public Fs1Node, public testing::WithParamInterface<FaultRow> {
 protected:
  std::string layoutFlags() const override { return GetParam().fault == Fault::BrokenAddress ? "-b" : ""; }
  void beforeDaemon(const std::vector<std::string>& disks) override { disks_ = disks; }
  void SetUp() override {
    Fs1Node::SetUp();
    if (IsSkipped() || HasFatalFailure() || GetParam().fault == Fault::BrokenAddress) return;
    // A file held locked keeps fs1 open: the dump shows its descriptor.
    ASSERT_NE(adm("test inode fs1 3").out.find("err 0"), std::string::npos) << node.log();
    const std::string locked = adm("test lockfile fs1 3 1").out;
    ASSERT_NE(locked.find("LockFile returned lock rc 0 "), std::string::npos) << locked << node.log();
    const std::string dump = adm("dump stripe").out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(dump, m, std::regex("inode 0:((?: [0-9]+:[0-9]+)+)\n"))) << dump;
    const std::string replicas = m[1].str();
    std::map<std::string, std::string> env;
    std::string rules;
    int n = 0;
    const std::regex pair("([0-9]+):([0-9]+)");
    for (std::sregex_iterator i(replicas.begin(), replicas.end(), pair), e; i != e;
         ++i, ++n) {
      const int disk = std::stoi((*i)[1].str());
      const long long sector = std::stoll((*i)[2].str());
      ASSERT_TRUE(disk >= 1 && disk <= int(disks_.size())) << dump;
      const std::string& file = disks_[size_t(disk - 1)];
      struct stat st {};
      ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
      if (GetParam().fault == Fault::DamagedSector) {
        const std::string junk(512, '\xA5');
        const int fd = open(file.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << file;
        EXPECT_EQ(pwrite(fd, junk.data(), junk.size(), off_t(sector) * 512), ssize_t(junk.size())) << file;
        close(fd);
      }
      if (GetParam().fault == Fault::BothReplicasUnreadable || (GetParam().fault == Fault::OneDiskUnreadable && n == 0))
        rules += (rules.empty() ? "" : ";") + std::string("ioerror read ") + std::to_string(sector) + " 1 dev=" +
                 std::to_string(st.st_ino);
    }
    ASSERT_EQ(n, 2) << dump;
    if (!rules.empty()) env["ORVO_TEST_DISK_FAULT"] = rules;
    if (GetParam().fault == Fault::RegistrationRefused) {
      env["ORVO_TEST_FAIL_STEP"] = "SGMount";
      env["ORVO_TEST_FAIL_CODE"] = "247";
    }
    node.killDaemon();
    node.startDaemon({}, env);
    ASSERT_TRUE(node.waitForLog("vlexd ready\n", ReadyMs)) << node.log();
  }
  std::vector<std::string> disks_;
};

TEST_P(OpenFSFault, TheOpenPrintsItsReasonAndFailedToOpen) {
  const FaultRow& row = GetParam();
  const ProgramRun r = adm("test openfs fs1 for 4");
  const std::string head = "openfs fs1 for OpenForMgmnt: err " + std::to_string(row.err) + "\n";
  EXPECT_NE(r.out.find(head), std::string::npos) << r.out << r.err << node.log();
  const std::string log = node.log();
  if (row.err == 0) {
    EXPECT_EQ(log.find("Failed to open"), std::string::npos) << log;
    EXPECT_EQ(log.find("Unable to access vital system metadata"), std::string::npos) << log;
  } else {
    const size_t reason = log.find(row.reason);
    ASSERT_NE(reason, std::string::npos) << log;
    EXPECT_NE(log.find("Failed to open :fs1.\n", reason), std::string::npos) << log;
    // Neither the inode file nor what needs it: the allocation manager, the
    // maps, the ACL file, the quota client.
    EXPECT_NE(r.out.find(" allocMgr 0 maps 0 acl 0 quota 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" inode file 0 inode map 0\n"), std::string::npos) << r.out;
  }
  EXPECT_EQ(log.find("Assert"), std::string::npos) << log;
  // A failed open leaves fs1 to be opened again: the same answer.
  const ProgramRun again = adm("test openfs fs1 for 4");
  EXPECT_NE(again.out.find(head), std::string::npos) << again.out << node.log();
}

INSTANTIATE_TEST_SUITE_P(Faults, OpenFSFault, testing::ValuesIn(FaultRows),
                         [](const testing::TestParamInfo<FaultRow>& i) { return std::string(i.param.name); });

class CloseFS : public Fs1Node {};

// The root directory held by the console while fs1's close runs as its last
// use runs it: finish is busy and keeps fs1 as it was; without the hold
// the last use closes it.
TEST_F(CloseFS, FinishIsBusyWhileAFileIsHeldAndChangesNothing) {
  const ProgramRun r = adm("test inode closebusy fs1 3");
  EXPECT_NE(r.out.find("inode closebusy 3: prepare 0 finish 16 16 open 1 maps 1 cached 1\n"), std::string::npos)
      << r.out << node.log();
  // The hold gone, the last use closes fs1, which then opens again.
  const auto closed = [&] { return adm("dump stripe").out.find("  Stripe group is closed\n") != std::string::npos; };
  EXPECT_TRUE(eventuallyEvery(std::chrono::milliseconds(100), closed, std::chrono::milliseconds(ReadyMs)))
      << adm("dump stripe").out;
  EXPECT_NE(adm("test openfs fs1 for 4").out.find("err 0\n"), std::string::npos) << node.log();
  EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
}

// fs1 with "quota=on" in its mount options (or without), its quota client
// the daemon's double, whose start answers answer().
class QuotaNode : public Fs1Node {
 protected:
  virtual bool quotaOption() const { return true; }
  virtual int answer() const { return 0; }
  void beforeDaemon(const std::vector<std::string>&) override {
    if (!quotaOption()) return;
    std::string options = readFile(node.etc("fsoptions"));
    const size_t at = options.find("fs1 rw,");
    ASSERT_NE(at, std::string::npos) << options;
    options.insert(at + 7, "quota=on,");
    VlexdNode::writeFile(node.etc("fsoptions"), options, 0644);
  }
  std::map<std::string, std::string> daemonEnv() const override {
    return {{"ORVO_TEST_QUOTA_CLIENT", std::to_string(answer())}};
  }
  static constexpr const char* Started = "vlexd test: quota client of :fs1 started: err ";
};

bool startsQuota(int what) { return what == 1 || what == 2 || what == 4 || what == 5; }

class QuotaOpenFS : public QuotaNode, public testing::WithParamInterface<Row> {};

// The quota client starts for the read-only and read-write mounts, the
// administration commands and the open without a log, and for nothing else.
TEST_P(QuotaOpenFS, EachPurposeStartsTheQuotaClientAsItsRowSays) {
  const Row& row = GetParam();
  const ProgramRun r = adm("test openfs fs1 for " + std::to_string(row.what));
  const std::string head = std::string("openfs fs1 for ") + row.name + ": err " + std::to_string(row.err) + "\n";
  EXPECT_NE(r.out.find(head), std::string::npos) << r.out << r.err;
  const bool starts = startsQuota(row.what) && row.err == 0;
  EXPECT_NE(r.out.find(std::string("  ") + row.made + " quota " + (starts ? "1" : "0") + "\n"), std::string::npos)
      << r.out;
  const std::string log = node.log();
  if (starts) {
    EXPECT_NE(log.find(std::string(Started) + "0\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(Started), log.rfind(Started)) << log;
  } else {
    EXPECT_EQ(log.find(Started), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPurpose, QuotaOpenFS, testing::ValuesIn(Rows),
                         [](const testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

struct QuotaRow {
  const char* name;
  bool option;
  int answer;
  int err;
  int quota;
};

// A start that finds a client running (114) counts as started; another
// refusal fails the open; without "quota=" in the options nothing starts.
const QuotaRow QuotaRows[] = {
    {"AlreadyRunning", true, 114, 0, 1},
    {"Refused", true, 5, 5, 0},
    {"NoQuotaOption", false, 0, 0, 0},
};

class QuotaStart : public QuotaNode, public testing::WithParamInterface<QuotaRow> {
 protected:
  bool quotaOption() const override { return GetParam().option; }
  int answer() const override { return GetParam().answer; }
};

TEST_P(QuotaStart, TheStartsAnswerDecidesTheOpen) {
  const QuotaRow& row = GetParam();
  const ProgramRun r = adm("test openfs fs1 for 4");
  EXPECT_NE(r.out.find("openfs fs1 for OpenForMgmnt: err " + std::to_string(row.err) + "\n"), std::string::npos)
      << r.out << node.log();
  EXPECT_NE(r.out.find(" quota " + std::to_string(row.quota) + "\n"), std::string::npos) << r.out;
  const std::string log = node.log();
  if (row.option)
    EXPECT_NE(log.find(std::string(Started) + std::to_string(row.answer) + "\n"), std::string::npos) << log;
  else
    EXPECT_EQ(log.find(Started), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to open :fs1.\n") != std::string::npos, row.err != 0) << log;
}

INSTANTIATE_TEST_SUITE_P(Answers, QuotaStart, testing::ValuesIn(QuotaRows),
                         [](const testing::TestParamInfo<QuotaRow>& i) { return std::string(i.param.name); });

class OpenFSConsole : public Fs1Node {};

TEST_F(OpenFSConsole, APurposeOutsideTheTableIsRefused) {
  for (const char* line : {"test openfs fs1 for 11", "test openfs fs1 for -1", "test openfs fs1 for"}) {
    const ProgramRun r = adm(line);
    EXPECT_NE(r.out.find("usage: openfs sgname for N (N 0 to 10)\n"), std::string::npos) << line << ": " << r.out;
  }
}

}  // namespace
