#include "tasking/diag/linux/Traceback.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/Eventually.h"
#include "classes/basic/DumpOutput.h"
#include "kernext/InProcessModule.h"
#include "kernext/KernelSync.h"
#include "tasking/threads/Thread.h"
#include "tasking/diag/linux/SymbolTable.h"
#include "tests/support/ScratchDir.h"

// A function of the test program itself (not of a library it may load).
__attribute__((noinline)) int tracebackTestAnchor(int x) { return x * 7 + 3; }

namespace {

// Code addresses for made-up functions: readable memory, so their names count.
alignas(64) char codeArea[4096];
uintptr_t code(size_t offset) { return reinterpret_cast<uintptr_t>(codeArea) + offset; }

std::string hex(uintptr_t v) {
  char b[32];
  snprintf(b, sizeof b, "%lX", static_cast<unsigned long>(v));
  return b;
}

class SymbolTableTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool added = false;
    if (added) return;
    added = true;
    TracebackInit();
    AddSymbol(code(0), "tenArgs(int, int, int, int, int, int, int, int, int, int)");
    AddSymbol(code(1024), "twoArgs(int, char*)");
    AddSymbol(code(2048), "noArgs()");
    SortSymbols();
  }
};

TEST_F(SymbolTableTest, ProgramSymbolsAreAtTheirRunningAddresses) {
  const SymbolEntry* e = LookupSymbolByName("tracebackTestAnchor(int)");
  ASSERT_NE(e, nullptr) << "the program's own symbols are read";
  EXPECT_EQ(e->address, reinterpret_cast<uintptr_t>(&tracebackTestAnchor));
  EXPECT_STREQ(LookupSymbolByAddr(reinterpret_cast<uintptr_t>(&tracebackTestAnchor) + 3)->name,
               "tracebackTestAnchor(int)");
}

TEST_F(SymbolTableTest, AddressFindsTheSymbolAtOrBelowIt) {
  struct Case {
    uintptr_t address;
    const char* name;
    uintptr_t base;
  } cases[] = {
      {code(0), "tenArgs(int, int, int, int, int, int, int, int, int, int)", code(0)},
      {code(1023), "tenArgs(int, int, int, int, int, int, int, int, int, int)", code(0)},
      {code(1024), "twoArgs(int, char*)", code(1024)},
      {0x10, "NULL", 0},  // below every symbol
  };
  for (const Case& c : cases) {
    const SymbolEntry* e = LookupSymbolByAddr(c.address);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, c.name) << hex(c.address);
    EXPECT_EQ(e->address, c.base);
  }
}

TEST_F(SymbolTableTest, RepeatedNamesGetTheAddressAndACounter) {
  AddSymbol(code(100), "sameName");
  AddSymbol(code(200), "sameName");
  AddSymbol(code(200), "sameName");
  AddSymbol(code(200), "sameName");
  std::string at200 = "sameName." + hex(code(200));
  const char* names[] = {"sameName", at200.c_str()};
  for (const char* n : names) EXPECT_NE(LookupSymbolByName(n), nullptr) << n;
  EXPECT_EQ(LookupSymbolByName(names[0])->address, code(100));
  EXPECT_EQ(LookupSymbolByName((at200 + ".1").c_str())->address, code(200));
  EXPECT_EQ(LookupSymbolByName((at200 + ".2").c_str())->address, code(200));
}

uintptr_t programBias() {
  uintptr_t bias = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        *static_cast<uintptr_t*>(out) = info->dlpi_addr;
        return 1;
      },
      &bias);
  return bias;
}

// The file name reaches the lister as one argument: no shell sees it.
TEST_F(SymbolTableTest, MapFileNameIsNeverShellText) {
  namespace fs = std::filesystem;
  ScratchDir scratch("orvo-readmap");
  const fs::path dir = scratch.path();
  fs::path copy = dir / "prog; touch marker1 $(touch marker2)";
  fs::copy_file(fs::read_symlink("/proc/self/exe"), copy);

  uintptr_t base = 0x100000;
  fs::path cwd = fs::current_path();
  fs::current_path(dir);  // where a shell would have made its markers
  ReadMap(copy.c_str(), base, UINTPTR_MAX);
  fs::current_path(cwd);
  EXPECT_FALSE(fs::exists(dir / "marker1"));
  EXPECT_FALSE(fs::exists(dir / "marker2"));
  const SymbolEntry* orig = LookupSymbolByName("tracebackTestAnchor(int)");
  ASSERT_NE(orig, nullptr);
  uintptr_t again = orig->address - programBias() + base;
  std::string dup = "tracebackTestAnchor(int)." + hex(again);
  EXPECT_NE(LookupSymbolByName(dup.c_str()), nullptr) << "the copy's symbols were read";
}

TEST(AddrRanges, WholeWordsInsideTouchingRangesMerged) {
  freeAddr();
  addAddr(0x10000, 0x11000);
  addAddr(0x11000, 0x12000);  // widens the first
  addAddr(0xF000, 0x10000);   // and again
  addAddr(0x20000, 0x21000);
  struct Case {
    uintptr_t a;
    bool valid;
  } cases[] = {
      {0xF000, true},   {0x11FF8, true},  {0x11FF9, false}, {0x12000, false},
      {0xEFFF, false},  {0x20000, true},  {0x1F000, false},
  };
  for (const Case& c : cases) EXPECT_EQ(validAddr(c.a), c.valid) << hex(c.a);

  uintptr_t sp = 0x10000;
  addAddr(0x12000, 0x60000);
  EXPECT_TRUE(validStackAddr(sp, sp));
  EXPECT_TRUE(validStackAddr(sp, sp + StackWindow - 8));
  EXPECT_FALSE(validStackAddr(sp, sp + StackWindow));
  EXPECT_FALSE(validStackAddr(sp, sp - 8));
  freeAddr();
}

TEST(AddrRanges, MemoryMapAdmitsStackButNotNull) {
  ReadProcMap();
  int local = 0;
  EXPECT_TRUE(validAddr(reinterpret_cast<uintptr_t>(&local)));
  EXPECT_TRUE(validAddr(reinterpret_cast<uintptr_t>(codeArea)));
  EXPECT_FALSE(validAddr(0));
  EXPECT_FALSE(validAddr(8));
}

// A made-up stack: frames are [saved frame pointer, return address, args...].
class FrameWalkTest : public SymbolTableTest {
 protected:
  void SetUp() override {
    SortSymbols();  // names need a current index inside a handler
    stack_.assign(0x8000, 0);
    dumpFile_ = tmpfile();
    setThreadDumpStream(dumpFile_);
  }
  void TearDown() override {
    setThreadDumpStream(nullptr);
    fclose(dumpFile_);
  }

  uintptr_t slot(size_t i) { return reinterpret_cast<uintptr_t>(&stack_[i]); }
  // A frame at slot i whose saved frame pointer is next and return address ret.
  void frame(size_t i, uintptr_t next, uintptr_t ret) {
    stack_[i] = next;
    stack_[i + 1] = ret;
    for (size_t a = 0; a < 12; a++) stack_[i + 2 + a] = 0x1000 + a;
  }

  std::vector<std::string> walk(uintptr_t pc, uintptr_t fp) {
    ucontext_t uc = {};
    uc.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(slot(0));
    uc.uc_mcontext.gregs[REG_RBP] = static_cast<greg_t>(fp);
    uc.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(pc);
    rewind(dumpFile_);
    EXPECT_EQ(ftruncate(fileno(dumpFile_), 0), 0);
    PrintTraceback(&uc, nullptr, 1);
    fflush(dumpFile_);
    rewind(dumpFile_);
    std::vector<std::string> lines;
    char buf[4096];
    while (fgets(buf, sizeof buf, dumpFile_) != nullptr) {
      std::string l(buf);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      lines.push_back(l);
    }
    return lines;
  }

  static size_t words(const std::string& argLine) {
    size_t n = 0;
    for (size_t p = argLine.find("arg:") + 4; p < argLine.size(); p += 9)
      if (argLine[p + 1] != ' ') n++;
    return n;
  }

  std::vector<uintptr_t> stack_;
  FILE* dumpFile_;
};

TEST_F(FrameWalkTest, FramesNameTheirFunctionsAndShowTheirArguments) {
  frame(16, slot(64), code(1024 + 0x20));
  frame(64, slot(128), code(2048 + 4));
  frame(128, 0, 0);
  auto lines = walk(code(0x10), slot(16));

  // Register dump (5 lines after its title), the title of the walk, then
  // three lines per frame.
  ASSERT_EQ(lines.size(), 7u + 3 * 3) << lines.size();
  EXPECT_EQ(lines[0], "        Register dump:");
  EXPECT_EQ(lines[6], "        Traceback:");
  EXPECT_EQ(lines[7], "        0:" + hex(code(0x10)) +
                          " tenArgs(int, int, int, int, int, int, int, int, int, int) + 10");
  EXPECT_EQ(lines[10], "        1:" + hex(code(1024 + 0x20)) + " twoArgs(int, char*) + 20");
  EXPECT_EQ(lines[13], "        2:" + hex(code(2048 + 4)) + " noArgs() + 4");
  EXPECT_EQ(words(lines[8]), 10u) << "ten parameters print ten words";
  EXPECT_EQ(words(lines[11]), 8u) << "two parameters print eight";
  EXPECT_EQ(words(lines[14]), 8u) << "none print eight";
  EXPECT_EQ(lines[8].substr(0, 38), std::string(33, ' ') + " arg:");
  EXPECT_EQ(lines[8].substr(38, 9), " 00001000");
  EXPECT_EQ(lines[9].substr(0, 39), std::string(33, ' ') + "*arg:" + std::string(1, ' '))
      << "argument words are no readable address: blanks";
}

TEST_F(FrameWalkTest, ArgumentThatPointsToMemoryIsFollowed) {
  uintptr_t target = 0xFEEDFACE;
  frame(16, 0, 0);
  stack_[18] = reinterpret_cast<uintptr_t>(&target);
  auto lines = walk(code(2048), slot(16));
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(lines[9].substr(38, 9), " FEEDFACE");
  EXPECT_EQ(lines[9].substr(47, 9), "         ");
}

TEST_F(FrameWalkTest, HowTheWalkEnds) {
  // A zero frame pointer ends it silently.
  frame(16, 0, code(2048));
  auto lines = walk(code(2048), slot(16));
  EXPECT_EQ(lines.size(), 7u + 3);

  // A frame pointer past the stack window is reported.
  uintptr_t far = slot(16) + StackWindow + 64;
  frame(16, far, code(2048 + 8));
  lines = walk(code(2048), slot(16));
  ASSERT_EQ(lines.size(), 7u + 3 + 1);
  EXPECT_EQ(lines.back(), "        1: ??? bad frame pointer 0x" + hex(far) + " retAddr 0x" +
                              hex(code(2048 + 8)));

  // A frame that points at itself stops after 25 frames.
  frame(16, slot(16), code(2048));
  lines = walk(code(2048), slot(16));
  EXPECT_EQ(lines.size(), 7u + 3 * 25);
  EXPECT_EQ(lines.back().find("bad frame pointer"), std::string::npos);
}

// Real code, so that a word holding it counts as a return address.
uintptr_t realCode(const void* function) { return reinterpret_cast<uintptr_t>(function) + 8; }

__attribute__((noinline)) uintptr_t returnAddress() {
  return reinterpret_cast<uintptr_t>(__builtin_return_address(0));
}

// A word on a stack counts as where a call returns to only if it follows a
// call: this function's call returns to such a place in it.
__attribute__((noinline)) uintptr_t aReturnIntoThisFunction() {
  const uintptr_t r = returnAddress();
  asm volatile("");
  return r;
}

// Stopped in code without frame pointers, whose frame-pointer register holds
// anything: the walk names the interrupted function, then where it was
// called from, then goes on from the caller's frame pointer that was saved
// further up the stack.
TEST_F(FrameWalkTest, WithoutAFramePointerTheWalkGoesOnFromTheFirstFrameOnTheStack) {
#ifdef ORVO_SHARED_LIBRARIES
  GTEST_SKIP() << "the walk's own code is in a library of the tree, not in the program";
#endif
  const uintptr_t calledFrom = aReturnIntoThisFunction();
  const uintptr_t callersCaller = realCode(reinterpret_cast<const void*>(&tracebackTestAnchor));
  // Left in the frameless function's locals: code, but where no call returns.
  stack_[0] = realCode(reinterpret_cast<const void*>(&LookupSymbolByName));
  stack_[1] = calledFrom;  // the frameless function's return address
  stack_[4] = slot(16);    // the caller's frame pointer, saved
  stack_[5] = slot(6);     // a local of the frameless function, not a frame
  frame(16, slot(64), callersCaller);
  frame(64, 0, 0);
  // The register holds anything, a local below the return address, or the
  // caller's frame pointer.
  for (uintptr_t rbp : {uintptr_t{1}, slot(0), slot(16)}) {
    SCOPED_TRACE(rbp);
    auto lines = walk(code(2048 + 4), rbp);
    ASSERT_EQ(lines.size(), 7u + 3 * 3) << lines.size();
    EXPECT_EQ(lines[7], "        0:" + hex(code(2048 + 4)) + " noArgs() + 4");
    EXPECT_EQ(words(lines[8]), 0u) << "no frame of its own to show arguments of";
    EXPECT_EQ(lines[10].find("        1:" + hex(calledFrom) +
                             " (anonymous namespace)::aReturnIntoThisFunction() + "),
              0u)
        << lines[10];
    EXPECT_EQ(words(lines[11]), 8u) << "the caller's frame";
    EXPECT_EQ(lines[13].find("        2:" + hex(callersCaller) + " tracebackTestAnchor(int) + "), 0u)
        << lines[13];
  }
}

// The shared libraries are named from their exported symbols when they
// keep no others, not after the program's last symbol.
TEST_F(SymbolTableTest, LibraryCodeIsNamedFromTheLibrarysSymbols) {
  void* f = dlsym(RTLD_DEFAULT, "gnu_get_libc_version");
  ASSERT_NE(f, nullptr);
  const uintptr_t a = reinterpret_cast<uintptr_t>(f);
  const SymbolEntry* e = LookupSymbolByAddr(a + 2);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->address, a) << e->name;
  EXPECT_EQ(std::string(e->name).find("gnu_get_libc_version"), 0u) << e->name;
}

TEST(Registers, ContextRegistersOnTheConsole) {
  ucontext_t uc = {};
  greg_t* g = uc.uc_mcontext.gregs;
  g[REG_RIP] = 0x401000;
  g[REG_EFL] = 0x246;
  g[REG_CSGSFS] = 0x002B000000000033LL | (0x63LL << 16) | (0x1LL << 32);
  g[REG_RAX] = 1, g[REG_RBX] = 2, g[REG_RCX] = 3, g[REG_RDX] = 4;
  g[REG_RSI] = 5, g[REG_RDI] = 6, g[REG_RBP] = 7, g[REG_RSP] = 0x7FFC1000;
  g[REG_TRAPNO] = 14, g[REG_ERR] = 4, g[REG_OLDMASK] = 0, g[REG_CR2] = 0x10;
  testing::internal::CaptureStderr();
  PrintRegisters(&uc);
  std::string out = testing::internal::GetCapturedStderr();
  // Each line after the console's time prefix, "Www Mmm dd hh:mm:ss yyyy: ".
  std::vector<std::string> lines;
  for (size_t p = 0; p < out.size();) {
    size_t nl = out.find('\n', p);
    std::string l = out.substr(p, nl - p);
    ASSERT_GT(l.size(), 26u) << l;
    EXPECT_EQ(l.substr(24, 2), ": ") << l;
    EXPECT_EQ(l[13], ':') << l;
    lines.push_back(l.substr(26));
    p = nl + 1;
  }
  std::vector<std::string> expected = {
      "REG_EIP:    0033:[<00401000>] EFLAGS: 00000246",
      "eax: 00000001   ebx: 00000002   ecx: 00000003   edx: 00000004",
      "esi: 00000005   edi: 00000006   ebp: 00000007   esp: 7FFC1000",
      "ds: 0000   es: 0000   ss: 002B",
      "uesp: 7FFC1000   fs: 0001   gs: 0063",
      "trapno: 0x0000000E   err: 0x00000004   oldmask: 0x00000000   cr2: 0x00000010",
  };
  EXPECT_EQ(lines, expected);

  unsigned long ia, lr;
  GetIARegisters(&uc, &ia, &lr);
  EXPECT_EQ(ia, 0x401000u);
  EXPECT_EQ(lr, 0xFFFFFFFFu);
}

__attribute__((noinline)) void reportAssert() {
  dump_trace_back("x > 0", "Foo.cpp", 12);
  asm volatile("");  // as in the assertion path, the call is no jump
}
__attribute__((noinline)) void assertingCaller() {
  reportAssert();
  asm volatile("");  // keeps the call from becoming a jump
}

TEST(AssertTraceback, NamesTheFailingCaller) {
  testing::internal::CaptureStderr();
  assertingCaller();
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(": *** Assert exp(x > 0) in line 12 of file Foo.cpp\n"), std::string::npos);
  EXPECT_NE(out.find(": *** Traceback:\n"), std::string::npos);
  // Numbering starts at 2, past the reporter and its caller (an interposed
  // backtrace of a sanitizer build may add one more frame).
  EXPECT_NE(out.find(":         2:0x"), std::string::npos) << out;
  size_t at = out.find(" (anonymous namespace)::assertingCaller() + 0x");
  ASSERT_NE(at, std::string::npos) << out;
  size_t start = out.rfind('\n', at) + 1;
  EXPECT_NE(out.substr(start, at - start).find(":         "), std::string::npos)
      << "a frame line of its own";
}

// The fatal-signal path: registers and a walk of the faulting thread's real
// frames, from tables built ahead of the fault.
void onFault(int, siginfo_t*, void* context) {
  const ucontext_t* uc = static_cast<const ucontext_t*>(context);
  PrintRegisters(uc);
  PrintTraceback(uc, nullptr, 0);
  _exit(109);
}

int* volatile nowhere = nullptr;
__attribute__((noinline, noclone)) void touch(volatile int* p) { asm volatile("" : : "r"(p)); }
// Has its frame before it faults: the store follows a call. The fault is the
// point, so the undefined-behaviour checker must not stop it first.
__attribute__((noinline, noclone, no_sanitize("null"))) void faultingFunction(volatile int* p) {
  touch(p);
  *p = 1;
}
__attribute__((noinline, noclone)) void callsFaultingFunction(volatile int* p) {
  faultingFunction(p);
  asm volatile("");
}

TEST(FaultTraceback, SignalContextWalksTheFaultingFrames) {
  EXPECT_EXIT(
      {
        TracebackInit();
        struct sigaction sa = {};
        sa.sa_sigaction = onFault;
        sa.sa_flags = SA_SIGINFO;
        sigaction(SIGSEGV, &sa, nullptr);
        callsFaultingFunction(nowhere);
      },
      testing::ExitedWithCode(109),
      "REG_EIP:.*Traceback:\n.*: 0:[0-9A-F]+ [^\n]*faultingFunction\\(int volatile\\*\\) \\+ "
      "[0-9A-F]+\n.* arg:.*\n.*\\*arg:.*\n.*: 1:[0-9A-F]+ [^\n]*callsFaultingFunction\\(int "
      "volatile\\*\\) \\+");
}

}  // namespace

namespace {

// Inside a handler nothing may start the symbol lister or allocate: without
// tables built ahead, the walk goes on with bare addresses.
TEST(FaultTraceback, SignalPathNeverBuildsTheTables) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, tables unbuilt
  EXPECT_EXIT(
      {
        ucontext_t uc;
        getcontext(&uc);
        PrintTraceback(&uc, nullptr, 0);
        _exit(SymTableInitialised() || gotSymTable ? 1 : 0);
      },
      testing::ExitedWithCode(0), "Traceback:\n.*: 0:[0-9A-F]+  \\+ [0-9A-F]+\n");
}

}  // namespace

namespace {

std::atomic<bool> parkedRelease{false};

__attribute__((noinline)) void parkedInAKnownPlace(std::atomic<bool>* started) {
  started->store(true);
  while (!parkedRelease) {
    timespec t{0, 1000000};
    nanosleep(&t, nullptr);
  }
  asm volatile("");  // keeps the call from becoming a jump
}

void parkedBody(void* started) {
  parkedInAKnownPlace(static_cast<std::atomic<bool>*>(started));
  asm volatile("");
}

// Another daemon thread's traceback, as the thread dump prints it: its
// registers are taken in this process (the thread is signalled and copies
// its own context) and its frames walked from them.
class OtherThreadTraceback : public InProcessModule {};

TEST_F(OtherThreadTraceback, AnotherThreadsFramesAreWalkedFromItsOwnRegisters) {
  char top;
  Thread::registerStack(&top, ThreadStackSize, TH.mainP);
  TracebackInit();
  // Waits on, as the daemon starts them: the new thread may find the thread
  // list's mutex still held by its creator.
  KernelSynch::kxThreadInitOrTerm(0);
  std::atomic<bool> started{false};
  Thread* t = newThread(113, parkedBody, &started, ThPoolNone);
  ASSERT_NE(t, nullptr);
  // A loaded machine may take a while to schedule the new thread.
  ASSERT_TRUE(eventually([&] { return started.load() && t->kernelThreadId > 0; },
                         std::chrono::milliseconds(60000)));

  FILE* f = tmpfile();
  setThreadDumpStream(f);
  testing::internal::CaptureStderr();
  cxiThreadTraceDump(t, nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  setThreadDumpStream(nullptr);
  fflush(f);
  rewind(f);
  std::string out;
  char buf[4096];
  while (fgets(buf, sizeof buf, f) != nullptr) out += buf;
  fclose(f);
  parkedRelease = true;

  EXPECT_EQ(err.find("kxSaveThreadInfo error"), std::string::npos) << err;
  EXPECT_NE(out.find("        Register dump:\n"), std::string::npos) << out;
  EXPECT_NE(out.find("parkedInAKnownPlace("), std::string::npos) << out;
#ifndef ORVO_SHARED_LIBRARIES
  // A tree of shared libraries keeps them outside the folders whose code
  // the walk names.
  EXPECT_NE(out.find("Thread::callBody(Thread*)"), std::string::npos) << out;
#endif
}

// Last in the file: it fills the table. A program with more names than
// the table holds starts, keeps the names read first and leaves the rest
// out.
TEST_F(SymbolTableTest, NamesBeyondTheTablesRoomAreLeftOut) {
  const std::string longName(4000, 'x');
  for (int i = 0; i < int(StringAreaSize / 4000) + 8; i++)
    AddSymbol(code(3000), (longName + std::to_string(i)).c_str());
  EXPECT_EQ(LookupSymbolByName((longName + std::to_string(StringAreaSize / 4000 + 7)).c_str()),
            nullptr);
  ASSERT_NE(LookupSymbolByName("twoArgs(int, char*)"), nullptr);
  EXPECT_EQ(LookupSymbolByName("twoArgs(int, char*)")->address, code(1024));
  EXPECT_NE(LookupSymbolByName((longName + "0").c_str()), nullptr);
}

}  // namespace
