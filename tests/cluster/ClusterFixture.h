#pragma once
// A cluster of N nodes on this machine, for tests. Each node has its own
// network, IPC, mount, UTS and PID namespaces: one veth interface with an
// address of a private /24, host name "node<k>", an /etc/hostid that matches
// the address, a private /tmp and /proc and a private system root
// (ORVO_ROOT). The veth peers sit on one bridge in a namespace of its own, so
// no packet reaches the machine's network. Disks are files in one folder that
// every node sees; programs must live outside /tmp, which each node has of
// its own.
//
// Needs root. Every namespace, process and mount the fixture makes is gone
// after stop() or the destructor. Each node's init (of its PID namespace)
// and each program dies with the thread that started it (PR_SET_PDEATHSIG),
// and the end of the init takes every process of the node along, so a test
// process that dies leaves no process behind; the next fixture removes the
// namespaces and files it left. Use the fixture from the test's main thread.
//
// Nodes are numbered from 0; node i has address 10.91.0.(i+1) and host name
// "node(i+1)". Pids are the test's own view of them.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "classes/basic/Errno.h"

class ClusterFixture;

// One program of a node, started with argv and the node's environment
// (ORVO_ROOT set to the node's root) plus env ("NAME=value" entries).
struct NodeProgram {
  std::string name;               // log file "<name>.log" in the node's folder
  std::vector<std::string> argv;  // argv[0] is a path or found on PATH
  std::vector<std::string> env;
  // Optional: startProgram returns once this holds (polled); E_TIMEDOUT
  // after readyTimeoutMs (the program left running), ECHILD when it ended
  // first.
  std::function<bool(const ClusterFixture&, int node)> ready;
  int readyTimeoutMs = 10000;
};

class ClusterFixture {
 public:
  static constexpr int MaxNodes = 64;
  // A command is killed only once it has plainly hung: on a loaded machine
  // a node's command may take many seconds.
  static constexpr int DefaultCommandTimeoutMs = 120000;

  // "" when this machine can run a cluster, else why not (for GTEST_SKIP).
  static std::string unavailableReason();

  ClusterFixture();
  ~ClusterFixture();
  ClusterFixture(const ClusterFixture&) = delete;
  ClusterFixture& operator=(const ClusterFixture&) = delete;

  // Brings up `count` nodes (1 to MaxNodes) with no program running.
  // Removes the leftovers of crashed runs first. On failure nothing is left.
  Errno start(int count);
  // Kills every node process and removes namespaces, bridge and files.
  void stop();

  int nodeCount() const { return static_cast<int>(nodes_.size()); }
  // "10.91.0.(i+1)", and the same as a host-order word.
  std::string address(int node) const;
  uint32_t addressWord(int node) const;
  // What gethostid() returns inside the node.
  uint32_t hostId(int node) const;
  std::string hostName(int node) const;
  // The name of the node's network namespace, for `ip -n` and `ip netns exec`.
  std::string netnsName(int node) const;
  // The init of the node's PID namespace, which holds its namespaces for as
  // long as the node exists: the process to enter the node by (nsenter).
  pid_t namespacePid(int node) const { return validNode(node) ? nodes_[node].holder : -1; }
  std::string bridgeNetnsName() const;
  // The fixture's folder; the node's folder (its logs, its /tmp as "tmp");
  // the node's ORVO_ROOT; the shared disk folder.
  const std::string& baseDir() const { return base_; }
  std::string nodeDir(int node) const;
  std::string nodeRoot(int node) const;
  std::string diskDir() const { return base_ + "/disks"; }
  // A sparse disk file of `bytes` in the disk folder; its path in *path.
  Errno addDisk(const std::string& name, uint64_t bytes, std::string* path);
  // A sparse disk file of `bytes` that only the chosen nodes see, each
  // under the path attachedDiskPath(name); the test's own path to it in
  // *hostPath. The other nodes reach it through its NSD servers.
  Errno attachDisk(const std::string& name, uint64_t bytes, const std::vector<int>& nodes,
                   std::string* hostPath);
  static std::string attachedDiskPath(const std::string& name) { return "/tmp/disks/" + name; }

  // Starts a program in the node; names are unique per node.
  Errno startProgram(int node, const NodeProgram& program);
  bool running(int node, const std::string& name);
  pid_t pidOf(int node, const std::string& name) const;
  // The wait status of a program that ended; -1 while it runs.
  int exitStatus(int node, const std::string& name);
  Errno signalProgram(int node, const std::string& name, int sig);
  // SIGKILL, and the program's exit is reaped.
  Errno killProgram(int node, const std::string& name);
  // Kill, then start again with the same command line.
  Errno restartProgram(int node, const std::string& name);
  std::string logPath(int node, const std::string& name) const;
  std::string readLog(int node, const std::string& name) const;
  // The log since the program's latest start: restarts append to the file.
  std::string runLog(int node, const std::string& name) const;

  // Whole nodes: every process in the node's namespaces (also the ones the
  // programs started themselves).
  Errno killNode(int node);
  Errno pauseNode(int node);   // SIGSTOP
  Errno resumeNode(int node);  // SIGCONT
  // Kill, then start the node's programs again in the order they came.
  Errno restartNode(int node);
  // Drops every packet between the node and the other nodes; its own
  // address keeps working. heal() removes the rules.
  Errno cutOff(int node);
  Errno heal(int node);
  bool isCutOff(int node) const;
  // Drops every packet between nodes a and b only; each keeps its way to
  // the others. healBetween() removes the rules.
  Errno cutBetween(int a, int b);
  Errno healBetween(int a, int b);

  // Runs argv inside the node to completion: its exit status (0 to 255,
  // 128 + signal), or -errno (-E_TIMEDOUT after timeoutMs, the command then
  // killed). Standard output and error go to *output when given.
  int runInNode(int node, const std::vector<std::string>& argv, std::string* output = nullptr,
                int timeoutMs = DefaultCommandTimeoutMs);
  // Every live process in the node's network namespace but the fixture's own
  // holder of the namespaces.
  std::vector<pid_t> nodeProcesses(int node) const;
  // Keeps the fixture's folder (logs, disks) when the fixture goes, e.g. when
  // the test failed.
  void keepFiles(bool keep) { keepFiles_ = keep; }

 private:
  struct Program {
    NodeProgram spec;
    pid_t pid = -1;
    int status = -1;
  };
  struct Node {
    std::string netns;
    std::string dir;
    pid_t holder = -1;      // init of the node's PID namespace, holds its namespaces
    int nsFds[5] = {-1, -1, -1, -1, -1};
    std::vector<Program> programs;
    bool cutOff = false;
  };

  bool validNode(int node) const { return node >= 0 && node < nodeCount(); }
  Errno makeNodeFiles(int node);
  Errno makeNetwork(int node);
  Errno startHolder(int node);
  Errno spawn(int node, const std::vector<std::string>& argv, const std::vector<std::string>& env,
              int outFd, pid_t* pid);
  Errno launch(int node, Program* p);
  Program* findProgram(int node, const std::string& name);
  const Program* findProgram(int node, const std::string& name) const;
  void reap(Program* p, bool block);
  Errno signalNode(int node, int sig);
  void teardown();

  std::string prefix_;  // "orvoc<pid>-<instance>": names of namespaces and the folder
  std::string base_;
  std::vector<Node> nodes_;
  bool bridgeMade_ = false;
  bool keepFiles_ = false;
};
