// Open and close of a cached file of fs1 through the module's senders
// (mailbox types 1 and 2) against two Null requests (type 7) in the same
// mailbox class, on one node with fs1 mounted: the ratio (the Nulls' time
// over the open and close's) is what the daemon's open and close of a file
// it caches add to two round trips. The requests go from a process of the
// node acting as the module (openclose_module, of the module's build); the
// daemon's counts of the handlers it ran, read before and after, stand
// beside the counts that process sent.

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/mount/MountedNode.h"
#include "tests/support/ProcessWait.h"

namespace {

constexpr int ModuleRunMs = 60 * 60 * 1000;

// A file made through the mount, its inode; 0 with the reason on stderr.
ino_t madeFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr || fputs("opened and closed\n", f) < 0 || fclose(f) != 0) {
    fprintf(stderr, "openclose_bench: %s: %s\n", path.c_str(), strerror(errno));
    return 0;
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

}  // namespace

int main(int argc, char** argv) {
  VlexdNode node;
  const std::string point = startMountedFs1(node, 16 << 20, "openclose_bench");
  if (point.empty()) return 1;
  StripeGroup* sg = nullptr;
  uint32_t words[2] = {0, 0};
  const ino_t ino = madeFile(point + "/cached");
  int rc = 1;
  if (ino == 0) {
  } else if (!node.openFs1(&sg, words)) {
    fprintf(stderr, "openclose_bench: fs1 not found in the daemon\n%s", node.log().c_str());
  } else {
    std::vector<std::string> args{std::to_string(ino)};
    for (int i = 1; i < argc; i++) args.push_back(argv[i]);
    std::string byType;
    int exit = -1;
    const unsigned requests = requestsDuring(node, [&] {
      exit = exitCodeWithin(node.startModuleProgram(OPENCLOSE_MODULE, sg, words, args), ModuleRunMs);
    }, &byType);
    if (exit != 0) {
      fprintf(stderr, "openclose_bench: openclose_module ended with %d\n%s", exit, node.log().c_str());
    } else {
      printf("requests the daemon ran: %u%s\n", requests, byType.c_str());
      rc = 0;
    }
  }
  fflush(stdout);
  if (int u = unmountBenchFs1(node, point)) fprintf(stderr, "openclose_bench: unmount: %s\n", strerror(u));
  return rc;
}
