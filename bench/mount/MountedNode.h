#pragma once
// One node for the benchmarks through fs1's mount point: the kernel side
// and the daemon started, fs1 laid out on disks of the given size and
// mounted on <root>/mnt, in a mount namespace of the program's own that the
// node's processes share.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "tests/vlexd/Fs1Mount.h"
#include "tests/vlexd/VlexdNode.h"

inline int unmountBenchFs1(VlexdNode& node, const std::string& point) {
  return nodeProgramResult(node.root(), [&point] { return fs1UnmountCall(point, false); });
}

// The mount point, or "" with the reason on stderr under the program's name.
inline std::string startMountedFs1(VlexdNode& node, int64_t diskBytes, const char* program) {
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    fprintf(stderr, "%s: mount namespace: %s\n", program, strerror(errno));
    return "";
  }
  std::vector<std::string> disks;
  std::string why;
  if (!node.startKernel()) {
    fprintf(stderr, "%s: vlexkernel did not start\n%s", program, node.kernel.log().c_str());
    return "";
  }
  if (node.layOutFs1(diskBytes, &disks, &why) != VlexdNode::Fs1::Made) {
    fprintf(stderr, "%s: fs1 not laid out: %s\n", program, why.c_str());
    return "";
  }
  node.startDaemon();
  if (!node.waitForLog("vlexd ready\n", ProcessStartMs)) {
    fprintf(stderr, "%s: vlexd did not start\n%s", program, node.log().c_str());
    return "";
  }
  const std::string point = node.root() + "/mnt";
  mkdir(point.c_str(), 0755);
  if (int rc = nodeProgramResult(node.root(), [&point] { return fs1MountCall(point); })) {
    fprintf(stderr, "%s: mount: %s\n%s", program, strerror(rc), node.log().c_str());
    return "";
  }
  return point;
}

// The module's requests to the daemon while run runs; " type <t>: <n>" for
// each type that moved in *byType.
inline unsigned requestsDuring(VlexdNode& node, const std::function<void()>& run, std::string* byType) {
  const std::map<int, unsigned> before = mailboxRequests(node);
  run();
  const std::map<int, unsigned> after = mailboxRequests(node);
  unsigned requests = 0;
  for (const auto& [type, count] : after) {
    const auto was = before.find(type);
    const unsigned added = count - (was == before.end() ? 0 : was->second);
    if (added == 0) continue;
    requests += added;
    *byType += " type " + std::to_string(type) + ": " + std::to_string(added);
  }
  return requests;
}

// The program's benchmarks run interleaved 7 times; the result is the
// module's requests to the daemon meanwhile, as requestsDuring counts them.
inline unsigned runCountingRequests(VlexdNode& node, int argc, char** argv, RatioReporter* reporter,
                                    std::string* byType) {
  return requestsDuring(node, [&] { runInterleaved(argc, argv, 7, reporter); }, byType);
}
