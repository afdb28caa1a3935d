// Runs a cluster of N real nodes on this machine until SIGINT or SIGTERM:
//   orvocluster N STATEFILE [tiebreaker]
// With "tiebreaker" the nodes share one tiebreaker disk, prepared with its
// owners, and use disk leases.
// Each node gets the cluster definition and runs vlexkernel + vlexd in its
// own namespaces on the private bridge. Once every node is ready it prints
// one line per node (name, address, log folder) and writes STATEFILE with
// "index pid root" per node, for entering a node. On a stop signal every
// node is stopped in order and every namespace, mount and process removed.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {
// Voter sectors of one disk.
constexpr int PaxosOwnersMax = 8;
}  // namespace

#include "cluster/ClusterFixture.h"
#include "cluster/OrvoCluster.h"

int main(int argc, char** argv) {
  const bool tiebreaker = argc == 4 && std::string(argv[3]) == "tiebreaker";
  if ((argc != 3 && !tiebreaker) || atoi(argv[1]) < 1 || atoi(argv[1]) > ClusterFixture::MaxNodes) {
    fprintf(stderr, "usage: orvocluster N STATEFILE [tiebreaker] (1 <= N <= %d)\n",
            ClusterFixture::MaxNodes);
    return 2;
  }
  const int n = atoi(argv[1]);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string why = ClusterFixture::unavailableReason();
  if (!why.empty()) {
    fprintf(stderr, "orvocluster: %s\n", why.c_str());
    return 1;
  }
  // The signals are taken by sigwait alone, also while the nodes start.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  ClusterFixture fx;
  if (Errno e = fx.start(n)) {
    fprintf(stderr, "orvocluster: the nodes could not be set up: %d\n", e);
    return 1;
  }
  OrvoCluster oc(fx);
  const std::string list = oc.nodeList(n);
  std::string cfg;
  if (tiebreaker) {
    std::string disk;
    if (Errno e = oc.addTiebreaker("tiebreaker", n < PaxosOwnersMax ? n : PaxosOwnersMax, &disk)) {
      fprintf(stderr, "orvocluster: the tiebreaker disk could not be prepared: %d\n", e);
      return 1;
    }
    cfg = "useDiskLease yes\ntiebreakerdisks " + disk + "\n";
  }
  for (int i = 0; i < n; i++) {
    if (!oc.define(i, list, cfg) || oc.start(i, false) != E_OK) {
      fprintf(stderr, "orvocluster: node %d did not start\n", i + 1);
      return 1;
    }
  }
  printf("waiting for %d node%s to join...\n", n, n == 1 ? "" : "s");
  for (int i = 0; i < n; i++) {
    while (!OrvoCluster::ready(fx, i)) {
      timespec step{0, 100000000};
      if (sigtimedwait(&stops, nullptr, &step) > 0) return 0;
      if (!fx.running(i, "vlexstart")) {
        fprintf(stderr, "orvocluster: node %d stopped:\n%s\n", i + 1, oc.log(i).c_str());
        return 1;
      }
    }
  }
  std::ofstream state(argv[2]);
  for (int i = 0; i < n; i++) {
    printf("%s %s %s\n", fx.hostName(i).c_str(), fx.address(i).c_str(), fx.nodeDir(i).c_str());
    state << i + 1 << " " << fx.pidOf(i, "vlexstart") << " " << fx.nodeRoot(i) << "\n";
  }
  state.close();
  printf("cluster ready; Ctrl-C stops it\n");
  int sig = 0;
  sigwait(&stops, &sig);
  printf("stopping...\n");
  // Daemons first, then their kernel sides: vlexstart stops both in order.
  for (int i = n - 1; i >= 0; i--) fx.signalProgram(i, "vlexstart", SIGTERM);
  for (int i = 0; i < n; i++)
    while (fx.running(i, "vlexstart")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  unlink(argv[2]);
  fx.stop();
  printf("stopped\n");
  return 0;
}
