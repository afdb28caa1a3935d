#pragma once
// fs1 mounted on a node: the device's mount and unmount calls, as the
// mount program makes them, from a process of the node (0, or the call's
// errno; 120: the device did not open); and the daemon's count of the
// module's requests to it.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <regex>
#include <string>

#include "classes/basic/SysPaths.h"
#include "platform/cxi/cxiDevProto.h"
#include "platform/cxi/cxiDevice.h"
#include "tasking/linux/kxCalls.h"
#include "tests/support/ProcessWait.h"
#include "tests/vlexd/VlexdNode.h"

// body's result as the exit code of a program of the node under root: a
// child with the node's paths.
inline int nodeProgramResult(const std::string& root, const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    setSysRoot(root);
    _exit(body());
  }
  return exitCodeWithin(pid, 5 * ProcessStartMs);
}

inline int fs1MountCall(const std::string& point) {
  if (kxOpenORVO() < 0) return 120;
  DevArgBlock b{};
  b.w[0] = reinterpret_cast<uint64_t>("/dev/fs1");
  b.w[1] = reinterpret_cast<uint64_t>(point.c_str());
  b.w[2] = reinterpret_cast<uint64_t>("rw");
  b.w[3] = static_cast<uint32_t>(-1);  // a new mount id
  b.w[4] = static_cast<uint64_t>(-1);  // no mount helper
  errno = 0;
  return cxiDevCallBlock(CXI_OP_MOUNT, b) == 0 ? 0 : errno;
}

// The unmount call (device call 123).
inline int fs1UnmountCall(const std::string& point, bool force) {
  if (kxOpenORVO() < 0) return 120;
  DevArgBlock b{};
  b.w[0] = reinterpret_cast<uint64_t>(point.c_str());
  b.w[1] = force;
  const int rc = cxiDevCallBlock(123, b);
  return rc < 0 ? -rc : 0;
}

// The module's requests to the daemon so far, by mailbox type, as the
// daemon counts the handlers it ran ("dump mb").
inline std::map<int, unsigned> mailboxRequests(VlexdNode& n) {
  const std::string d = n.vlexadm("dump mb").out;
  std::map<int, unsigned> out;
  static const std::regex row(R"(\n +([0-9]+)  type +([0-9]+) )");
  for (auto it = std::sregex_iterator(d.begin(), d.end(), row); it != std::sregex_iterator(); ++it)
    out[std::stoi((*it)[2].str())] = unsigned(std::stoul((*it)[1].str()));
  return out;
}
