#pragma once
// What tests of a split read back: the journal of a node's disk writer
// ("vlexadm test diskwrite"), the moment the cluster began recovering a node
// (its console line "Recovering nodes: ..."), and the moment a dead-man
// switch stopped a node (vlexkernel's line). Times are of the time of day.

#include <sys/types.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "classes/basic/Errno.h"
#include "cluster/ClusterFixture.h"

struct JournalWrite {
  unsigned long long seq = 0;
  long long sector = 0;
  long long issueNs = 0;
  long long leaseEndNs = 0;  // when the writer's lease ran out, as it stood at the issue
  bool done = false;
  Errno rc = -1;
  long long doneNs = 0;
};

inline std::vector<JournalWrite> readJournal(const std::string& path) {
  std::vector<JournalWrite> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string word;
    f >> word;
    if (word == "issue") {
      JournalWrite w;
      if (f >> w.seq >> w.sector >> w.issueNs >> w.leaseEndNs) out.push_back(w);
    } else if (word == "done") {
      unsigned long long seq = 0;
      JournalWrite d;
      if (f >> seq >> d.rc >> d.doneNs && !out.empty() && out.back().seq == seq) {
        out.back().done = true;
        out.back().rc = d.rc;
        out.back().doneNs = d.doneNs;
      }
    }
  }
  return out;
}

// The second of a console line's time prefix ("Mon Jan  2 15:04:05 2006: "),
// -1 when the line has none.
inline long long consoleSecond(const std::string& line) {
  if (line.size() < 26 || line.compare(24, 2, ": ") != 0) return -1;
  tm t{};
  if (strptime(line.substr(0, 24).c_str(), "%a %b %e %H:%M:%S %Y", &t) == nullptr) return -1;
  t.tm_isdst = -1;
  return static_cast<long long>(mktime(&t));
}

// Whether a list of node names as the console prints them holds the host.
inline bool namesHost(const std::string& names, const std::string& host) {
  for (size_t p = names.find(host); p != std::string::npos; p = names.find(host, p + 1)) {
    const bool startOk = p == 0 || names[p - 1] == ' ';
    const size_t e = p + host.size();
    if (startOk && (e == names.size() || names[e] == '.' || names[e] == ' ')) return true;
  }
  return false;
}

// The console second at which the log says recovery of the host began, at
// or after since; -1 when it has not.
inline long long recoveryBegan(const std::string& log, const std::string& host, long long since) {
  std::istringstream in(log);
  std::string line;
  const std::string mark = "Recovering nodes: ";
  while (std::getline(in, line)) {
    const size_t p = line.find(mark);
    if (p == std::string::npos) continue;
    const long long s = consoleSecond(line);
    if (s >= since && namesHost(line.substr(p + mark.size()), host)) return s;
  }
  return -1;
}

// When vlexkernel's dead-man switch stopped the node with I/O in progress,
// in nanoseconds; -1 when it has not.
inline long long deadManKill(const std::string& kernelLog) {
  const std::string mark = "I/Os in progress: disk I/O stopped, daemon ";
  const size_t p = kernelLog.rfind(mark);
  if (p == std::string::npos) return -1;
  const size_t at = kernelLog.find(" killed at ", p);
  if (at == std::string::npos) return -1;
  long long s = 0, ns = 0;
  if (sscanf(kernelLog.c_str() + at, " killed at %lld.%lld", &s, &ns) != 2) return -1;
  return s * 1000000000LL + ns;
}

// A node's writes as they stand against the moment its recovery began.
struct WritesAgainstRecovery {
  int late = 0;             // writes that completed at or after that moment
  std::string firstLate;
  int inFlight = 0;         // writes issued and never completed
  long long leaseEndNs = 0;  // the latest end of the node's lease its writer saw
};

inline WritesAgainstRecovery againstRecovery(const std::vector<JournalWrite>& writes,
                                             long long recoveryNs) {
  WritesAgainstRecovery r;
  for (const JournalWrite& w : writes) {
    if (w.leaseEndNs != LLONG_MAX) r.leaseEndNs = std::max(r.leaseEndNs, w.leaseEndNs);
    if (!w.done) {
      r.inFlight++;
    } else if (w.rc == E_OK && w.doneNs >= recoveryNs && r.late++ == 0) {
      r.firstLate = "write " + std::to_string(w.seq) + " came " +
                    std::to_string((w.doneNs - recoveryNs) / 1e9) + " s after its recovery began";
    }
  }
  return r;
}

// The disk writers of a cluster's nodes, on one shared data disk, each with
// its journal in the disk folder; and what the nodes' kernels logged.
class NodeWriters {
 public:
  explicit NodeWriters(ClusterFixture& fx) : fx_(fx) {}

  int adm(int node, const std::string& line) {
    return fx_.runInNode(node, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm", line});
  }
  std::string kernelLog(int node) const {
    std::ifstream in(fx_.nodeRoot(node) + "/var/vlex/tmp/vlexkernel.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  pid_t daemonPid(int node) const {
    for (pid_t p : fx_.nodeProcesses(node)) {
      std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "vlexd") return p;
    }
    return -1;
  }
  std::string journal(int node) const { return fx_.diskDir() + "/journal" + std::to_string(node); }
  std::vector<JournalWrite> writes(int node) const { return readJournal(journal(node)); }
  // Node writes sectors [first, first + 8) of the data disk; 0 when it began.
  int start(int node, int first) {
    if (data_.empty() && fx_.addDisk("data", 1 << 20, &data_) != E_OK) return -1;
    return adm(node, "test diskwrite " + data_ + " " + std::to_string(first) + " 8 " + journal(node));
  }
  int succeeded(int node) const {
    int n = 0;
    for (const JournalWrite& w : writes(node)) n += w.done && w.rc == E_OK;
    return n;
  }
  // A write of the node is held inside its transfer (heldWrites), past the
  // last check of its lease: counted as in progress until the daemon ends,
  // which a write only issued is not yet.
  bool held(int node) const {
    return fx_.readLog(node, "vlexstart").find("disk fault: write of ") != std::string::npos;
  }
  // Whether a write of the node completed after the moment.
  bool wroteAfter(int node, long long ns) const {
    for (const JournalWrite& w : writes(node))
      if (w.done && w.rc == E_OK && w.doneNs > ns) return true;
    return false;
  }
  const std::string& data() const { return data_; }

 private:
  ClusterFixture& fx_;
  std::string data_;
};

// Sectors whose writes a disk fault holds for ever: a writer there always
// has a write in progress.
constexpr int HeldFirst = 200;
inline std::string heldWrites() {
  return "ORVO_TEST_DISK_FAULT=hold write " + std::to_string(HeldFirst) + " 8";
}

// Waits until the clock's second changes: an event right after it never
// shares a whole second (the console's stamp) with one before. That second.
inline long long nextSecond() {
  const long long before = time(nullptr);
  while (time(nullptr) == before) {
    timespec t{0, 1000000};
    nanosleep(&t, nullptr);
  }
  return time(nullptr);
}
