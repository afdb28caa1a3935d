// mountcall mount DEVICE POINT [ro] | mountcall unmount POINT [force]: the
// mount and unmount calls of a node's device, made as the mount program
// makes them (a new mount id, no mount helper). Prints "mount: rc N" or
// "unmount: rc N", N the call's errno (0 on success), and exits with N.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/cxi/cxiDevProto.h"
#include "platform/cxi/cxiDevice.h"
#include "tasking/linux/kxCalls.h"

namespace {

constexpr unsigned UnmountCall = 123;

int usage() {
  fprintf(stderr, "usage: mountcall mount DEVICE POINT [ro] | mountcall unmount POINT [force]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string what = argv[1];
  if (what != "mount" && what != "unmount") return usage();
  const int flagArg = what == "mount" ? 4 : 3;
  if (argc < flagArg || argc > flagArg + 1) return usage();
  const bool flag = argc == flagArg + 1;
  if (flag && strcmp(argv[flagArg], what == "mount" ? "ro" : "force") != 0) return usage();
  if (kxOpenORVO() < 0) {
    fprintf(stderr, "mountcall: the device does not open\n");
    return 3;
  }
  DevArgBlock b{};
  int rc = 0;
  if (what == "mount") {
    b.w[0] = reinterpret_cast<uint64_t>(argv[2]);
    b.w[1] = reinterpret_cast<uint64_t>(argv[3]);
    b.w[2] = reinterpret_cast<uint64_t>(flag ? "ro" : "rw");
    b.w[3] = static_cast<uint32_t>(-1) | (uint64_t(flag) << 32);
    b.w[4] = static_cast<uint64_t>(-1);
    errno = 0;
    rc = cxiDevCallBlock(CXI_OP_MOUNT, b) == 0 ? 0 : errno;
  } else {
    b.w[0] = reinterpret_cast<uint64_t>(argv[2]);
    b.w[1] = flag ? 1 : 0;
    const int r = cxiDevCallBlock(UnmountCall, b);
    rc = r < 0 ? -r : 0;
  }
  printf("%s: rc %d\n", what.c_str(), rc);
  return rc;
}
