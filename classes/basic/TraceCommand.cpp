/*
 * Parses a settings string of blank-separated name and level pairs and sets trace levels from it.
 * Names are looked up in a table indexed by class number, and a class's level goes both to the
 * level byte that trace points test and to a kernel hook. The hooks start as stubs that do
 * nothing, so the command works before real ones are installed.
 */
#include "classes/basic/TraceCommand.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "classes/basic/Catalog.h"
#include "classes/basic/Trace.h"

namespace {

// Entry i names class i of TraceClass, since findClass returns the index as the class number; a
// new class needs its row at the same place. The null row ends the search.
const TraceName traceNames[TRC_NCLASSES + 1] = {
    {"alloc", "disk space allocation"},
    {"allocmgr", "allocation manager"},
    {"basic", "'basic' classes"},
    {"brl", "byte range locks"},
    {"cleanup", "cleanup routines"},
    {"cmd", "ZV commands"},
    {"defrag", "defragmentation"},
    {"dfs", "DFS export"},
    {"disk", "physical disk I/O"},
    {"dmapi", "data management"},
    {"ds", "data shipping"},
    {"errlog", "error logging"},
    {"fs", "file system"},
    {"fsck", "online multinode fsck"},
    {"entryexit", "routine entry/exit"},
    {"io", "physical I/O"},
    {"klockl", "low-level VFS locking"},
    {"kqvfs", "generic kernel VFS stuff"},
    {"lock", "interprocess locking"},
    {"log", "recovery log"},
    {"malloc", "malloc/free in shared segment"},
    {"mb", "mailbox message handling"},
    {"memmgr", "memory manager"},
    {"mnode", "mnode operations"},
    {"msg", "calls to routines in VorleMsg"},
    {"mutex", "mutexes and condition variables"},
    {"perfmon", "performance monitors"},
    {"pgalloc", "page allocator tracing"},
    {"pin", "pinning to real memory"},
    {"pit", "parallel inode traversal"},
    {"quota", "quota management"},
    {"kq", "KQ message handling"},
    {"tasking", "tasking system but not Thread operations"},
    {"thread", "operations in Thread class"},
    {"tm", "token manager"},
    {"zv", "Zunder Vorle specific code"},
    {"user1", "Used for miscellaneous tracing and"},
    {"user2", "debugging purposes"},
    {"vnode", "vnode layer of VFS kernel support"},
    {"vnop", "concise vnop description"},
    {"block", "block_operations"},
    {"dentry", "dentry_operations"},
    {"ialloc", "inode allocation"},
    {"file", "file_operations"},
    {"super", "super_operations"},
    {"shared", "shared memory"},
    {"nsd", "network shared disk"},
    {"disklease", "disk lease"},
    {"smb", "SMB Locks"},
    {"eventsExporter", "Events Exporter"},
    {"sec", "Cluster Security Specific Trace"},
    {"pyxolon", "Pyxolon"},
    {"kernel", "kernel"},
    {"qepmon", "qepmon"},
    {nullptr, nullptr},
};
static_assert(sizeof traceNames / sizeof traceNames[0] == TRC_NCLASSES + 1);

constexpr int kMaxLevel = 127;
constexpr int kMaxNameLen = 256;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

void setLevel(int cls, int level) {
  traceSetLevel(cls, level);
  traceKxSetTraceLevel(cls, level);
}

int findClass(const char* name) {
  for (int i = 0; TraceNamesP[i].name != nullptr; i++)
    if (strcmp(TraceNamesP[i].name, name) == 0) return i;
  return -1;
}

// Returns -1 so that traceCommand can report and fail in one statement.
int unknownClass(const char* name) {
  fprintf(stderr, CatGets(18, 3, "Unknown trace class '%s'.\n"), name);
  return -1;
}

}  // namespace

const TraceName* const TraceNamesP = traceNames;

namespace {
int noKernelLevel(int, int) { return 0; }
int noKernelTrace(int) { return 0; }
}  // namespace

int (*traceKxSetTraceLevel)(int, int) = noKernelLevel;
int (*traceKxTrace)(int) = noKernelTrace;

// Pairs take effect as they are read, and an error does not undo earlier ones: "io 3 bogus 1" sets
// TRC_IO to 3, then returns -1. A null, empty or blank string is an error too.
int traceCommand(const char* settings) {
  const char* p = settings ? settings : "";
  while (isBlank(*p)) p++;
  if (*p == '\0') return unknownClass("");

  while (*p != '\0') {
    char name[kMaxNameLen + 1];
    int n = 0;
    while (*p != '\0' && !isBlank(*p) && n < kMaxNameLen) name[n++] = *p++;
    name[n] = '\0';
    while (isBlank(*p)) p++;
    // A name at the end of the string also fails here, as the terminating zero is no digit. The
    // cast keeps isdigit defined for characters with a negative value.
    if (!isdigit(static_cast<unsigned char>(*p))) {
      fprintf(stderr, CatGets(18, 24, "Non-numeric trace value '%c' after class '%s'.\n"), *p,
              name);
      return -1;
    }
    // Saturate while reading: a long digit string must not overflow.
    int level = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
      // Stops growing once above 127: 1000 is reached from 100, later digits are only skipped, and
      // the value never passes 1279.
      if (level <= kMaxLevel) level = level * 10 + (*p - '0');
      p++;
    }
    if (level > kMaxLevel) level = kMaxLevel;

    int cls;
    // The two user classes keep their levels under "all"; here they change only when named.
    if (strcmp(name, CatGets(18, 4, "all")) == 0) {
      for (int i = 0; i < TRC_NCLASSES; i++)
        if (i != TRC_USER1 && i != TRC_USER2) setLevel(i, level);
    } else if ((cls = findClass(name)) >= 0) {
      setLevel(cls, level);
    } else if (strcmp(name, "cetm") == 0) {
      // A second name for a class, tried only after the table has no match.
      setLevel(TRC_TM, level);
    } else if (strcmp(name, "rtperf") == 0) {
      setLevel(TRC_IO, level);
    } else if (strcmp(name, "nfs") == 0) {
      // The kernel's NFS tracing ends the command.
      traceKxTrace(level == 0);
      return 0;
    } else {
      return unknownClass(name);
    }
    while (isBlank(*p)) p++;
  }
  return 0;
}
