// Runs a cluster of N real nodes on this machine until SIGINT or SIGTERM:
//   orvocluster N STATEFILE [tiebreaker] [nsd=NAME@I[,J]]...
// With "tiebreaker" the nodes share one tiebreaker disk, prepared with its
// owners, and use disk leases. Each "nsd=NAME@I,J" adds the NSD NAME on a
// disk file that only nodes I and J see (its primary and backup server);
// the other nodes reach it through them.
// Each node gets the cluster definition, the command programs and the file
// system fs1, laid out on three shared disk files and named in its
// fsoptions with its device special file; it runs
// vlexkernel + vlexd in its own namespaces on the private bridge. Once every
// node is ready it prints one line per node (name, address, log folder) and
// writes STATEFILE: "cluster PID" (this program's), then "index pid root"
// per node, the pid being the process that holds the node's namespaces, for
// entering the node. On a stop signal every node is stopped in order and
// every namespace, mount and process removed.
//
// While the cluster runs, a node that stopped or was killed is started again,
// and the request returns once the node has rejoined:
//   orvocluster start I STATEFILE
// Requests travel over the Unix socket STATEFILE.ctl, which only root may use.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <string>
#include <vector>

#include "cluster/ClusterFixture.h"
#include "cluster/OrvoCluster.h"

namespace {

// Voter sectors of one disk.
constexpr int PaxosOwnersMax = 8;
// A disk of an NSD given on the command line.
constexpr uint64_t NsdDiskBytes = 64u << 20;
// A request is one short line, which must come soon after the connect.
constexpr size_t RequestMax = 64;
constexpr int RequestWaitMs = 5000;
constexpr int ReadyPollMs = 100;
// The file system every test cluster comes with.
constexpr const char* SampleFs = "fs1";
constexpr int SampleFsDisks = 3;
// Where every node mounts it, and its device special file there.
constexpr const char* SampleFsPoint = "/tmp/fs1";
constexpr const char* SampleFsDevice = "/dev/fs1";

std::string controlPath(const std::string& state) { return state + ".ctl"; }

// The command programs, installed into the node's root where its daemon and
// its administrators find them (usr/lvq/vlex/bin), as ./dev.sh run does.
Errno installCommands(const ClusterFixture& fx, int node) {
  return OrvoCluster::runTool({ORVO_CMAKE_COMMAND, "--install", ORVO_BUILD_DIR, "--component",
                               "commands"},
                              "DESTDIR=" + fx.nodeRoot(node));
}

bool socketAddress(const std::string& path, sockaddr_un* sa) {
  *sa = sockaddr_un{};
  sa->sun_family = AF_UNIX;
  if (path.size() >= sizeof sa->sun_path) return false;
  memcpy(sa->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The control socket at path, open to root alone; -1 with why when it
// cannot be made or another cluster answers there already.
int listenControl(const std::string& path, std::string* why) {
  sockaddr_un sa;
  if (!socketAddress(path, &sa)) {
    *why = "the path " + path + " is too long for a socket";
    return -1;
  }
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    close(probe);
    *why = "a cluster of this tree is running already (" + path + ")";
    return -1;
  }
  if (probe >= 0) close(probe);
  unlink(path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const mode_t mask = umask(0077);
  const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  umask(mask);
  if (!bound || listen(fd, 4) != 0) {
    *why = "the control socket " + path + " could not be made: " + strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Text to the client; one that went away is no error of the cluster's.
void reply(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// One line of at most RequestMax bytes, without its newline.
bool readRequest(int fd, std::string* line) {
  char buf[RequestMax];
  size_t len = 0;
  while (len < sizeof buf) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, RequestWaitMs) != 1) return false;
    const ssize_t n = read(fd, buf + len, sizeof buf - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    len += static_cast<size_t>(n);
    if (const void* nl = memchr(buf, '\n', len)) {
      line->assign(buf, static_cast<const char*>(nl) - buf);
      return true;
    }
  }
  return false;
}

bool onlyDigits(const std::string& s) {
  if (s.empty() || s.size() > 3) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The running cluster's side of the requests.
class Control {
 public:
  Control(ClusterFixture& fx, int nodes, int stopFd) : fx_(fx), nodes_(nodes), stopFd_(stopFd) {}

  // Serves one connection; false when a stop signal came while it waited.
  bool serve(int c) {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != 0) {
      reply(c, "only root may change the cluster\ndone 1\n");
      return true;
    }
    std::string line;
    const std::string prefix = "start ";
    if (!readRequest(c, &line) || line.compare(0, prefix.size(), prefix) != 0 ||
        !onlyDigits(line.substr(prefix.size()))) {
      reply(c, "unknown request\ndone 1\n");
      return true;
    }
    const int k = atoi(line.c_str() + prefix.size());
    if (k < 1 || k > nodes_) {
      reply(c, "no node " + std::to_string(k) + " in the running cluster\ndone 1\n");
      return true;
    }
    return start(c, k - 1);
  }

 private:
  bool start(int c, int i) {
    const std::string name = fx_.hostName(i);
    // A start script whose daemon has ended is stopping its kernel side:
    // the node starts once it is done.
    while (fx_.running(i, "vlexstart") &&
           fx_.runLog(i, "vlexstart").find("vlexstart: vlexd ended with") != std::string::npos) {
      pollfd p{stopFd_, POLLIN, 0};
      if (poll(&p, 1, ReadyPollMs) == 1) {
        reply(c, "the cluster is stopping\ndone 1\n");
        return false;
      }
    }
    if (fx_.running(i, "vlexstart")) {
      reply(c, name + " is running\ndone 1\n");
      return true;
    }
    reply(c, "starting " + name + "\n");
    // Whatever the node still runs goes first: a daemon whose start script
    // was killed, say.
    if (Errno e = fx_.restartNode(i)) {
      reply(c, name + " did not start: " + strerror(e) + "\ndone 1\n");
      return true;
    }
    // Ready only once it has joined the group again.
    for (;;) {
      if (fx_.runLog(i, "vlexstart").find("vlexd ready") != std::string::npos) {
        // Mounted again, unless the kernel side kept its mount (16). A kernel
        // side that ended left its mount dead (the point cannot be reached):
        // it is detached first.
        std::string out;
        const OrvoCluster oc(fx_);
        int rc = oc.mountFileSystem(i, SampleFsDevice, SampleFsPoint, &out);
        if (rc == -2 && fx_.runInNode(i, {"/bin/umount", "-l", SampleFsPoint}, &out) == 0)
          rc = oc.mountFileSystem(i, SampleFsDevice, SampleFsPoint, &out);
        if (rc != 0 && rc != 16) {
          reply(c, name + " ready, but " + SampleFs + " could not be mounted:\n" + out + "done 1\n");
          return true;
        }
        reply(c, name + " ready\ndone 0\n");
        return true;
      }
      if (!fx_.running(i, "vlexstart")) {
        reply(c, name + " stopped:\n" + fx_.runLog(i, "vlexstart") + "\ndone 1\n");
        return true;
      }
      pollfd p{stopFd_, POLLIN, 0};
      if (poll(&p, 1, ReadyPollMs) == 1) {
        reply(c, "the cluster is stopping\ndone 1\n");
        return false;
      }
    }
  }

  ClusterFixture& fx_;
  int nodes_;
  int stopFd_;
};

// The client: "orvocluster start I STATEFILE".
int startRequest(const std::string& which, const std::string& state) {
  if (!onlyDigits(which)) {
    fprintf(stderr, "usage: orvocluster start I STATEFILE\n");
    return 2;
  }
  sockaddr_un sa;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || !socketAddress(controlPath(state), &sa) ||
      connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    fprintf(stderr, "no running cluster (start one with ./dev.sh cluster N)\n");
    return 1;
  }
  reply(fd, "start " + which + "\n");
  // Lines as they come; the last, "done STATUS", is the result.
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      const std::string line = pending.substr(0, nl);
      if (line.compare(0, 5, "done ") == 0) {
        close(fd);
        return atoi(line.c_str() + 5);
      }
      printf("%s\n", line.c_str());
      fflush(stdout);
    }
  }
  close(fd);
  fprintf(stderr, "the cluster went away before it answered\n");
  return 1;
}

// The state file and the control socket go with the cluster, however it ends.

struct StateFiles {
  std::string state, control;
  ~StateFiles() {
    unlink(state.c_str());
    unlink(control.c_str());
  }
};

// "nsd=NAME@I[,J]": the NSD NAME on a disk attached to nodes I and J only
// (numbered from 1; I its primary server, J its backup).
struct NsdArg {
  std::string name;
  std::vector<int> servers;
};
bool parseNsdArg(const std::string& arg, int n, NsdArg* out) {
  const size_t at = arg.find('@');
  if (arg.compare(0, 4, "nsd=") != 0 || at == std::string::npos || at == 4) return false;
  out->name = arg.substr(4, at - 4);
  for (char c : out->name)
    if (!isalnum(static_cast<unsigned char>(c))) return false;
  std::string list = arg.substr(at + 1);
  for (size_t p = 0; p <= list.size();) {
    const size_t comma = std::min(list.find(',', p), list.size());
    const std::string k = list.substr(p, comma - p);
    if (!onlyDigits(k) || atoi(k.c_str()) < 1 || atoi(k.c_str()) > n) return false;
    out->servers.push_back(atoi(k.c_str()) - 1);
    p = comma + 1;
  }
  return !out->servers.empty() && out->servers.size() <= 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "start") return startRequest(argv[2], argv[3]);
  const int n = argc >= 3 ? atoi(argv[1]) : 0;
  bool tiebreaker = false, usage = argc < 3 || n < 1 || n > ClusterFixture::MaxNodes;
  std::vector<NsdArg> nsds;
  for (int a = 3; a < argc && !usage; a++) {
    NsdArg d;
    if (std::string(argv[a]) == "tiebreaker")
      tiebreaker = true;
    else if (parseNsdArg(argv[a], n, &d))
      nsds.push_back(d);
    else
      usage = true;
  }
  if (usage) {
    fprintf(stderr,
            "usage: orvocluster N STATEFILE [tiebreaker] [nsd=NAME@I[,J]]... (1 <= N <= %d)\n"
            "       orvocluster start I STATEFILE\n",
            ClusterFixture::MaxNodes);
    return 2;
  }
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
  const int stopFd = signalfd(-1, &stops, SFD_CLOEXEC);
  if (stopFd < 0) {
    fprintf(stderr, "orvocluster: signalfd: %s\n", strerror(errno));
    return 1;
  }

  std::string refused;
  const int listenFd = listenControl(controlPath(argv[2]), &refused);
  if (listenFd < 0) {
    fprintf(stderr, "orvocluster: %s\n", refused.c_str());
    return 1;
  }
  StateFiles files{argv[2], controlPath(argv[2])};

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
  // One file system on shared disks, as a test cluster comes: made by
  // zvcrfs once the nodes are up.
  std::vector<std::string> fsDisks;
  if (Errno e = oc.addDiskFiles(SampleFs, SampleFsDisks, &fsDisks)) {
    fprintf(stderr, "orvocluster: the disks of file system %s could not be made: %d\n", SampleFs, e);
    return 1;
  }
  for (int i = 0; i < n; i++) {
    if (!oc.define(i, list, cfg) || !oc.defineFileSystem(i, SampleFs, fsDisks) ||
        installCommands(fx, i) != E_OK) {
      fprintf(stderr, "orvocluster: node %d could not be defined\n", i + 1);
      return 1;
    }
  }
  for (size_t k = 0; k < nsds.size(); k++) {
    std::string path;
    if (Errno e = oc.addNsd(n, nsds[k].name, uint32_t(k + 1), nsds[k].servers, NsdDiskBytes, &path)) {
      fprintf(stderr, "orvocluster: the NSD %s could not be prepared: %d\n", nsds[k].name.c_str(), e);
      return 1;
    }
    printf("NSD %s on %s, seen as %s by its servers\n", nsds[k].name.c_str(), path.c_str(),
           ClusterFixture::attachedDiskPath(nsds[k].name).c_str());
  }
  for (int i = 0; i < n; i++) {
    if (oc.start(i, false) != E_OK) {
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
  {
    std::string out;
    if (oc.createFileSystem(0, SampleFs, fsDisks, &out) != 0) {
      fprintf(stderr, "orvocluster: file system %s could not be created:\n%s\n", SampleFs, out.c_str());
      return 1;
    }
    printf("file system %s created\n", SampleFs);
  }
  for (int i = 0; i < n; i++) {
    std::string out;
    if (oc.mountFileSystem(i, SampleFsDevice, SampleFsPoint, &out) != 0) {
      fprintf(stderr, "orvocluster: file system %s could not be mounted on node %d:\n%s\n", SampleFs, i + 1,
              out.c_str());
      return 1;
    }
  }
  printf("file system %s mounted on %s of every node\n", SampleFs, SampleFsPoint);
  std::ofstream state(argv[2]);
  state << "cluster " << getpid() << "\n";
  for (int i = 0; i < n; i++) {
    printf("%s %s %s\n", fx.hostName(i).c_str(), fx.address(i).c_str(), fx.nodeDir(i).c_str());
    state << i + 1 << " " << fx.namespacePid(i) << " " << fx.nodeRoot(i) << "\n";
  }
  state.close();
  printf("cluster ready; Ctrl-C stops it\n");

  Control control(fx, n, stopFd);
  for (bool running = true; running;) {
    pollfd p[2] = {{stopFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[0].revents != 0) break;
    if (p[1].revents != 0) {
      const int c = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      running = control.serve(c);
      close(c);
    }
  }
  close(listenFd);
  printf("stopping...\n");
  // A kernel side refuses to stop while a file system is mounted on it.
  for (int i = 0; i < n; i++) (void)oc.unmountFileSystem(i, SampleFsPoint, true);
  // Daemons first, then their kernel sides: vlexstart stops both in order.
  for (int i = n - 1; i >= 0; i--) fx.signalProgram(i, "vlexstart", SIGTERM);
  for (int i = 0; i < n; i++)
    while (fx.running(i, "vlexstart")) {
      timespec step{0, 50000000};
      nanosleep(&step, nullptr);
    }
  fx.stop();
  printf("stopped\n");
  return 0;
}
