#include "tasking/diag/linux/Traceback.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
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
    consprintfUnlocked(2, "%s\n", line_);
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

// The mappings that hold code, rebuilt with the readable ranges: a word that
// points into one may be a return address.
constexpr int MaxCodeRanges = 1024;
AddrRange codeRanges[MaxCodeRanges];
int codeRangesUsed = 0;

void addCode(uintptr_t start, uintptr_t end) {
  if (codeRangesUsed < MaxCodeRanges) codeRanges[codeRangesUsed++] = {start, end, nullptr};
}

bool isCodeAddr(uintptr_t a) {
  for (int i = 0; i < codeRangesUsed; i++)
    if (a >= codeRanges[i].start && a < codeRanges[i].end) return true;
  return false;
}

// The program's own code, which keeps frame pointers (the libraries' code
// need not): the mapping that holds this very file's code.
AddrRange programCode{0, 0, nullptr};

bool isProgramCode(uintptr_t a) { return a >= programCode.start && a < programCode.end; }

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
  if (strchr(perms, 'r') != nullptr && !unsafeToRead(path)) {
    addAddr(start, end);
    if (strchr(perms, 'x') != nullptr) {
      addCode(start, end);
      const uintptr_t here = reinterpret_cast<uintptr_t>(&isProgramCode);
      if (here >= start && here < end) programCode = {start, end, nullptr};
    }
  }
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
  codeRangesUsed = 0;
  programCode = {0, 0, nullptr};
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/maps", static_cast<int>(getpid()));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    consprintfUnlocked(2, "ReadProcMap: Cannot open map file %s\n", path);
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
        consprintfUnlocked(2, "ReadProcMap: Line overflow reading map file: '%s'\n", line);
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
  consoleClockRefresh();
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

// A saved frame pointer with a return address into code above it.
bool looksLikeFrame(uintptr_t sp, uintptr_t w) {
  return validStackAddr(sp, w) && validStackAddr(sp, w + 8) && isCodeAddr(peekWord(w + 8));
}

// The first word above sp that points further up the stack, past floor, at
// what looks like a frame. Code without frame pointers (the C library) keeps
// anything in the frame pointer register, but the caller's frame pointer
// that it saved, or that it left alone, is such a word. 0 when there is none.
uintptr_t firstFrameAbove(uintptr_t sp, uintptr_t floor) {
  for (uintptr_t a = sp; validStackAddr(sp, a); a += 8) {
    const uintptr_t w = peekWord(a);
    if (w > a && w > floor && looksLikeFrame(sp, w)) return w;
  }
  return 0;
}

// A word that may be a return address: code right after a call, direct or
// through a register or memory. Frameless code leaves other words that point
// into code on the stack, such as addresses it keeps in its locals.
bool returnAddr(uintptr_t w) {
  if (!isCodeAddr(w) || !validAddr(w - 8)) return false;
  const uint64_t before = peekWord(w - 8);
  // The byte k before w.
  auto byteBack = [before](int k) {
    return static_cast<unsigned>(before >> (8 * (8 - k))) & 0xFFu;
  };
  if (byteBack(5) == 0xE8) return true;
  for (int k : {2, 3, 4, 6, 7})
    if (byteBack(k) == 0xFF && ((byteBack(k - 1) >> 3) & 7) == 2) return true;
  return false;
}

bool programReturn(uintptr_t w) { return isProgramCode(w) && returnAddr(w); }

// Stopped outside the program's code: the frame of the program function
// that called it, directly or through more code without frame pointers.
// That frame lies above the slot of the first return address into the
// program's code; the register holds it only if the code in between left
// the register alone or uses it for a frame of its own further up, and a
// register that points anywhere below the slot (a library's local) is none.
uintptr_t callersFrame(uintptr_t sp, uintptr_t fp) {
  uintptr_t slot = 0;
  for (uintptr_t a = sp; slot == 0 && validStackAddr(sp, a); a += 8)
    if (programReturn(peekWord(a))) slot = a;
  if (slot == 0) return validStackAddr(sp, fp) ? fp : firstFrameAbove(sp, sp);
  if (fp > slot && looksLikeFrame(sp, fp)) return fp;
  return firstFrameAbove(sp, slot);
}

// The return addresses at or above sp and below limit, innermost first:
// where frameless code was called from, and called from in turn, ending
// with the return into the caller whose frame is at limit, the last into
// the program's own code below it. Words into the program's code below that
// one are left over from earlier calls.
int returnsBelow(uintptr_t sp, uintptr_t limit, uintptr_t* out, int max) {
  uintptr_t top = limit;
  for (uintptr_t a = sp; a < limit && validStackAddr(sp, a); a += 8)
    if (programReturn(peekWord(a))) top = a;
  int n = 0;
  for (uintptr_t a = sp; a < top && n < max - 1 && validStackAddr(sp, a); a += 8) {
    const uintptr_t w = peekWord(a);
    if (!isProgramCode(w) && returnAddr(w)) out[n++] = w;
  }
  if (top < limit) out[n++] = peekWord(top);
  return n;
}

void frameLines(TraceOut& out, int n, uintptr_t pc, uintptr_t fp, bool mayBuild) {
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
}

void walkFrames(TraceOut& out, const ThreadRegs& regs, bool mayBuild) {
  uintptr_t sp = regs.rsp;
  if (!validAddr(sp)) return;
  uintptr_t fp = regs.rbp, pc = regs.rip;
  int n = 0;
  // Stopped in code without frame pointers (the C library, other
  // libraries): the interrupted function first, then where it was called
  // from, and so on, without arguments, up to the first function with a
  // frame; from there the frame pointers, the first of which is still in the
  // register or was saved on the stack.
  uintptr_t frame = 0;
  if (!isProgramCode(pc))
    frame = callersFrame(sp, fp);
  else if (!validStackAddr(sp, fp))
    frame = firstFrameAbove(sp, sp);
  if (frame != 0) {
    uintptr_t rets[MaxFrames];
    const int nRets = returnsBelow(sp, frame, rets, MaxFrames - 1);
    if (nRets > 0 || frame != fp) {
      frameLines(out, n++, pc, 0, mayBuild);
      for (int i = 0; i + 1 < nRets; i++) frameLines(out, n++, rets[i], 0, mayBuild);
      pc = nRets > 0 ? rets[nRets - 1] : peekWord(frame + 8);
      fp = nRets > 0 ? frame : peekWord(frame);
    }
  }
  for (; validStackAddr(sp, fp); n++) {
    if (n == MaxFrames) return;
    frameLines(out, n, pc, fp, mayBuild);
    pc = peekWord(fp + 8);
    fp = peekWord(fp);
  }
  if (fp != 0) {
    if (out.dump())
      out.add("%s%d: ??? bad frame pointer 0x%08lX retAddr 0x%08lX\n", Indent8, n,
              static_cast<unsigned long>(fp), static_cast<unsigned long>(pc));
    else
      consprintfUnlocked(2, "%d: ??? bad frame pointer 0x%08lX retAddr 0x%08lX\n", n,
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

// ---- Another thread's registers --------------------------------------------------

// The thread is signalled; its handler copies its own context and holds
// still until the walk of its stack is done, so that the frames stay where
// they were read. Both sides wait a bounded time only: a thread that cannot
// take the signal (it blocks it) is reported, and a walker that never comes
// back releases nobody for good. One capture at a time (the traceback turn).
enum CaptureState : int { CaptureIdle, CaptureArmed, CaptureTaking, CaptureTaken, CaptureReleased };
std::atomic<int> captureState{CaptureIdle};
std::atomic<pthread_t> captureTarget{};
ThreadRegs capturedRegs;
constexpr int CaptureWaitSteps = 50000;  // of 100 microseconds: 5 s
constexpr int CaptureHoldSteps = 100000; // 10 s

void pause100us() {
  timespec t{0, 100000};
  nanosleep(&t, nullptr);
}

int captureSignal() { return SIGRTMIN + 5; }

void onCaptureSignal(int, siginfo_t*, void* context) {
  const int savedErrno = errno;
  int armed = CaptureArmed;
  if (pthread_equal(captureTarget.load(), pthread_self()) &&
      captureState.compare_exchange_strong(armed, CaptureTaking)) {
    regsFromContext(static_cast<const ucontext_t*>(context), &capturedRegs);
    captureState.store(CaptureTaken);
    for (int i = 0; i < CaptureHoldSteps && captureState.load() == CaptureTaken; i++) pause100us();
    captureState.store(CaptureIdle);
  }
  errno = savedErrno;
}

// Installed ahead of any fault (TracebackInit): a dump in a fault's handler
// captures the other threads, and a first call there could allocate (the
// once-only machinery of the C++ library keeps its state in thread-local
// storage that a thread may not have yet).
enum : int { HandlerAbsent, HandlerInstalling, HandlerInstalled };
std::atomic<int> captureHandler{HandlerAbsent};

void installCaptureHandler() {
  int absent = HandlerAbsent;
  if (captureHandler.compare_exchange_strong(absent, HandlerInstalling)) {
    struct sigaction sa {};
    sa.sa_sigaction = onCaptureSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&sa.sa_mask);
    sigaction(captureSignal(), &sa, nullptr);
    captureHandler.store(HandlerInstalled);
  }
  // No thread is signalled before the handler is in place.
  while (captureHandler.load() != HandlerInstalled) sched_yield();
}

// 0 with the thread held and its registers in regs, or why not.
Errno captureThread(const Thread* t, ThreadRegs* regs) {
  installCaptureHandler();
  captureTarget.store(t->pthread);
  captureState.store(CaptureArmed);
  if (int rc = pthread_kill(t->pthread, captureSignal())) {
    captureState.store(CaptureIdle);
    return rc;
  }
  for (int i = 0; i < CaptureWaitSteps && captureState.load() != CaptureTaken; i++) {
    int armed = CaptureArmed;
    if (i == CaptureWaitSteps - 1 && captureState.compare_exchange_strong(armed, CaptureIdle))
      return E_TIMEDOUT;
    pause100us();
  }
  // The handler has begun: it finishes its copy.
  while (captureState.load() == CaptureTaking) pause100us();
  if (captureState.load() != CaptureTaken) return E_TIMEDOUT;
  *regs = capturedRegs;
  return E_OK;
}

void releaseThread() {
  int taken = CaptureTaken;
  if (!captureState.compare_exchange_strong(taken, CaptureReleased)) return;
  for (int i = 0; i < CaptureWaitSteps && captureState.load() != CaptureIdle; i++) pause100us();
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
  registerLines(r, "", [](const char* format, auto... args) { consprintfUnlocked(2, format, args...); });
  const greg_t* g = uc->uc_mcontext.gregs;
  consprintfUnlocked(2, "trapno: 0x%08lX   err: 0x%08lX   oldmask: 0x%08lX   cr2: 0x%08lX\n",
              static_cast<unsigned long>(g[REG_TRAPNO]), static_cast<unsigned long>(g[REG_ERR]),
              static_cast<unsigned long>(g[REG_OLDMASK]), static_cast<unsigned long>(g[REG_CR2]));
}

// ---- Tracebacks -----------------------------------------------------------------

void TracebackInit() {
  TracebackTurn turn;
  prepareTables(turn);
  installCaptureHandler();
}

// A thread's kernel id as it stands: a fatal signal's dump takes no lock.
static __attribute__((no_sanitize("thread"))) int kernelIdOf(const Thread* t) {
  return t->kernelThreadId;
}

void PrintTraceback(const ucontext_t* uc, Thread* thread, int toDump) {
  ThreadRegs regs = {};
  Errno rc = 0;
  TracebackTurn turn;
  // With a context we may be in a signal handler: no lister, no allocation.
  bool mayBuild = uc == nullptr && !turn.nested();
  bool held = false;
  if (uc != nullptr) {
    regsFromContext(uc, &regs);
  } else {
    Thread* t = thread != nullptr ? thread : Thread::currentThP();
    if (t == nullptr || kernelIdOf(t) <= 0) return;
    // The tables first: nothing may allocate while another thread is held.
    if (mayBuild) prepareTables(turn);
    if (pthread_equal(t->pthread, pthread_self())) {
      // This very frame is where the walk of the caller starts.
      asm volatile("lea (%%rip), %0" : "=r"(regs.rip));
      asm volatile("mov %%rsp, %0" : "=r"(regs.rsp));
      regs.rbp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
      regs.uesp = regs.rsp;
    } else {
      rc = captureThread(t, &regs);
      held = rc == E_OK;
    }
    if (rc != 0) {
      consprintfUnlocked(2, "kxSaveThreadInfo error %d\n", rc);
      TRACE(TRC_THREAD, 3, 0x3070CC0B, 0, static_cast<uint32_t>(rc));
      return;
    }
  }

  TraceOut out(toDump != 0);
  if (out.dump()) {
    dprintf("%sRegister dump:\n", Indent8);
    registerLines(regs, Indent8, [](const char* format, auto... args) { dprintf(format, args...); });
    dprintf("%sTraceback:\n", Indent8);
  } else {
    consprintfUnlocked(2, "Traceback:\n");
  }
  if (!mayBuild) readProcMap(nullptr);
  walkFrames(out, regs, mayBuild);
  if (held) releaseThread();
  TRACE(TRC_THREAD, 3, 0x3070CC0B, 0, static_cast<uint32_t>(rc));
}

void cxiThreadTraceDump(Thread* thread, const ucontext_t* uc) {
  if (thread == nullptr) return;
  if (kernelIdOf(thread) == static_cast<int>(syscall(SYS_gettid))) {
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
