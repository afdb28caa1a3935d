#include "tests/cluster/ClusterFixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/Eventually.h"

namespace {

const std::string Probe = ORVO_BUILD_DIR "/tests/cluster/clusterprobe";
constexpr int Port = 1191;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string hex8(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// A file of /proc, or "" once its process is gone (reads then fail, which
// stream classes report by throwing).
std::string procFile(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, n);
  close(fd);
  return n < 0 ? "" : text;
}

// The process's state letter from /proc, or 0 when it is gone.
char processState(pid_t pid) {
  std::string all = procFile("/proc/" + std::to_string(pid) + "/stat");
  size_t end = all.rfind(')');
  return end == std::string::npos || end + 2 >= all.size() ? 0 : all[end + 2];
}

bool goneOrZombie(pid_t pid) {
  char s = processState(pid);
  return s == 0 || s == 'Z';
}

// Live processes whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  while (dirent* e = d ? readdir(d) : nullptr) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0 || goneOrZombie(pid)) continue;
    for (auto& line : lines(procFile(std::string("/proc/") + e->d_name + "/status")))
      if (line.rfind("PPid:", 0) == 0 && atoi(line.c_str() + 5) == parent) out.push_back(pid);
  }
  if (d) closedir(d);
  return out;
}

std::string commandOutput(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

// Interface names of this machine's own network namespace.
std::set<std::string> hostLinks() {
  std::set<std::string> names;
  for (auto& l : lines(commandOutput("ip -o link show"))) {
    size_t a = l.find(": "), b = l.find(':', a + 2);
    if (a != std::string::npos && b != std::string::npos) names.insert(l.substr(a + 2, b - a - 2));
  }
  return names;
}

bool mentioned(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

class ClusterFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = ClusterFixture::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    if (HasFailure()) {
      cluster.keepFiles(true);
      fprintf(stderr, "cluster files kept in %s\n", cluster.baseDir().c_str());
    }
  }

  // A probe server on port 1191 in each of the nodes.
  void serveEverywhere() {
    for (int i = 0; i < cluster.nodeCount(); i++) ASSERT_EQ(startServer(i, "echo"), E_OK) << i;
  }
  Errno startServer(int node, const std::string& name) {
    NodeProgram p;
    p.name = name;
    p.argv = {Probe, "serve", std::to_string(Port)};
    p.ready = [name](const ClusterFixture& c, int n) {
      return c.runLog(n, name).find("listening") != std::string::npos;
    };
    return cluster.startProgram(node, p);
  }

  // Asks each of the targets from node `from`: target address -> "ok <reply>"
  // or "fail <reason>".
  std::map<std::string, std::string> ask(int from, const std::vector<std::string>& targets,
                                         int ms = 1000) {
    std::vector<std::string> argv{Probe, "ask", std::to_string(Port), std::to_string(ms)};
    argv.insert(argv.end(), targets.begin(), targets.end());
    std::string out;
    cluster.runInNode(from, argv, &out, 2 * ms * static_cast<int>(targets.size()) + 5000);
    std::map<std::string, std::string> result;
    for (auto& l : lines(out)) {
      size_t sp = l.find(' ');
      if (sp != std::string::npos) result[l.substr(0, sp)] = l.substr(sp + 1);
    }
    return result;
  }
  // Node from reaches node to and is answered by it.
  bool reaches(int from, int to, int ms = 1000) {
    auto r = ask(from, {cluster.address(to)}, ms);
    return r[cluster.address(to)] == "ok " + cluster.hostName(to) + " ping";
  }

  std::string inNode(int node, const std::vector<std::string>& argv) {
    std::string out;
    int rc = cluster.runInNode(node, argv, &out);
    EXPECT_EQ(rc, 0) << argv[0] << " in node " << node << ": " << out;
    return trimmed(out);
  }

  ClusterFixture cluster;
};

TEST_F(ClusterFixtureTest, EightNodesComeUpEachWithItsOwnIdentity) {
  ASSERT_EQ(cluster.start(8), E_OK);
  std::string disk;
  ASSERT_EQ(cluster.addDisk("disk1", 1 << 20, &disk), E_OK);
  const char* kinds[] = {"net", "ipc", "mnt", "uts", "pid"};
  std::set<std::string> namespaces[std::size(kinds)];
  for (size_t k = 0; k < std::size(kinds); k++) {
    char link[128] = "";
    ASSERT_GT(readlink(("/proc/self/ns/" + std::string(kinds[k])).c_str(), link, sizeof link - 1),
              0);
    namespaces[k].insert(link);
  }
  const std::string mark = "orvo-fixture-mark-" + std::to_string(getpid());
  for (int i = 0; i < 8; i++) {
    SCOPED_TRACE("node " + std::to_string(i));
    EXPECT_EQ(inNode(i, {"hostname"}), cluster.hostName(i));
    EXPECT_EQ(inNode(i, {"hostid"}), hex8(cluster.hostId(i)));
    // The daemon's disk identifiers name the node's address.
    EXPECT_EQ(inNode(i, {Probe, "diskuid"}).rfind("node " + cluster.address(i) + ",", 0), 0u);
    EXPECT_NE(inNode(i, {"ip", "-o", "-4", "addr", "show", "dev", "eth0"})
                  .find("inet " + cluster.address(i) + "/24"),
              std::string::npos);
    EXPECT_EQ(inNode(i, {"printenv", "ORVO_ROOT"}), cluster.nodeRoot(i));
    EXPECT_EQ(inNode(i, {"stat", "-c", "%s", disk}), "1048576");
    for (size_t k = 0; k < std::size(kinds); k++) {
      std::string ns = inNode(i, {"readlink", "/proc/self/ns/" + std::string(kinds[k])});
      EXPECT_TRUE(namespaces[k].insert(ns).second) << kinds[k] << " namespace shared: " << ns;
    }
    // /tmp is the node's own: a file made there is in its folder and
    // nowhere else.
    EXPECT_EQ(cluster.runInNode(i, {"test", "-e", "/tmp/" + mark}), 1);
    inNode(i, {"touch", "/tmp/" + mark});
    struct stat st;
    EXPECT_EQ(stat((cluster.nodeDir(i) + "/tmp/" + mark).c_str(), &st), 0);
    EXPECT_NE(stat(("/tmp/" + mark).c_str(), &st), 0);
  }
}

TEST_F(ClusterFixtureTest, EveryNodeReachesEveryNodeOnPort1191) {
  ASSERT_EQ(cluster.start(8), E_OK);
  serveEverywhere();
  std::vector<std::string> all;
  for (int j = 0; j < 8; j++) all.push_back(cluster.address(j));
  all.push_back("127.0.0.1");
  for (int i = 0; i < 8; i++) {
    auto r = ask(i, all);
    for (int j = 0; j < 8; j++)
      EXPECT_EQ(r[cluster.address(j)], "ok " + cluster.hostName(j) + " ping") << i << "->" << j;
    EXPECT_EQ(r["127.0.0.1"], "ok " + cluster.hostName(i) + " ping") << i;
  }
}

TEST_F(ClusterFixtureTest, CutOffNodeIsUnreachableUntilHealed) {
  ASSERT_EQ(cluster.start(3), E_OK);
  serveEverywhere();
  ASSERT_TRUE(reaches(0, 1));
  ASSERT_EQ(cluster.cutOff(1), E_OK);
  EXPECT_TRUE(cluster.isCutOff(1));
  EXPECT_FALSE(reaches(0, 1, 300));
  EXPECT_FALSE(reaches(1, 0, 300));
  EXPECT_FALSE(reaches(1, 2, 300));
  EXPECT_TRUE(reaches(1, 1)) << "its own address goes on working";
  EXPECT_TRUE(reaches(0, 2)) << "the others still reach each other";
  ASSERT_EQ(cluster.heal(1), E_OK);
  EXPECT_FALSE(cluster.isCutOff(1));
  EXPECT_TRUE(reaches(0, 1));
  EXPECT_TRUE(reaches(1, 2));
}

TEST_F(ClusterFixtureTest, PausedNodeAnswersOnlyAfterResume) {
  ASSERT_EQ(cluster.start(2), E_OK);
  serveEverywhere();
  pid_t server = cluster.pidOf(0, "echo");
  ASSERT_EQ(cluster.pauseNode(0), E_OK);
  EXPECT_TRUE(eventually([&] { return processState(server) == 'T'; }));
  EXPECT_FALSE(reaches(1, 0, 300));
  ASSERT_EQ(cluster.resumeNode(0), E_OK);
  EXPECT_TRUE(eventually([&] { return processState(server) != 'T'; }));
  EXPECT_TRUE(reaches(1, 0));
}

TEST_F(ClusterFixtureTest, KilledProgramRestartsWithItsCommandLine) {
  ASSERT_EQ(cluster.start(2), E_OK);
  serveEverywhere();
  pid_t first = cluster.pidOf(0, "echo");
  ASSERT_EQ(cluster.killProgram(0, "echo"), E_OK);
  EXPECT_FALSE(cluster.running(0, "echo"));
  int status = cluster.exitStatus(0, "echo");
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(goneOrZombie(first));
  EXPECT_FALSE(reaches(1, 0, 300));

  ASSERT_EQ(cluster.restartProgram(0, "echo"), E_OK);
  EXPECT_NE(cluster.pidOf(0, "echo"), first);
  EXPECT_TRUE(reaches(1, 0));
  std::string log = cluster.readLog(0, "echo");
  EXPECT_EQ(lines(log).size(), 4u) << log;  // two runs, each a mark and its line
}

TEST_F(ClusterFixtureTest, KilledNodeLosesEveryProcessAndRestartsInOrder) {
  ASSERT_EQ(cluster.start(2), E_OK);
  serveEverywhere();
  NodeProgram forks;
  forks.name = "forks";
  forks.argv = {"sh", "-c", "sleep 600 & sleep 600"};
  ASSERT_EQ(cluster.startProgram(0, forks), E_OK);
  EXPECT_TRUE(eventually([&] { return cluster.nodeProcesses(0).size() >= 4; }));
  std::vector<pid_t> before = cluster.nodeProcesses(0);

  ASSERT_EQ(cluster.killNode(0), E_OK);
  EXPECT_TRUE(cluster.nodeProcesses(0).empty());
  for (pid_t p : before) EXPECT_TRUE(goneOrZombie(p)) << p;
  EXPECT_FALSE(cluster.running(0, "echo"));
  EXPECT_FALSE(cluster.running(0, "forks"));
  EXPECT_TRUE(reaches(1, 1)) << "the other node lives on";

  ASSERT_EQ(cluster.restartNode(0), E_OK);
  EXPECT_TRUE(cluster.running(0, "echo"));
  EXPECT_TRUE(cluster.running(0, "forks"));
  EXPECT_TRUE(reaches(1, 0));
}

TEST_F(ClusterFixtureTest, RefusesBadRequests) {
  EXPECT_EQ(cluster.start(0), E_INVAL);
  EXPECT_EQ(cluster.start(ClusterFixture::MaxNodes + 1), E_INVAL);
  ASSERT_EQ(cluster.start(1), E_OK);
  EXPECT_EQ(cluster.start(1), E_BUSY);

  NodeProgram sleeper;
  sleeper.name = "sleeper";
  sleeper.argv = {"sleep", "600"};
  ASSERT_EQ(cluster.startProgram(0, sleeper), E_OK);

  struct Case {
    const char* what;
    int node;
    std::string name;
    std::vector<std::string> argv;
    Errno expected;
  };
  const Case cases[] = {
      {"node below range", -1, "p", {"sleep", "1"}, E_INVAL},
      {"node above range", 1, "p", {"sleep", "1"}, E_INVAL},
      {"empty name", 0, "", {"sleep", "1"}, E_INVAL},
      {"name with a slash", 0, "../p", {"sleep", "1"}, E_INVAL},
      {"hidden name", 0, ".p", {"sleep", "1"}, E_INVAL},
      {"no command", 0, "p", {}, E_INVAL},
      {"missing program", 0, "p", {"/nonexistent/program"}, E_NOENT},
      {"name already running", 0, "sleeper", {"sleep", "1"}, E_EXIST},
  };
  for (const auto& c : cases) {
    NodeProgram p;
    p.name = c.name;
    p.argv = c.argv;
    EXPECT_EQ(cluster.startProgram(c.node, p), c.expected) << c.what;
  }
  EXPECT_EQ(cluster.runInNode(1, {"true"}), -E_INVAL);
  EXPECT_EQ(cluster.runInNode(0, {"sleep", "5"}, nullptr, 200), -E_TIMEDOUT);
  EXPECT_EQ(cluster.runInNode(0, {"sh", "-c", "exit 3"}), 3);
  EXPECT_EQ(cluster.addDisk("../d", 4096, nullptr), E_INVAL);

  NodeProgram never;
  never.name = "never";
  never.argv = {"sleep", "600"};
  never.ready = [](const ClusterFixture&, int) { return false; };
  never.readyTimeoutMs = 100;
  EXPECT_EQ(cluster.startProgram(0, never), E_TIMEDOUT);
  NodeProgram quits = never;
  quits.name = "quits";
  quits.argv = {"true"};
  quits.readyTimeoutMs = 5000;
  EXPECT_EQ(cluster.startProgram(0, quits), ECHILD);
}

// What one cluster made, taken while it runs.
struct Traces {
  std::vector<std::string> netns;
  std::vector<pid_t> pids;
  std::string base;
};

Traces tracesOf(ClusterFixture& c) {
  Traces t;
  t.base = c.baseDir();
  t.netns.push_back(c.bridgeNetnsName());
  for (int i = 0; i < c.nodeCount(); i++) {
    t.netns.push_back(c.netnsName(i));
    for (pid_t p : c.nodeProcesses(i)) t.pids.push_back(p);
  }
  return t;
}

// A cluster with a program in each node, one that forks, and a node cut off.
void populate(ClusterFixture& c, int nodes) {
  ASSERT_EQ(c.start(nodes), E_OK);
  ASSERT_EQ(c.addDisk("disk1", 1 << 20, nullptr), E_OK);
  for (int i = 0; i < nodes; i++) {
    NodeProgram p;
    p.name = "forks";
    p.argv = {"sh", "-c", "sleep 600 & sleep 600"};
    ASSERT_EQ(c.startProgram(i, p), E_OK);
    ASSERT_TRUE(eventually([&] { return c.nodeProcesses(i).size() >= 2; }));
  }
  ASSERT_EQ(c.cutOff(0), E_OK);
}

void expectNothingLeft(const Traces& t) {
  std::string netnsList = commandOutput("ip netns list");
  std::string mounts = procFile("/proc/self/mountinfo");
  for (auto& ns : t.netns) {
    EXPECT_FALSE(mentioned(netnsList, ns)) << ns;
    EXPECT_FALSE(mentioned(mounts, ns)) << ns;
  }
  EXPECT_FALSE(mentioned(mounts, t.base));
  for (pid_t p : t.pids) EXPECT_TRUE(eventually([&] { return goneOrZombie(p); })) << p;
  struct stat st;
  EXPECT_NE(stat(t.base.c_str(), &st), 0) << t.base;
}

TEST_F(ClusterFixtureTest, DestroyedClusterLeavesNothingBehind) {
  const auto linksBefore = hostLinks();
  const auto childrenBefore = childrenOf(getpid());
  Traces t;
  {
    ClusterFixture c;
    populate(c, 3);
    t = tracesOf(c);
    ASSERT_GE(t.pids.size(), 6u);
  }
  expectNothingLeft(t);
  EXPECT_EQ(hostLinks(), linksBefore);
  EXPECT_EQ(childrenOf(getpid()), childrenBefore);
}

TEST_F(ClusterFixtureTest, NextClusterRemovesWhatACrashedRunLeft) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t crashed = fork();
  if (crashed == 0) {
    // Dies the hard way, its destructors never run, and never goes on as a
    // second copy of the test.
    close(pipeFds[0]);
    try {
      auto* c = new ClusterFixture;
      populate(*c, 2);
      Traces t = tracesOf(*c);
      std::string report = t.base + "\n";
      for (auto& ns : t.netns) report += ns + "\n";
      for (pid_t p : t.pids) report += std::to_string(p) + "\n";
      ssize_t w = write(pipeFds[1], report.data(), report.size());
      (void)w;
    } catch (...) {
    }
    kill(getpid(), SIGKILL);
  }
  close(pipeFds[1]);
  std::string report;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) report.append(buf, n);
  close(pipeFds[0]);
  Traces t;
  for (auto& l : lines(report)) {
    if (t.base.empty()) t.base = l;
    else if (isdigit(static_cast<unsigned char>(l[0]))) t.pids.push_back(atoi(l.c_str()));
    else t.netns.push_back(l);
  }
  ASSERT_EQ(t.netns.size(), 3u) << report;
  // Its node processes died with it; its namespaces and files are still
  // there. Unreaped, it still counts as alive: fixtures of other tests that
  // start meanwhile leave what it made alone.
  for (pid_t p : t.pids) EXPECT_TRUE(eventually([&] { return goneOrZombie(p); })) << p;
  EXPECT_TRUE(mentioned(commandOutput("ip netns list"), t.netns[1]));
  waitpid(crashed, nullptr, 0);

  ASSERT_EQ(cluster.start(1), E_OK);
  expectNothingLeft(t);
}

}  // namespace
