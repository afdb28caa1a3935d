// The README's commands as a new user types them, on the tree's own build
// folder: ./dev.sh run with fs1 mounted and used, stopped as Ctrl-C stops it; ./dev.sh cluster 3, its token example, commands inside
// nodes (fs1's root directory read on each, and used through each node's
// mount), a node's daemon killed and the node started again until it has
// rejoined with fs1 mounted, and the stop that leaves nothing behind, also
// when the test fails.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cluster/ClusterFixture.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogWait.h"
#include "tests/support/ProcessWait.h"
#include "tests/support/ScratchDir.h"

namespace {

using namespace std::chrono_literals;

constexpr int ClusterMs = 300000;   // a cluster formed, or stopped, on a loaded machine
constexpr int CommandMs = 300000;   // one ./dev.sh command, a rejoin among them

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) != nullptr ? buf : path;
}

// ./dev.sh with args in the source folder, as a user without ORVO_ROOT runs
// it; its standard output and error go to out. The child ends with the test.
pid_t startDevSh(const std::vector<std::string>& args, const std::string& out) {
  std::vector<std::string> words{"bash", "dev.sh"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // An orderly stop of the cluster, should the test die first.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(126);
    // A queue namespace of its own: every daemon's command queue has the
    // same key, and a main job run elsewhere on the machine (another
    // checkout's test) would take it over.
    if (unshare(CLONE_NEWIPC) != 0) _exit(124);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = open("/dev/null", O_RDONLY);
    if (fd < 0 || null < 0 || chdir(ORVO_SOURCE_DIR) != 0) _exit(125);
    dup2(null, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    unsetenv("ORVO_ROOT");
    unsetenv("ORVO_DEVICE");
    setenv("ORVO_JOBS", "2", 1);
    execv("/bin/bash", argv.data());
    _exit(127);
  }
  return pid;
}

struct DevRun {
  int status = -1;
  std::string out;
};

class DevClusterTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string why = ClusterFixture::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    // The README's commands build and run the tree's build folder alone.
    if (realPath(ORVO_BUILD_DIR) != realPath(std::string(ORVO_SOURCE_DIR) + "/build"))
      GTEST_SKIP() << "the README's commands run " << ORVO_SOURCE_DIR << "/build";
    ASSERT_FALSE(scratch.path().empty());
    // One ./dev.sh of this tree at a time: each configures and builds the
    // one build folder, and two at once break each other's build files.
    treeLock_ = open((std::string(ORVO_BUILD_DIR) + "/devcluster.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(treeLock_, 0) << strerror(errno);
    ASSERT_EQ(flock(treeLock_, LOCK_EX), 0) << strerror(errno);
  }

  void TearDown() override {
    if (cluster_ > 0 && stopCluster() != 0) ADD_FAILURE() << "the cluster did not stop:\n" << log();
    if (treeLock_ >= 0) close(treeLock_);
  }

  std::string log() const { return readFile(scratch / "cluster.out"); }

  // ./dev.sh cluster 3 until it says the cluster is ready; false when it
  // refuses because a cluster of this tree runs already.
  bool startCluster() {
    cluster_ = startDevSh({"cluster", "3"}, scratch / "cluster.out");
    EXPECT_GT(cluster_, 0);
    bool ready = false;
    EXPECT_TRUE(eventuallyEvery(100ms, [&] {
      ready = log().find("cluster ready; Ctrl-C stops it\n") != std::string::npos;
      return ready || exitCodeWithin(cluster_, 0) != -1;
    }, std::chrono::milliseconds(ClusterMs))) << log();
    if (!ready && log().find("a cluster of this tree is running already") != std::string::npos) {
      cluster_ = -1;
      return false;
    }
    EXPECT_TRUE(ready) << log();
    return true;
  }

  // Ctrl-C's signal; the exit code of ./dev.sh cluster.
  int stopCluster() {
    kill(cluster_, SIGTERM);
    const int rc = exitCodeWithin(cluster_, ClusterMs);
    if (rc == -1) {
      kill(cluster_, SIGKILL);
      exitCodeWithin(cluster_, ClusterMs);
    }
    stoppedPid_ = cluster_;
    cluster_ = -1;
    return rc;
  }

  DevRun devsh(const std::vector<std::string>& args) {
    const std::string out = scratch / ("command." + std::to_string(++commands_));
    DevRun r;
    const pid_t pid = startDevSh(args, out);
    r.status = exitCodeWithin(pid, CommandMs);
    if (r.status == -1) {
      kill(pid, SIGKILL);
      exitCodeWithin(pid, CommandMs);
    }
    r.out = readFile(out);
    return r;
  }

  // What zvctl clusternodeinfo prints with `active` of the 3 nodes joined.
  static std::string report(int active) {
    const std::string n = std::to_string(active);
    return "Number of nodes defined in the cluster:            3\n"
           "Number of local nodes active in the cluster:       " + n + "\n"
           "Number of remote nodes joined in this cluster:     0\n"
           "Number of quorum nodes defined in the cluster:     3\n"
           "Number of quorum nodes active in the cluster:      " + n + "\n"
           "Quorum = 2, Quorum achieved\n";
  }
  bool reports(int node, int active) {
    return devsh({"node", std::to_string(node), "zvctl", "clusternodeinfo"}).out == report(active);
  }

  ScratchDir scratch{"devcluster"};
  pid_t cluster_ = -1;
  int treeLock_ = -1;  // held from SetUp to TearDown
  pid_t stoppedPid_ = -1;
  int commands_ = 0;
};

// Whether ./dev.sh run of this tree runs: a daemon whose ORVO_ROOT is its
// scratch folder, or a mount on its mount point.
bool mainJobRuns(const std::string& root) {
  if (readFile("/proc/self/mountinfo").find(" " + root + "/fs1 ") != std::string::npos) return true;
  const std::string nul(1, '\0');
  const std::string wanted = nul + "ORVO_ROOT=" + root + nul;
  DIR* d = opendir("/proc");
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string pid = std::string("/proc/") + e->d_name;
    if (readFile(pid + "/comm") != "vlexd\n") continue;
    found = (nul + readFile(pid + "/environ")).find(wanted) != std::string::npos;
    if (found) break;
  }
  closedir(d);
  return found;
}

TEST_F(DevClusterTest, TheMainJobMountsFs1AndItsStopUnmountsItBeforeTheKernelSideStops) {
  const std::string root = realPath(std::string(ORVO_SOURCE_DIR)) + "/scratch/run";
  if (mainJobRuns(root)) GTEST_SKIP() << "./dev.sh run of this tree runs already";
  const std::string out = scratch / "run.out";
  const pid_t run = startDevSh({"run"}, out);
  ASSERT_GT(run, 0);
  const std::string point = root + "/fs1";
  EXPECT_TRUE(eventuallyEvery(100ms, [&] {
    return readFile(out).find("fs1 mounted on " + point + "\n") != std::string::npos ||
           exitCodeWithin(run, 0) != -1;
  }, std::chrono::milliseconds(ClusterMs))) << readFile(out);
  ASSERT_NE(readFile(out).find("fs1 mounted on " + point + "\n"), std::string::npos) << readFile(out);

  // A directory and a file in it, made, listed and removed through the
  // mount (fs1 is kept across runs: the name is this run's own).
  const std::string dir = point + "/devrun." + std::to_string(getpid());
  EXPECT_EQ(mkdir(dir.c_str(), 0755), 0) << strerror(errno);
  const int fd = open((dir + "/f").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  EXPECT_GE(fd, 0) << strerror(errno);
  if (fd >= 0) close(fd);
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) names.insert(e->d_name);
    closedir(d);
  }
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "f"}));
  // Removed again, as fs1 stays for the user's next run.
  EXPECT_EQ(unlink((dir + "/f").c_str()), 0) << strerror(errno);
  EXPECT_EQ(rmdir(dir.c_str()), 0) << strerror(errno);

  // Ctrl-C's signal: fs1 is unmounted first, so that the kernel side stops
  // after the daemon instead of refusing while a file system is mounted.
  kill(run, SIGTERM);
  const int rc = exitCodeWithin(run, ClusterMs);
  if (rc == -1) kill(run, SIGKILL);
  EXPECT_EQ(rc, 0) << readFile(out);
  EXPECT_NE(readFile(out).find("vlexstart: vlexd ended with 0\nvlexstart: vlexkernel ended with 0\n"),
            std::string::npos)
      << readFile(out);
  EXPECT_EQ(readFile("/proc/self/mountinfo").find(" " + point + " "), std::string::npos);
}

TEST_F(DevClusterTest, TheReadmeCommandsRunAKilledNodeRejoinsAndTheStopLeavesNothing) {
  if (!startCluster()) GTEST_SKIP() << "a cluster of this tree runs already";
  ASSERT_FALSE(HasFailure());

  // The token example on the fresh cluster, as printed: nothing opened fs1
  // before. Node 3's lock waits in the background until node 2 releases.
  const DevRun hold = devsh({"node", "2", "vlexadm", "test", "token fs1 7 xw hold"});
  EXPECT_EQ(hold.status, 0) << hold.out;
  EXPECT_EQ(hold.out, "token fs1 7 xw hold: err 0\n");
  const std::string onceOut = scratch / "token.once";
  const pid_t once = startDevSh({"node", "3", "vlexadm", "test", "token fs1 7 ro once"}, onceOut);
  ASSERT_GT(once, 0);
  int onceStatus = -1;
  EXPECT_TRUE(eventuallyEvery(200ms, [&] {
    onceStatus = exitCodeWithin(once, 0);
    return onceStatus != -1 || devsh({"node", "2", "vlexadm", "dump", "lock", "Test"})
                                       .out.find("waiting revoke:") != std::string::npos;
  }, std::chrono::milliseconds(CommandMs))) << readFile(onceOut);
  EXPECT_EQ(onceStatus, -1) << "node 3's lock did not wait for node 2's\n" << readFile(onceOut);
  const DevRun release = devsh({"node", "2", "vlexadm", "test", "token fs1 7 xw release"});
  EXPECT_EQ(release.status, 0) << release.out;
  EXPECT_EQ(release.out, "token fs1 7 xw release: err 0\n");
  if (onceStatus == -1) onceStatus = exitCodeWithin(once, CommandMs);
  EXPECT_EQ(onceStatus, 0) << readFile(onceOut);
  EXPECT_EQ(readFile(onceOut), "token fs1 7 ro once: err 0\n");

  // The debug console inside node 2 shows the three nodes joined.
  const DevRun dump = devsh({"node", "2", "vlexadm", "dump", "cfgmgr"});
  EXPECT_EQ(dump.status, 0) << dump.out;
  EXPECT_NE(dump.out.find("No of nodes: 3 total, 3 local"), std::string::npos) << dump.out;
  for (const char* row : {" node1          10.91.0.1      q-l -- J     up",
                          " node2          10.91.0.2      q-l -- J     up",
                          " node3          10.91.0.3      q-l -- J     up"})
    EXPECT_NE(dump.out.find(row), std::string::npos) << row << "\n" << dump.out;

  // fs1's root directory: its block 0, read on every node, holds ".."
  // alone, naming the root itself.
  for (const char* node : {"1", "2", "3"}) {
    const DevRun root = devsh({"node", node, "vlexadm", "test", "dir fs1 3 read 0"});
    EXPECT_EQ(root.status, 0) << root.out;
    EXPECT_EQ(root.out, "read 0: err 0 level 0 entries 1\n  \"..\" inode 3 gen 1 snap 0\n") << node;
  }

  // fs1 is mounted on /tmp/fs1 of every node: a directory and a file made
  // through node 1's mount are listed through node 3's.
  EXPECT_EQ(devsh({"node", "1", "mkdir", "/tmp/fs1/d"}).status, 0);
  EXPECT_EQ(devsh({"node", "1", "sh", "-c", ": > /tmp/fs1/d/f"}).status, 0);
  const DevRun listed = devsh({"node", "3", "ls", "-a", "/tmp/fs1/d"});
  EXPECT_EQ(listed.status, 0) << listed.out;
  EXPECT_EQ(listed.out, ".\n..\nf\n");

  const DevRun info = devsh({"node", "3", "zvctl", "clusternodeinfo"});
  EXPECT_EQ(info.status, 0) << info.out;
  EXPECT_EQ(info.out, report(3));

  // kill -9 of node 3's daemon: the others see it gone.
  const DevRun pid = devsh({"node", "3", "pidof", "vlexd"});
  ASSERT_EQ(pid.status, 0) << pid.out;
  const std::string daemon = pid.out.substr(0, pid.out.find_first_not_of("0123456789"));
  ASSERT_FALSE(daemon.empty()) << pid.out;
  EXPECT_EQ(devsh({"node", "3", "kill", "-9", daemon}).status, 0);
  EXPECT_TRUE(eventuallyEvery(500ms, [&] { return reports(1, 2); },
                              std::chrono::milliseconds(CommandMs)))
      << devsh({"node", "1", "zvctl", "clusternodeinfo"}).out;

  // Started again, it is back in the group when the command returns.
  const DevRun again = devsh({"start", "3"});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(again.out, "starting node3\nnode3 ready\n");
  for (int node : {1, 3})
    EXPECT_TRUE(eventuallyEvery(500ms, [&] { return reports(node, 3); },
                                std::chrono::milliseconds(CommandMs)))
        << node << "\n" << devsh({"node", std::to_string(node), "zvctl", "clusternodeinfo"}).out;
  // ... with fs1 mounted again.
  const DevRun relisted = devsh({"node", "3", "ls", "/tmp/fs1"});
  EXPECT_EQ(relisted.status, 0) << relisted.out;
  EXPECT_EQ(relisted.out, "d\n");
  const DevRun twice = devsh({"start", "3"});
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.out, "node3 is running\n");

  // Ctrl-C: every node stops in order and nothing of the cluster is left.
  ASSERT_EQ(stopCluster(), 0) << log();
  EXPECT_NE(log().find("stopping...\nstopped\n"), std::string::npos) << log();
  // The fixture inside names what it makes after the program's pid.
  const std::string made = "orvoc" + std::to_string(stoppedPid_) + "-0";
  for (const std::string& left : {std::string(ORVO_SOURCE_DIR) + "/scratch/cluster.state",
                                  std::string(ORVO_SOURCE_DIR) + "/scratch/cluster.state.ctl",
                                  "/run/netns/" + made + "-b", "/run/netns/" + made + "-n1",
                                  "/run/netns/" + made + "-n3", "/var/tmp/" + made}) {
    struct stat st;
    EXPECT_NE(lstat(left.c_str(), &st), 0) << left << " is left";
  }
  const DevRun gone = devsh({"node", "1", "true"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, "no running cluster (start one with dev.sh cluster N)\n");
}

}  // namespace
