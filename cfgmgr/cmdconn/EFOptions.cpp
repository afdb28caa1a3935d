/*
 * Runs the qecommon script with one subcommand per query and turns its output lines into options,
 * mount points, node names and file-system names. Each query makes a ScriptRun, checks that its
 * error file was made, starts the script and reads lines, then calls finish before showErrors, so
 * that errors written up to the script's end are shown too. getEFOptions turns to the mount table
 * when the script's status is 38, and getEFDiskList picks one item out of what getEFOptions gives.
 * Lines and values too long for their buffers are cut.
 */
#include "cfgmgr/cmdconn/EFOptions.h"

#include <fcntl.h>
#include <mntent.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "cfgmgr/cmdconn/CmdHandler.h"
#include "cfgmgr/cmdconn/CmdLineErr.h"
#include "cfgmgr/cmdconn/CmdLinks.h"
#include "cfgmgr/cmdconn/CmdPrint.h"
#include "classes/basic/SysPaths.h"
#include "tasking/ipc/SigChildNotify.h"

namespace {

constexpr const char* ScriptName = "qecommon";
constexpr const char* FsType = "orvo";
constexpr int DefaultTcpPort = 1191;
constexpr int StatusNotStarted = 1;
constexpr int StatusUnknownFS = 19;
constexpr int StatusUnknownFS2 = 93;
constexpr int StatusNotSupported = 38;
constexpr int ConsoleErr = 2;

// One run of the administration script with its error output in a file.
class ScriptRun {
 public:
  explicit ScriptRun(const char* caller) { made_ = errors_.createFile(caller) != nullptr; }
  ~ScriptRun() { finish(); }
  ScriptRun(const ScriptRun&) = delete;
  ScriptRun& operator=(const ScriptRun&) = delete;

  bool errorFileMade() const { return made_; }

  void start(std::initializer_list<const char*> args) {
    std::string path = sysPaths().bin(ScriptName);
    // The vector points into path and at the caller's strings without copying them, so both must
    // live until pipeOpenArgv returns.
    std::vector<char*> argv{path.data()};
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    const int errFd = open(errors_.path(), O_WRONLY | O_APPEND | O_CLOEXEC);
    out_ = SCN.pipeOpenArgv(argv.data(), "r", &pid_, errFd);
    if (errFd >= 0) close(errFd);
  }

  // One line without its newline; a longer line is cut and its rest
  // skipped. False at the end of the output.
  bool readLine(char* buf, int size) {
    if (out_ == nullptr || fgets(buf, size, out_) == nullptr) return false;
    const size_t n = strlen(buf);
    if (n > 0 && buf[n - 1] == '\n') {
      buf[n - 1] = '\0';
    } else {
      // Without a newline the line was cut, or the output ended. Reading on to the newline keeps
      // the next call from taking the rest as a line of its own. With size 2048, 2047 characters
      // are kept.
      int ch;
      while ((ch = fgetc(out_)) != EOF && ch != '\n') {
      }
    }
    return true;
  }

  // The script's exit status; 1 when it did not start.
  int finish() {
    // A second call, such as the destructor's, finds out_ null and returns the kept status, so the
    // pipe is closed once. Before start the status is 1.
    if (out_ == nullptr) return status_;
    const int rc = SCN.pipeClose(out_, pid_);
    out_ = nullptr;
    status_ = rc < 0 ? StatusNotStarted : rc;
    return status_;
  }

  void showErrors(int fd) { errors_.showErrors(fd); }

 private:
  PipeErrorFile errors_;
  bool made_ = false;
  FILE* out_ = nullptr;
  pid_t pid_ = -1;
  int status_ = StatusNotStarted;
};

void copyBounded(char* to, int capacity, const char* from) {
  if (capacity <= 0) return;
  snprintf(to, static_cast<size_t>(capacity), "%s", from);
}

void printDetectedOn(int fd) {
  eprintf(fd, 1, 244, "The previous error was detected on node %s.\n",
          cmdClusterLink().nodeName());
}

// A positive decimal number, or -1.
int positiveNumber(const char* text) {
  if (*text == '\0') return -1;
  long v = 0;
  for (const char* p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return -1;
    v = v * 10 + (*p - '0');
    // Tested after each digit, so that the loop ends as soon as v passes 2147483647. Zero is
    // refused too, by the return below.
    if (v > 0x7FFFFFFF) return -1;
  }
  return v > 0 ? static_cast<int>(v) : -1;
}

// The value after "name=" when token is that item (in any case), else null.
const char* itemValue(const char* token, const char* name) {
  const size_t n = strlen(name);
  return strncasecmp(token, name, n) == 0 ? token + n : nullptr;
}

}  // namespace

void parseMountpoint(const char* line, char* mountPoint) {
  mountPoint[0] = '\0';
  if (line[0] != '/') return;
  // The last colon is taken because the path may hold colons itself: "/a:b : x" gives "/a:b".
  const char* colon = strrchr(line, ':');
  if (colon == nullptr) return;
  size_t n = static_cast<size_t>(colon - line);
  while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t')) n--;
  if (n >= EFMountPointMax) n = EFMountPointMax - 1;
  memcpy(mountPoint, line, n);
  mountPoint[n] = '\0';
}

Errno parseAttr(char* line, char** name, char** value) {
  char* p = line;
  while (*p == ' ' || *p == '\t' || *p == '\n') p++;
  char* start = p;
  while (*p != '\0' && *p != '=' && *p != ' ' && *p != '\t' && *p != '\n') p++;
  if (p == start) return E_INVAL;
  // Looked up before the name is ended below, because p may stand on the '=' itself and the NUL
  // would hide it. For " size = 10" the name is "size" and the value "10". Both point into line,
  // and an empty value is accepted.
  char* eq = strchr(p, '=');
  if (eq == nullptr) return E_INVAL;
  *p = '\0';
  char* v = eq + 1;
  while (*v == ' ' || *v == '\t') v++;
  size_t n = strlen(v);
  while (n > 0 && (v[n - 1] == ' ' || v[n - 1] == '\t' || v[n - 1] == '\n' || v[n - 1] == '\r'))
    v[--n] = '\0';
  *name = start;
  *value = v;
  return E_OK;
}

Errno getEFOptions(const char* fsName, int capacity, char* options, int fd,
                   unsigned skipMountPointCheck, char* mountPoint) {
  if (capacity > 0) options[0] = '\0';
  if (mountPoint != nullptr) mountPoint[0] = '\0';
  if (fd < 0) fd = ConsoleErr;
  ScriptRun run("getEFOptions()");
  if (!run.errorFileMade()) return StatusUnknownFS;
  run.start({"getEFOptions", fsName, skipMountPointCheck ? "skipMountPointCheck"
                                                         : "doMountPointCheck"});
  bool found = false;
  char line[EFOptionsLineMax];
  // The option line is known by "disks=", and once it is found the result is 0 whatever the exit
  // status. The mount point comes from the second line, read only when asked for.
  if (run.readLine(line, sizeof line) && strstr(line, "disks=") != nullptr) {
    copyBounded(options, capacity, line);
    found = true;
    if (mountPoint != nullptr && run.readLine(line, sizeof line)) parseMountpoint(line, mountPoint);
  }
  const int status = run.finish();
  run.showErrors(fd);
  if (found) return E_OK;

  // Exit status 0 without an option line is a failure too.
  Errno rc = status != 0 ? status : E_INVAL;
  if (status == StatusNotSupported) {
    eprintf(fd, 1, 245, "Attention: qecommon getEFOptions %s failed. Checking %s.\n", fsName,
            sysPaths().fstab.c_str());
    // Success here replaces the script's failure; on an error, this result is returned instead of
    // 38.
    rc = getEFOptionsFromFile(fsName, capacity, options, fd, mountPoint);
    if (rc == E_OK) return E_OK;
    printCLEM(fd, CLEM_NO_FSTAB_ENTRY, fsName);
  } else if (status != StatusUnknownFS && status != StatusUnknownFS2) {
    eprintf(fd, 1, 181, "qecommon getEFOptions %s failed. Return code %d.\n", fsName, status);
  }
  printDetectedOn(fd);
  return rc;
}

Errno getEFOptionsFromFile(const char* fsName, int capacity, char* options, int fd,
                           char* mountPoint) {
  const std::string& path = sysPaths().fstab;
  FILE* f = setmntent(path.c_str(), "re");
  if (f == nullptr) {
    const Errno e = errno != 0 ? errno : E_NOENT;
    printCLEM(fd, CLEM_OPEN_FILE, path.c_str());
    return e;
  }
  Errno rc = StatusUnknownFS;
  while (mntent* m = getmntent(f)) {
    if (strcmp(m->mnt_type, FsType) != 0) continue;
    if (strcmp(m->mnt_fsname, fsName) != 0 && strcmp(bypassDevPrefix(m->mnt_fsname), fsName) != 0)
      continue;
    // The first matching entry wins. Its strings belong to the mount-table reader, which may
    // overwrite or free them later, so they are copied at once.
    if (mountPoint != nullptr) copyBounded(mountPoint, EFMountPointMax, m->mnt_dir);
    // Options up to the first colon are dropped: "rw:a=1" gives "a=1". Without a colon the whole
    // text is taken.
    const char* colon = strchr(m->mnt_opts, ':');
    copyBounded(options, capacity, colon != nullptr ? colon + 1 : m->mnt_opts);
    rc = E_OK;
    break;
  }
  endmntent(f);
  return rc;
}

Errno getEFDiskList(const char* fsName, char* disks, int fd) {
  disks[0] = '\0';
  char options[EFDiskListMax];
  if (Errno rc = getEFOptions(fsName, sizeof options, options, fd, 1, nullptr)) return rc;
  // strtok writes into options, which is a local buffer. Only commas split, so "rw,disks=d1;d2"
  // gives "d1;d2"; without such an item the result is 22.
  for (char* item = strtok(options, ","); item != nullptr; item = strtok(nullptr, ",")) {
    if (const char* v = itemValue(item, "disks=")) {
      copyBounded(disks, EFDiskListMax, v);
      return E_OK;
    }
  }
  return E_INVAL;
}

Errno getEFMountPoint(const char* fsName, int fd, char* mountPoint) {
  if (mountPoint != nullptr) mountPoint[0] = '\0';
  if (fd < 0) fd = ConsoleErr;
  ScriptRun run("getMountPoint()");
  if (!run.errorFileMade()) return StatusUnknownFS;
  run.start({"getMountPoint", fsName});
  char line[EFOptionsLineMax];
  // Unlike in getEFOptions, the exit status alone decides the result, so a caller may pass a null
  // mountPoint just to learn the status.
  if (run.readLine(line, sizeof line) && mountPoint != nullptr) parseMountpoint(line, mountPoint);
  const int status = run.finish();
  run.showErrors(fd);
  if (status != 0) printDetectedOn(fd);
  return status;
}

void getContactList(const char* clusterName, char** names, int* tcpPort, int* refreshMethod) {
  *tcpPort = DefaultTcpPort;
  *refreshMethod = 0;
  *names = nullptr;
  ScriptRun run("getContactNodes()");
  if (!run.errorFileMade()) {
    printDetectedOn(ConsoleErr);
    return;
  }
  run.start({"getContactNodes", clusterName});
  char line[EFOptionsLineMax];
  const bool got = run.readLine(line, sizeof line);
  const int status = run.finish();
  run.showErrors(ConsoleErr);
  if (!got) {
    eprintf(ConsoleErr, 1, 306, "qecommon getContactNodes %s failed. Return code %d.\n",
            clusterName, status);
    printDetectedOn(ConsoleErr);
    return;
  }
  // Each name takes its length and a NUL, and the list one more NUL; names are at least one
  // separator apart in the line. "a,b" has 3 characters and becomes a, NUL, b, NUL, NUL, which is
  // 3 + 2 bytes.
  char* block = static_cast<char*>(malloc(strlen(line) + 2));
  if (block == nullptr) {
    printDetectedOn(ConsoleErr);
    return;
  }
  char* out = block;
  char* save = nullptr;
  for (char* t = strtok_r(line, ", \t\n", &save); t != nullptr; t = strtok_r(nullptr, ", \t\n", &save)) {
    const char* port = itemValue(t, "tcpPort=");
    const char* method = itemValue(t, "refreshMethod=");
    if (port != nullptr && positiveNumber(port) > 0) {
      *tcpPort = positiveNumber(port);
    } else if (method != nullptr && positiveNumber(method) > 0) {
      *refreshMethod = positiveNumber(method);
    } else {
      const size_t n = strlen(t) + 1;
      memcpy(out, t, n);
      out += n;
    }
  }
  *out = '\0';
  *names = block;
}

void getQuotaEnabledFS(int* count, char** names) {
  *count = 0;
  ScriptRun run("getQuotaEnabledFS()");
  if (!run.errorFileMade()) return;
  run.start({"getQuotaEnabledFS"});
  char line[QuotaFSNameMax + 1];
  // The count is tested first, so no line is read beyond the 32 names that the caller's array must
  // have room for. If strdup fails, the names gathered so far are kept.
  while (*count < MaxQuotaEnabledFS && run.readLine(line, sizeof line)) {
    if (line[0] == '\0') continue;
    char* copy = strdup(line);
    if (copy == nullptr) break;
    names[(*count)++] = copy;
  }
  run.finish();
  run.showErrors(-1);
}
