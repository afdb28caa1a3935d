#include "tasking/diag/linux/SymbolTable.h"

#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "classes/basic/Console.h"
#include "classes/basic/LogAssert.h"

namespace {

const char SymbolLister[] = "/usr/bin/nm";
constexpr size_t MaxMapPath = 1012;
constexpr int MapLineSize = 10000;  // 9999 characters and the terminator

char* StringAreaP = nullptr;
uint32_t StringAreaSizeLeft = 0;
SymbolEntry* SymbolsP = nullptr;
int NSymbols = 0;
SymbolEntry* SymbolChains[SymbolHashSize];
SymbolEntry** SymsByAddrPP = nullptr;
int NSymsByAddr = 0;
bool SymsByAddrValid = false;
char ProgramPathRead[4096];

// The load bias of the running program: 0 unless it is position independent.
uintptr_t programBias() {
  uintptr_t bias = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        *static_cast<uintptr_t*>(out) = info->dlpi_addr;
        return 1;  // the first object is the program itself
      },
      &bias);
  return bias;
}

// Starts the lister on path without a shell: the path is one argument,
// whatever characters it holds. With dynamic, it lists the symbols that the
// file exports (all a stripped library still has). Returns the read end of
// its output, or -1.
int startLister(const char* path, bool dynamic, pid_t* pid) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  char arg0[] = "nm", arg1[] = "--demangle", arg2[] = "--dynamic";
  char* plainArgv[] = {arg0, arg1, const_cast<char*>(path), nullptr};
  char* dynamicArgv[] = {arg0, arg1, arg2, const_cast<char*>(path), nullptr};
  char** argv = dynamic ? dynamicArgv : plainArgv;
  char env0[] = "LC_ALL=C";
  char* envp[] = {env0, nullptr};
  int rc = posix_spawn(pid, SymbolLister, &actions, &attr, argv, envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  return fds[0];
}

void waitLister(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// One line of the lister: address, type, name (which may hold blanks).
// Whether it gave a symbol.
bool addMapLine(char* line, uintptr_t base, uintptr_t limit) {
  char* p = line;
  while (!isSeparator(*p) && *p != '\0') p++;
  if (p == line) return false;  // undefined symbols have no address
  char* end;
  uintptr_t address = strtoull(line, &end, 16);
  if (end != p || address == 0) return false;
  if (*p != '\0') p++;
  while (!isSeparator(*p) && *p != '\0') p++;  // the symbol type
  if (*p == ' ' || *p == '\t') p++;
  char* nl = strchr(p, '\n');
  if (nl != nullptr) *nl = '\0';
  if (base != 0 && address + base >= limit) return false;
  AddSymbol(address + base, p);
  return true;
}

// The symbols the lister prints for path; how many were added, or -1 when
// the lister could not be run.
int readSymbols(const char* path, bool dynamic, uintptr_t base, uintptr_t limit) {
  pid_t pid;
  int fd = startLister(path, dynamic, &pid);
  FILE* in = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (in == nullptr) {
    if (fd >= 0) {
      close(fd);
      waitLister(pid);
    }
    return -1;
  }
  char* line = static_cast<char*>(malloc(MapLineSize));
  bool overflow = false;
  int added = 0;
  while (line != nullptr && fgets(line, MapLineSize, in) != nullptr) {
    bool whole = strchr(line, '\n') != nullptr;
    if (overflow) {  // the rest of a line already reported
      overflow = !whole;
      continue;
    }
    if (!whole) {
      consprintf(stderr, "ReadMap: Line overflow reading map file: '%s'\n", line);
      overflow = true;
      continue;
    }
    if (addMapLine(line, base, limit)) added++;
  }
  free(line);
  fclose(in);
  waitLister(pid);
  return added;
}

}  // namespace

int gotSymTable = 0;
const char* SymProgramPathP = nullptr;

const char* SymProgramPathRead() { return ProgramPathRead; }

bool SymTableInitialised() { return StringAreaP != nullptr && SymbolsP != nullptr; }

uint32_t SymbolHash(const char* name) {
  uint32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; p++)
    h = (h * 16) ^ *p;
  return h % SymbolHashSize;
}

char* CopyString(const char* name) {
  const size_t len = strlen(name) + 1;
  // A program with more names than the area holds keeps the ones read
  // first: its tracebacks show bare addresses for the rest.
  if (len >= StringAreaSizeLeft) return nullptr;
  char* copy = StringAreaP + (StringAreaSize - StringAreaSizeLeft);
  memcpy(copy, name, len);
  StringAreaSizeLeft -= len;
  return copy;
}

SymbolEntry* LookupSymbolByName(const char* name) {
  if (!SymTableInitialised()) return nullptr;
  for (SymbolEntry* e = SymbolChains[SymbolHash(name)]; e != nullptr; e = e->next)
    if (strcmp(e->name, name) == 0) return e;
  return nullptr;
}

void AddUniqueSymbol(uintptr_t address, const char* name) {
  if (NSymbols >= MAX_SYMBOLS) return;
  char* copy = CopyString(name);
  if (copy == nullptr) return;
  SymbolEntry* e = &SymbolsP[NSymbols];
  e->address = address;
  e->name = copy;
  uint32_t h = SymbolHash(name);
  e->next = SymbolChains[h];
  SymbolChains[h] = e;
  NSymbols++;
  SymsByAddrValid = false;
}

void AddSymbol(uintptr_t address, const char* name) {
  if (!SymTableInitialised()) return;
  if (LookupSymbolByName(name) == nullptr) {
    AddUniqueSymbol(address, name);
    return;
  }
  size_t size = strlen(name) + 48;
  char* uniqueNameP = static_cast<char*>(malloc(size));
  LOGASSERT(uniqueNameP != NULL);
  snprintf(uniqueNameP, size, "%s.%lX", name, static_cast<unsigned long>(address));
  for (int i = 1; LookupSymbolByName(uniqueNameP) != nullptr; i++)
    snprintf(uniqueNameP, size, "%s.%lX.%d", name, static_cast<unsigned long>(address), i);
  AddUniqueSymbol(address, uniqueNameP);
  free(uniqueNameP);
}

void InitSym() {
  if (StringAreaP != nullptr) return;
  StringAreaP = static_cast<char*>(malloc(StringAreaSize));
  LOGASSERT(StringAreaP != NULL);
  StringAreaSizeLeft = StringAreaSize;
  SymbolsP = static_cast<SymbolEntry*>(malloc(sizeof(SymbolEntry) * MAX_SYMBOLS));
  if (SymbolsP == nullptr) return;  // tracebacks then print bare addresses
  memset(SymbolChains, 0, sizeof SymbolChains);
  AddUniqueSymbol(0, "NULL");

  char self[4096];
  const char* path = SymProgramPathP;
  if (path == nullptr) {
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    self[n] = '\0';
    path = self;
  }
  struct stat st;
  if (stat(path, &st) != 0) {
    int err = errno;
    consprintf(stderr, "InitSym: rc %d errno %d from stat file: %s\n", -1, err, path);
    return;
  }
  // A position-independent program lies wherever it was loaded.
  uintptr_t bias = programBias();
  snprintf(ProgramPathRead, sizeof ProgramPathRead, "%s", path);
  ReadMap(path, bias, UINTPTR_MAX);
}

void ReadMap(const char* path, uintptr_t base, uintptr_t limit) {
  if (strlen(path) > MaxMapPath) return;
  int added = readSymbols(path, false, base, limit);
  // A stripped library keeps only the symbols it exports.
  if (added == 0) added = readSymbols(path, true, base, limit);
  if (added < 0) consprintf(stderr, "ReadMap: Cannot open map file %s\n", path);
}

int SymbolAddrCompare(const void* a, const void* b) {
  uintptr_t x = (*static_cast<SymbolEntry* const*>(a))->address;
  uintptr_t y = (*static_cast<SymbolEntry* const*>(b))->address;
  return x < y ? -1 : x > y ? 1 : 0;
}

void SortSymbols() {
  // Sorting allocates (the library's sort does): an index that is still
  // valid is kept, so a walk in a signal handler after start-up sorts nothing.
  if (!SymTableInitialised() || (SymsByAddrValid && NSymsByAddr == NSymbols)) return;
  if (NSymsByAddr != NSymbols || SymsByAddrPP == nullptr) {
    free(SymsByAddrPP);
    SymsByAddrPP = static_cast<SymbolEntry**>(malloc(sizeof(SymbolEntry*) * NSymbols));
    LOGASSERT(SymsByAddrPP != NULL);
  }
  for (int i = 0; i < NSymbols; i++) SymsByAddrPP[i] = &SymbolsP[i];
  NSymsByAddr = NSymbols;
  qsort(SymsByAddrPP, NSymbols, sizeof(SymbolEntry*), SymbolAddrCompare);
  SymsByAddrValid = true;
}

bool SymbolsSorted() { return SymTableInitialised() && SymsByAddrValid; }

SymbolEntry* LookupSymbolByAddr(uintptr_t address) {
  if (!SymTableInitialised()) return nullptr;
  if (!SymsByAddrValid) SortSymbols();
  int lo = 0, hi = NSymsByAddr - 1;
  while (lo < hi) {
    int mid = (lo + hi + 1) / 2;
    if (SymsByAddrPP[mid]->address > address)
      hi = mid - 1;
    else
      lo = mid;
  }
  return SymsByAddrPP[lo];
}
