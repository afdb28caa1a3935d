#pragma once
// A cluster of real nodes on the fixture: each node gets the cluster
// definition (its vlex.cfg and the node list the administration script
// reads), the script itself, and vlexkernel + vlexd started by vlexstart.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/ClusterFixture.h"
#include "tests/support/ZvcrfsArgs.h"

class OrvoCluster {
 public:
  explicit OrvoCluster(ClusterFixture& fx) : fx_(fx) {}

  // The node list of nodes [0, count) (node numbers from 1, all quorum
  // nodes unless designations say otherwise).
  // Node nonquorum, when given, is designated "nonquorum".
  std::string nodeList(int count, const std::string& designations = "quorum",
                       int nonquorum = -1) const {
    std::string list;
    for (int i = 0; i < count; i++)
      list += std::to_string(i + 1) + " " + fx_.address(i) + " " + fx_.hostName(i) + ".orvo.test " +
              (i == nonquorum ? std::string("nonquorum") : designations) + "\n";
    return list;
  }

  // Writes the definition of a cluster of `count` nodes into node i, with
  // extra lines of configuration.
  bool define(int node, const std::string& list, const std::string& extraConfig = "") const {
    return define(node, list, "orvotest", 4242, extraConfig);
  }
  // The same for a cluster of another name and id: several clusters may
  // share the fixture's bridge, each node defined as a member of one.
  bool define(int node, const std::string& list, const std::string& clusterName,
              uint64_t clusterId, const std::string& extraConfig = "") const {
    const std::string root = fx_.nodeRoot(node);
    if (!write(root + "/var/vlex/etc/vlex.cfg", "clusterName " + clusterName + "\nclusterId " +
                                                    std::to_string(clusterId) +
                                                    "\nsendTimeout 10\n" + extraConfig))
      return false;
    if (!write(root + "/var/vlex/etc/nodes", list)) return false;
    for (const char* name : {"qecommon", "qedevdiscover", "qegetacl", "qeputacl"}) {
      const std::string script = root + "/usr/lvq/vlex/bin/" + name;
      std::ifstream in(std::string(ORVO_SOURCE_DIR) + "/platform/scripts/" + name);
      std::stringstream s;
      s << in.rdbuf();
      if (!write(script, s.str()) || chmod(script.c_str(), 0755) != 0) return false;
    }
    return true;
  }

  // Starts node i's programs; returns once it printed "vlexd ready" when
  // waitReady, else at once.
  // env: more "NAME=value" entries for the daemon.
  Errno start(int node, bool waitReady = true, int readyTimeoutMs = 120000,
              const std::vector<std::string>& env = {}) const {
    NodeProgram p;
    p.name = "vlexstart";
    p.argv = {std::string(ORVO_SOURCE_DIR) + "/platform/scripts/vlexstart", ORVO_BUILD_DIR};
    p.env = {"ORVO_TEST_CLUSTER_DUMP=" + dumpPath(node)};
    p.env.insert(p.env.end(), env.begin(), env.end());
    if (waitReady) {
      p.ready = [](const ClusterFixture& f, int n) { return ready(f, n); };
      p.readyTimeoutMs = readyTimeoutMs;
    }
    return fx_.startProgram(node, p);
  }

  static bool ready(const ClusterFixture& f, int node) {
    return f.readLog(node, "vlexstart").find("vlexd ready") != std::string::npos;
  }
  std::string log(int node) const { return fx_.readLog(node, "vlexstart"); }
  // How many times node i's daemon said it was ready (restarts append to
  // the log).
  int readyCount(int node) const {
    const std::string l = log(node);
    int n = 0;
    for (size_t at = l.find("vlexd ready"); at != std::string::npos; at = l.find("vlexd ready", at + 1))
      n++;
    return n;
  }

  // The cluster dump of node i, as the daemon writes it on request.
  std::string dump(int node) const { return dumpOf(dumpPath(node)); }
  // Where node's daemon writes its system-log entries when started with
  // ORVO_TEST_SYSLOG set to it, and what it wrote.
  std::string syslogPath(int node) const { return fx_.nodeDir(node) + "/syslog"; }
  std::string syslog(int node) const { return dumpOf(syslogPath(node)); }
  // A file of the node's system root, e.g. "var/vlex/etc/contactnodes".
  bool writeNodeFile(int node, const std::string& relPath, const std::string& text,
                     mode_t mode = 0644) const {
    const std::string path = fx_.nodeRoot(node) + "/" + relPath;
    return write(path, text) && chmod(path.c_str(), mode) == 0;
  }
  // The cluster section of the daemon's state dump, asked for now.
  std::string liveDump(int node) const {
    std::string out;
    fx_.runInNode(node, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm", "dump", "cfgmgr"},
                  &out);
    return out;
  }
  // Whether node i's dump says it leads the group.
  bool leads(int node) const {
    const std::string d = liveDump(node);
    const size_t p = d.find("\nGroupleader ");
    return p != std::string::npos && d.find("(this node)", p) < d.find('\n', p + 1);
  }
  // A tiebreaker disk of the disk folder whose voter sectors belong to node
  // numbers 1..owners, prepared as a site prepares one: zvpreparedisk gives
  // it an NSD id, then its paxos sectors (from sector 4090, as its NSD
  // descriptor says) their owners. The program runs in a root of its own
  // whose device discovery lists the tiebreaker disks. Its path in *path.
  Errno addTiebreaker(const std::string& name, int owners, std::string* path) const {
    if (Errno e = fx_.addDisk(name, 4u << 20, path)) return e;
    const std::string root = fx_.diskDir() + ".prep";
    for (const char* dir : {"/var/vlex/etc", "/var/vlex/gen", "/var/vlex/tmp", "/usr/lvq/vlex/bin"})
      if (Errno e = runTool({"/bin/mkdir", "-p", root + dir})) return e;
    std::ifstream in(std::string(ORVO_SOURCE_DIR) + "/platform/scripts/qedevdiscover");
    std::stringstream s;
    s << in.rdbuf();
    const std::string discover = root + "/usr/lvq/vlex/bin/qedevdiscover";
    if (!write(discover, s.str()) || chmod(discover.c_str(), 0755) != 0 ||
        !append(root + "/var/vlex/etc/localdisks", *path + " generic\n"))
      return E_IO;
    const std::string prog = std::string(ORVO_BUILD_DIR) + "/nsd/zvpreparedisk/zvpreparedisk";
    const std::string env = "ORVO_ROOT=" + root;
    std::string out;
    if (Errno e = runTool({prog, "-n", *path}, env, &out)) return e;
    // "zvpreparedisk:0:ID:DEVICE:new:...": the id is the third field.
    const size_t a = out.find(':', out.find("zvpreparedisk:")), b = out.find(':', a + 1),
                 c = b == std::string::npos ? b : out.find(':', b + 1);
    if (c == std::string::npos) return E_IO;
    std::string nodes;
    for (int k = 1; k <= owners; k++) nodes += (k > 1 ? "," : "") + std::to_string(k);
    return runTool({prog, "-p", out.substr(b + 1, c - b - 1), "-t", "generic", "-q", nodes}, env);
  }

  // An NSD on a disk file attached to `servers` only (the first its
  // primary, the second its backup), prepared with its NSD descriptor and
  // defined on nodes [0, count); its test-side path in *hostPath. Nodes in
  // `seen` see the disk file too without serving it.
  Errno addNsd(int count, const std::string& name, uint32_t idLow, const std::vector<int>& servers,
               uint64_t bytes, std::string* hostPath, const std::vector<int>& seen = {}) const {
    std::vector<int> attached = servers;
    attached.insert(attached.end(), seen.begin(), seen.end());
    if (Errno e = fx_.attachDisk(name, bytes, attached, hostPath)) return e;
    char id[17];
    snprintf(id, sizeof id, "0A5B0000%08X", idLow);
    if (Errno e = runTool({std::string(ORVO_BUILD_DIR) + "/tests/cluster/nsddesc", *hostPath, id}))
      return e;
    std::string line = name + ":" + id + ":generic::";
    for (size_t k = 0; k < servers.size() && k < 2; k++) line += fx_.address(servers[k]) + ":";
    const std::string dev = ClusterFixture::attachedDiskPath(name);
    for (int i = 0; i < count; i++) {
      if (!append(etcDir(i) + "/nsds", line + "\n")) return E_IO;
      for (int a : attached)
        if (a == i && !append(etcDir(i) + "/localdisks", dev + " generic\n")) return E_IO;
    }
    return E_OK;
  }
  // A file system laid out by orvolayout on NSDs nsd1 to nsd<nDisks>, each
  // on a disk file that `servers` alone see, defined on nodes [0, count):
  // the fsoptions clause of each in *clauses, its test-side path in
  // *hostPaths. Nodes in `seen` see the disk files too without serving them.
  Errno addNsdFileSystem(const std::string& fs, int count, int nDisks, const std::vector<int>& servers,
                         std::vector<std::string>* clauses, std::vector<std::string>* hostPaths,
                         const std::vector<int>& seen = {}) const {
    std::vector<std::string> layout = {std::string(ORVO_BUILD_DIR) + "/tests/cluster/orvolayout", fs};
    clauses->clear();
    hostPaths->clear();
    for (int k = 1; k <= nDisks; k++) {
      const std::string name = "nsd" + std::to_string(k);
      std::string host;
      if (Errno e = addNsd(count, name, uint32_t(k), servers, 16u << 20, &host, seen)) return e;
      layout.push_back(host + "=" + name + ":nsd");
      clauses->push_back(name + ":");
      hostPaths->push_back(host);
    }
    return runTool(layout);
  }
  // nDisks new disk files of the disk folder, NAME.d1 and up, of `bytes`
  // each, without a file system on them; their paths in *disks.
  Errno addDiskFiles(const std::string& name, int nDisks, std::vector<std::string>* disks,
                     uint64_t bytes = 16u << 20) const {
    disks->clear();
    for (int k = 1; k <= nDisks; k++) {
      std::string path;
      if (Errno e = fx_.addDisk(name + ".d" + std::to_string(k), bytes, &path)) return e;
      disks->push_back(path);
    }
    return E_OK;
  }
  // A file system laid out by orvolayout on nDisks new disk files (as
  // addDiskFiles); layoutFlags: the tool's options ("-s": with two
  // snapshots).
  Errno addFileSystem(const std::string& name, int nDisks, std::vector<std::string>* disks,
                      uint64_t bytes = 16u << 20,
                      const std::vector<std::string>& layoutFlags = {}) const {
    if (Errno e = addDiskFiles(name, nDisks, disks, bytes)) return e;
    std::vector<std::string> args = {std::string(ORVO_BUILD_DIR) + "/tests/cluster/orvolayout"};
    args.insert(args.end(), layoutFlags.begin(), layoutFlags.end());
    args.push_back(name);
    args.insert(args.end(), disks->begin(), disks->end());
    return runTool(args);
  }
  // zvcrfs NAME run in node i on the disks, as a user makes the test
  // cluster's file system (zvcrfsArgs). Its exit status, its output in *out.
  int createFileSystem(int node, const std::string& name, const std::vector<std::string>& disks,
                       std::string* out) const {
    std::vector<std::string> argv = zvcrfsArgs(name, disks);
    argv.insert(argv.begin(), std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvcrfs");
    return fx_.runInNode(node, argv, out);
  }
  // The device's mount call (tests/cluster/mountcall) in node i: the file
  // system's device special file mounted on point, made first. The call's
  // errno (0 mounted, 16 already mounted there), -2 when the point cannot be
  // made; the tool's output in *out.
  int mountFileSystem(int node, const std::string& device, const std::string& point,
                      std::string* out) const {
    if (fx_.runInNode(node, {"/bin/mkdir", "-p", point}, out) != 0) return -2;
    return fx_.runInNode(node, {std::string(ORVO_BUILD_DIR) + "/tests/cluster/mountcall", "mount", device, point},
                         out);
  }
  // The unmount call of node i's device for point (forced: even with files
  // open); its errno.
  int unmountFileSystem(int node, const std::string& point, bool force = false, std::string* out = nullptr) const {
    std::vector<std::string> argv = {std::string(ORVO_BUILD_DIR) + "/tests/cluster/mountcall", "unmount", point};
    if (force) argv.push_back("force");
    return fx_.runInNode(node, argv, out);
  }
  // Names the file system in node i's fsoptions, its disks by path with
  // driver type "file" unless a disk names its own ("NAME:" for the
  // default), extra options after them, and gives the node the file
  // system's device special file, dev/NAME below its root.
  bool defineFileSystem(int node, const std::string& name, const std::vector<std::string>& disks,
                        const std::string& extraOptions = "", int minor = 1) const {
    std::string clauses;
    for (const std::string& d : disks)
      clauses += (clauses.empty() ? "" : ";") + d + (d.find(':') == std::string::npos ? ":file" : "");
    const std::string dev = fx_.nodeRoot(node) + "/dev/" + name;
    unlink(dev.c_str());
    return writeNodeFile(node, "var/vlex/etc/fsoptions",
                         name + " rw,disks=" + clauses + extraOptions + "\n") &&
           mknod(dev.c_str(), S_IFCHR | 0600, makedev(FsDeviceMajor, minor)) == 0;
  }
  // Character devices of a major number Linux leaves to local use.
  static constexpr unsigned FsDeviceMajor = 240;

  std::string dumpPath(int node) const { return fx_.nodeRoot(node) + "/var/vlex/tmp/cluster.dump"; }
  // Node i's configuration directory.
  std::string etcDir(int node) const { return fx_.nodeRoot(node) + "/var/vlex/etc"; }

  // Runs a tool of this machine to its end, its standard error dropped and
  // its standard output in *out (dropped too when out is null); env: one
  // more "NAME=value" entry.
  static Errno runTool(std::vector<std::string> args, const std::string& env = "",
                       std::string* out = nullptr) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Built before the fork: the child only duplicates and executes.
    std::string envEntry = env;
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; e++) envp.push_back(*e);
    if (!envEntry.empty()) envp.push_back(envEntry.data());
    envp.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    if (out != nullptr && pipe2(pipeFds, O_CLOEXEC) != 0) return errno;
    const pid_t pid = fork();
    if (pid < 0) return errno;
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) {
        dup2(pipeFds[1] >= 0 ? pipeFds[1] : null, 1);
        dup2(null, 2);
      }
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    if (out != nullptr) {
      close(pipeFds[1]);
      char buf[4096];
      for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) != 0;)
        if (n > 0) out->append(buf, size_t(n));
        else if (errno != EINTR) break;
      close(pipeFds[0]);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return errno;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? E_OK : E_IO;
  }

 private:
  // The whole text of a file the daemon wrote ("" when there is none).
  static std::string dumpOf(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static bool append(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::app);
    f << text;
    return bool(f);
  }
  static bool write(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    return bool(f);
  }
  ClusterFixture& fx_;
};
