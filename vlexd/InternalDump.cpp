#include "vlexd/InternalDump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "classes/basic/Console.h"
#include "classes/basic/DumpOutput.h"
#include "stripe/StripeGroup.h"
#include "tasking/config/ConfigKeys.h"
#include "vlexd/DumpCommand.h"

namespace {

constexpr int FileNameMax = 257;
constexpr int NodeNameMax = 129;

int dumpDirFd = -1;
int sgPanicDirFd = -1;
char nodeName[NodeNameMax] = ".localhost";

void writeAll(int fd, const char* text) {
  for (size_t len = strlen(text); len > 0;) {
    const ssize_t n = write(fd, text, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    len -= static_cast<size_t>(n);
  }
}

// The dump folder dir, checked and kept open; -1 when it is refused.
int openDumpFolder(const char* dir) {
  if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
    consprintf(stderr, "Cannot make the dump folder %s: %s; no internal dump will be written.\n",
               dir, strerror(errno));
    return -1;
  }
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    consprintf(stderr, "Cannot open the dump folder %s: %s; no internal dump will be written.\n",
               dir, strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  // Another user who could write there could plant the file or its name.
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    consprintf(stderr,
               "The dump folder %s is not root's or is writable by others; no internal dump "
               "will be written.\n",
               dir);
    close(fd);
    return -1;
  }
  return fd;
}

void writeDump(int dirFd, void* signalContext, const char* tag);

}  // namespace

void internalDumpInit() {
  char host[NodeNameMax] = "";
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
    host[strcspn(host, ".")] = '\0';
    snprintf(nodeName, sizeof nodeName, "%s", host);
  }
  consoleClockRefresh();
  if (cfgValues.dataStructureDump)
    dumpDirFd = openDumpFolder(cfgValues.dataStructureDumpDir.get().c_str());
  if (cfgValues.dataStructureDumpOnSGPanic)
    sgPanicDirFd = openDumpFolder(cfgValues.dataStructureDumpOnSGPanicDir.get().c_str());
  // Without the folder a panic writes no dump.
  sgDaemonHooks.panicDump = [](const char* tag) { writeDump(sgPanicDirFd, nullptr, tag); };
}

void PrintInternalDataStructures(void* signalContext, const char* tag) {
  writeDump(dumpDirFd, signalContext, tag);
}

namespace {

void writeDump(int dirFd, void* signalContext, const char* tag) {
  if (dirFd < 0) return;
  const time_t now = time(nullptr);
  char when[26];
  ctimeUnlocked(now, when);
  // when: "Www Mmm dd hh:mm:ss yyyy\n"; the name wants the numbers.
  static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  int month = 1;
  for (int m = 0; m < 12; m++)
    if (strncmp(when + 4, months + 3 * m, 3) == 0) month = m + 1;
  char name[FileNameMax];
  snprintf(name, sizeof name, "internaldump.%.4s.%02d.%02d.%.2s.%.2s.%.2s.%s.%d.%s", when + 20,
           month, (when[8] == ' ' ? 0 : when[8] - '0') * 10 + (when[9] - '0'), when + 11,
           when + 14, when + 17, tag, static_cast<int>(getpid()), nodeName);
  const int fd = openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
  if (fd < 0) return;
  writeAll(fd, "Data structure dump ");
  writeAll(fd, when);
  const int previous = threadDumpFd();
  setThreadDumpFd(fd);
  DoDumpCommand("all", signalContext, signalContext == nullptr, false);
  setThreadDumpFd(previous);
  fsync(fd);
  close(fd);
}

}  // namespace
