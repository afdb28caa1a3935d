#include "tasking/diag/linux/Traceback.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "classes/basic/Console.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/Trace.h"
#include "tasking/threads/Thread.h"
#include "tasking/diag/linux/SymbolTable.h"
#include "tasking/linux/kxCalls.h"

namespace {

constexpr int MaxFrames = 25;
constexpr int MinArgs = 8;
constexpr int MaxArgs = 64;
constexpr int MaxRanges = 8192;
constexpr size_t ConsoleLineSize = 512;
constexpr size_t MapLineSize = 4096;
const char Indent8[] = "        ";
const char Blanks33[] = "                                 ";

// ---- Serialisation ----------------------------------------------------------

// One traceback at a time. Never blocks for good: a signal handler may land
// here while another thread holds the turn, or while this thread does.
std::atomic<pid_t> turnOwner{0};

class TracebackTurn {
 public:
  TracebackTurn() {
    pid_t me = static_cast<pid_t>(syscall(SYS_gettid));
    if (turnOwner.load() == me) {
      nested_ = true;
      return;
    }
    for (int i = 0; i < 5000; i++) {
      pid_t none = 0;
      if (turnOwner.compare_exchange_strong(none, me)) {
        taken_ = true;
        return;
      }
      timespec ms = {0, 1000000};
      nanosleep(&ms, nullptr);
    }
  }
  ~TracebackTurn() {
    if (taken_) turnOwner.store(0);
  }
  TracebackTurn(const TracebackTurn&) = delete;
  TracebackTurn& operator=(const TracebackTurn&) = delete;
  // This thread is already inside a traceback (a failure inside one).
  bool nested() const { return nested_; }

 private:
  bool taken_ = false;
  bool nested_ = false;
};

// ---- Console output that is safe in a signal handler ------------------------

// The local time needs the time-zone lock, which a faulting thread may hold;
// the offset is taken ahead, outside any handler.
std::atomic<long> cachedGmtOffset{0};

void captureTimeZone() {
  time_t now = time(nullptr);
  tm local;
  if (localtime_r(&now, &local) != nullptr) cachedGmtOffset.store(local.tm_gmtoff);
}

// ctime's 24-character form of the current local time, without locks.
void lockFreeConsoleTime(char* out, size_t size) {
  static const char Days[] = "SunMonTueWedThuFriSat";
  static const char Months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  long long t = static_cast<long long>(time(nullptr)) + cachedGmtOffset.load();
  long long days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  long long secs = t - days * 86400;
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  int mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 2 : mp - 10);  // 0 = January
  long long year = yoe + era * 400 + (month <= 1 ? 1 : 0);
  int wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  snprintf(out, size, "%.3s %.3s%3d %.2d:%.2d:%.2d %lld", Days + 3 * wday, Months + 3 * month,
           mday, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
           static_cast<int>(secs % 60), year);
}

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// "<time>: " and the message on standard error in one write.
void safeConsole(const char* format, ...) __attribute__((format(printf, 1, 2)));
void safeConsole(const char* format, ...) {
  char text[1024];
  lockFreeConsoleTime(text, 64);
  size_t len = strlen(text);
  text[len++] = ':';
  text[len++] = ' ';
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(text + len, sizeof text - len, format, ap);
  va_end(ap);
  if (n > 0) len += static_cast<size_t>(n) < sizeof text - len ? static_cast<size_t>(n)
                                                                : sizeof text - len - 1;
  writeAll(2, text, len);
}

// One traceback line: assembled in a buffer and written whole (console), or
// handed to the dump output piece by piece.
class TraceOut {
 public:
  explicit TraceOut(bool dump) : dump_(dump) {}
  bool dump() const { return dump_; }
  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, format);
    if (dump_) {
      char text[DUMP_TEXT_MAX + 1];
      vsnprintf(text, sizeof text, format, ap);
      dprintf("%s", text);
    } else if (len_ < sizeof line_ - 1) {
      int n = vsnprintf(line_ + len_, sizeof line_ - len_, format, ap);
      if (n > 0) len_ = len_ + n < sizeof line_ ? len_ + n : sizeof line_ - 1;
    }
    va_end(ap);
  }
  // Console: writes the line and starts a new one.
  void flush() {
    if (dump_) return;
    safeConsole("%s\n", line_);
    len_ = 0;
    line_[0] = '\0';
  }

 private:
  bool dump_;
  char line_[ConsoleLineSize] = "";
  size_t len_ = 0;
};

// ---- Readable ranges ---------------------------------------------------------

struct AddrRange {
  uintptr_t start;
  uintptr_t end;
  AddrRange* next;
};

// A fixed pool: the list is rebuilt inside signal handlers, which must not allocate.
AddrRange rangePool[MaxRanges];
int rangesUsed = 0;
AddrRange* rangeList = nullptr;

// Reads a word that validAddr admitted; the checkers have no business here.
__attribute__((no_sanitize("address", "thread", "undefined"))) uintptr_t peekWord(uintptr_t a) {
  struct __attribute__((packed)) Unaligned {
    uintptr_t v;
  };
  return reinterpret_cast<const volatile Unaligned*>(a)->v;
}

// ---- The memory map ----------------------------------------------------------

struct LibMapping {
  std::string path;
  uintptr_t base;
  uintptr_t end;
};

// Mappings whose reading may fault or act on a device stay out of the ranges.
bool unsafeToRead(const char* path) {
  return strncmp(path, "[vvar", 5) == 0 || strncmp(path, "/dev/", 5) == 0;
}

bool symbolPath(const char* path) {
  return strncmp(path, "/usr", 4) == 0 || strncmp(path, "/lib", 4) == 0 ||
         strncmp(path, "/home", 5) == 0;
}

void mapLine(char* line, std::vector<LibMapping>* libs) {
  char* p;
  uintptr_t start = strtoull(line, &p, 16);
  if (*p != '-') return;
  uintptr_t end = strtoull(p + 1, &p, 16);
  while (*p == ' ') p++;
  char perms[8] = "";
  int i = 0;
  while (*p != ' ' && *p != '\0' && i < 7) perms[i++] = *p++;
  perms[i] = '\0';
  uintptr_t offset = strtoull(p, &p, 16);
  for (int field = 0; field < 2; field++) {  // device and inode
    while (*p == ' ') p++;
    while (*p != ' ' && *p != '\0') p++;
  }
  while (*p == ' ') p++;
  const char* path = p;
  if (strchr(perms, 'r') != nullptr && !unsafeToRead(path)) addAddr(start, end);
  // Symbols are listed at their offsets in the file; the mapping holds the
  // file from its offset on.
  if (libs != nullptr && strchr(perms, 'x') != nullptr && symbolPath(path) &&
      strcmp(path, SymProgramPathRead()) != 0)
    libs->push_back({path, start - offset, end});
}

// Rebuilds the ranges from the memory map; with libs, also collects the
// libraries mapped executable. Allocates only when libs is given.
void readProcMap(std::vector<LibMapping>* libs) {
  freeAddr();
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/maps", static_cast<int>(getpid()));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    safeConsole("ReadProcMap: Cannot open map file %s\n", path);
    return;
  }
  static char buf[16384];
  static char line[MapLineSize];
  size_t len = 0;
  bool overflow = false;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; i++) {
      char c = buf[i];
      if (c != '\n') {
        if (len < sizeof line - 1)
          line[len++] = c;
        else
          overflow = true;
        continue;
      }
      line[len] = '\0';
      if (overflow)
        safeConsole("ReadProcMap: Line overflow reading map file: '%s'\n", line);
      else
        mapLine(line, libs);
      len = 0;
      overflow = false;
    }
  }
  close(fd);
}

// The symbol table and the ranges, for a walk outside any signal handler.
void prepareTables(const TracebackTurn& turn) {
  if (turn.nested()) return;  // a failure while the tables were being built
  captureTimeZone();
  InitSym();
  ReadProcMap();
  SortSymbols();
}

// The name and start of the function holding pc; none while the index is
// stale inside a handler (sorting allocates).
void symbolOf(uintptr_t pc, bool mayBuild, const char** name, uintptr_t* base) {
  *name = "";
  *base = 0;
  if (!mayBuild && !SymbolsSorted()) return;
  if (const SymbolEntry* e = LookupSymbolByAddr(pc)) {
    *name = e->name;
    *base = e->address;
  }
}

int argumentCount(uintptr_t pc, const char* name) {
  const char* paren = strchr(name, '(');
  if (!validAddr(pc) || paren == nullptr) return MinArgs;
  int n = 1;
  for (const char* p = paren; *p != '\0'; p++)
    if (*p == ',') n++;
  return n < MinArgs ? MinArgs : n > MaxArgs ? MaxArgs : n;
}

void argumentLines(TraceOut& out, uintptr_t fp, int count) {
  uintptr_t words[MaxArgs];
  int k = 0;
  out.add("%s arg:", out.dump() ? Blanks33 : Indent8);
  // The words above the return address: the caller's outgoing stack arguments.
  for (; k < count; k++) {
    uintptr_t a = fp + 16 + 8 * static_cast<uintptr_t>(k);
    if (!validAddr(a)) break;
    words[k] = peekWord(a);
    out.add(" %08lX", static_cast<unsigned long>(words[k]));
  }
  if (out.dump()) {
    out.add("\n%s*arg:", Blanks33);
  } else {
    out.flush();
    out.add("%s*arg:", Indent8);
  }
  for (int i = 0; i < k; i++) {
    if (validAddr(words[i]))
      out.add(" %08lX", static_cast<unsigned long>(peekWord(words[i])));
    else
      out.add("         ");
  }
  if (out.dump())
    out.add("\n");
  else
    out.flush();
}

void walkFrames(TraceOut& out, const ThreadRegs& regs, bool mayBuild) {
  uintptr_t sp = regs.rsp;
  if (!validAddr(sp)) return;
  uintptr_t fp = regs.rbp, pc = regs.rip;
  int n = 0;
  for (; validStackAddr(sp, fp); n++) {
    if (n == MaxFrames) return;
    const char* name = "";
    uintptr_t base = 0;
    // A return address may lie just past a call that never returns, at the
    // start of the next function: name the byte before it.
    if (pc != 0) symbolOf(n == 0 ? pc : pc - 1, mayBuild, &name, &base);
    if (out.dump()) {
      out.add("%s%d:%08lX %s + %lX\n", Indent8, n, static_cast<unsigned long>(pc), name,
              static_cast<unsigned long>(pc - base));
    } else {
      out.add("%d:%08lX %s + %lX", n, static_cast<unsigned long>(pc), name,
              static_cast<unsigned long>(pc - base));
      out.flush();
    }
    argumentLines(out, fp, argumentCount(pc, name));
    pc = peekWord(fp + 8);
    fp = peekWord(fp);
  }
  if (fp != 0) {
    if (out.dump())
      out.add("%s%d: ??? bad frame pointer 0x%08lX retAddr 0x%08lX\n", Indent8, n,
              static_cast<unsigned long>(fp), static_cast<unsigned long>(pc));
    else
      safeConsole("%d: ??? bad frame pointer 0x%08lX retAddr 0x%08lX\n", n,
                  static_cast<unsigned long>(fp), static_cast<unsigned long>(pc));
  }
}

// The first five register lines, each after prefix.
template <typename Print>
void registerLines(const ThreadRegs& r, const char* prefix, Print print) {
  print("%sREG_EIP:    %04lx:[<%08lX>] EFLAGS: %08lX\n", prefix, r.cs, r.rip, r.eflags);
  print("%seax: %08lX   ebx: %08lX   ecx: %08lX   edx: %08lX\n", prefix, r.rax, r.rbx, r.rcx,
        r.rdx);
  print("%sesi: %08lX   edi: %08lX   ebp: %08lX   esp: %08lX\n", prefix, r.rsi, r.rdi, r.rbp,
        r.rsp);
  print("%sds: %04lX   es: %04lX   ss: %04lX\n", prefix, r.ds, r.es, r.ss);
  print("%suesp: %04lX   fs: %04lX   gs: %04lX\n", prefix, r.uesp, r.fs, r.gs);
}

}  // namespace

// ---- Ranges -------------------------------------------------------------------

void addAddr(uintptr_t start, uintptr_t end) {
  for (AddrRange* r = rangeList; r != nullptr; r = r->next) {
    if (r->end == start) {
      r->end = end;
      return;
    }
    if (r->start == end) {
      r->start = start;
      return;
    }
  }
  if (rangesUsed == MaxRanges) return;  // the walk then stops early, never faults
  AddrRange* r = &rangePool[rangesUsed++];
  *r = {start, end, rangeList};
  rangeList = r;
}

void freeAddr() {
  rangeList = nullptr;
  rangesUsed = 0;
}

bool validAddr(uintptr_t address) {
  for (const AddrRange* r = rangeList; r != nullptr; r = r->next)
    if (address >= r->start && r->end - r->start >= sizeof(uintptr_t) &&
        address - r->start <= r->end - r->start - sizeof(uintptr_t))
      return true;
  return false;
}

bool validStackAddr(uintptr_t stackPointer, uintptr_t address) {
  return validAddr(address) && address >= stackPointer && address - stackPointer < StackWindow;
}

void ReadProcMap() {
  if (gotSymTable) {
    readProcMap(nullptr);
    return;
  }
  std::vector<LibMapping> libs;
  readProcMap(&libs);
  for (const LibMapping& lib : libs) ReadMap(lib.path.c_str(), lib.base, lib.end);
  gotSymTable = 1;
}

// ---- Registers ----------------------------------------------------------------

void regsFromContext(const ucontext_t* uc, ThreadRegs* r) {
  const greg_t* g = uc->uc_mcontext.gregs;
  auto u = [](greg_t v) { return static_cast<uint64_t>(v); };
  uint64_t segs = u(g[REG_CSGSFS]);
  *r = {};
  r->rbx = u(g[REG_RBX]);
  r->rcx = u(g[REG_RCX]);
  r->rdx = u(g[REG_RDX]);
  r->rsi = u(g[REG_RSI]);
  r->rdi = u(g[REG_RDI]);
  r->rbp = u(g[REG_RBP]);
  r->rax = u(g[REG_RAX]);
  r->cs = segs & 0xFFFF;
  r->gs = (segs >> 16) & 0xFFFF;
  r->fs = (segs >> 32) & 0xFFFF;
  r->ss = (segs >> 48) & 0xFFFF;
  r->uesp = u(g[REG_RSP]);
  r->rip = u(g[REG_RIP]);
  r->eflags = u(g[REG_EFL]);
  r->rsp = u(g[REG_RSP]);
}

void GetIARegisters(const ucontext_t* uc, unsigned long* instructionAddress,
                    unsigned long* linkRegister) {
  *instructionAddress = static_cast<unsigned long>(uc->uc_mcontext.gregs[REG_RIP]);
  *linkRegister = 0xFFFFFFFF;
}

void PrintRegisters(const ucontext_t* uc) {
  ThreadRegs r;
  regsFromContext(uc, &r);
  registerLines(r, "", [](const char* format, auto... args) { safeConsole(format, args...); });
  const greg_t* g = uc->uc_mcontext.gregs;
  safeConsole("trapno: 0x%08lX   err: 0x%08lX   oldmask: 0x%08lX   cr2: 0x%08lX\n",
              static_cast<unsigned long>(g[REG_TRAPNO]), static_cast<unsigned long>(g[REG_ERR]),
              static_cast<unsigned long>(g[REG_OLDMASK]), static_cast<unsigned long>(g[REG_CR2]));
}

// ---- Tracebacks -----------------------------------------------------------------

void TracebackInit() {
  TracebackTurn turn;
  prepareTables(turn);
}

void PrintTraceback(const ucontext_t* uc, Thread* thread, int toDump) {
  ThreadRegs regs = {};
  Errno rc = 0;
  if (uc != nullptr) {
    regsFromContext(uc, &regs);
  } else {
    Thread* t = thread != nullptr ? thread : Thread::currentThP();
    if (t == nullptr || t->kernelThreadId <= 0) return;
    rc = kxSaveThreadInfo(static_cast<uint64_t>(t->kernelThreadId),
                          reinterpret_cast<uintptr_t>(&regs));
    if (rc == -1) rc = errno;
    if (rc != 0) {
      safeConsole("kxSaveThreadInfo error %d\n", rc);
      TRACE(TRC_THREAD, 3, 0x3070CC0B, 0, static_cast<uint32_t>(rc));
      return;
    }
  }

  TracebackTurn turn;
  TraceOut out(toDump != 0);
  if (out.dump()) {
    dprintf("%sRegister dump:\n", Indent8);
    registerLines(regs, Indent8, [](const char* format, auto... args) { dprintf(format, args...); });
    dprintf("%sTraceback:\n", Indent8);
  } else {
    safeConsole("Traceback:\n");
  }
  // With a context we may be in a signal handler: no lister, no allocation.
  bool mayBuild = uc == nullptr && !turn.nested();
  if (mayBuild)
    prepareTables(turn);
  else
    readProcMap(nullptr);
  walkFrames(out, regs, mayBuild);
  TRACE(TRC_THREAD, 3, 0x3070CC0B, 0, static_cast<uint32_t>(rc));
}

void cxiThreadTraceDump(Thread* thread, const ucontext_t* uc) {
  if (thread == nullptr) return;
  if (thread->kernelThreadId == static_cast<int>(syscall(SYS_gettid))) {
    if (uc != nullptr) PrintTraceback(uc, thread, 1);
    return;
  }
  PrintTraceback(nullptr, thread, 1);
}

void dump_trace_back(const char* exprText, const char* fileName, uint32_t lineNumber) {
  TracebackTurn turn;
  prepareTables(turn);
  void* addrs[MaxFrames];
  int n = backtrace(addrs, MaxFrames);
  consprintf(stderr, "*** Assert exp(%s) in line %d of file %s\n", exprText,
             static_cast<int>(lineNumber), fileName);
  consprintf(stderr, "*** Traceback:\n");
  // Frames 0 and 1 are this function and the assertion handler.
  for (int i = 2; i < n; i++) {
    uintptr_t a = reinterpret_cast<uintptr_t>(addrs[i]);
    const char* name;
    uintptr_t base;
    symbolOf(a - 1, !turn.nested(), &name, &base);  // the call before the return address
    consprintf(stderr, "%s%d:0x%lX %s + 0x%lX\n", Indent8, i, static_cast<unsigned long>(a), name,
               static_cast<unsigned long>(a - base));
  }
}
