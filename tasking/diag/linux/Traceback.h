#pragma once
// Where a thread stands: its registers and a walk of its stack frames with
// the function of each return address, for faults, failed assertions and
// thread dumps. Memory is read only inside readable mappings, so a broken
// stack never faults the walk. Tracebacks are serialised: one at a time.

#include <ucontext.h>

#include <cstddef>
#include <cstdint>

class Thread;

// The register set of one thread as the walk uses it: the 64-bit registers
// in the order of the processor's old 32-bit record. Filled from a signal
// context; another thread's are taken in this process: it is signalled and
// copies its own context, and holds still while its stack is walked.
struct ThreadRegs {
  uint64_t rbx, rcx, rdx, rsi, rdi, rbp, rax;
  uint64_t ds, es, fs, gs;
  uint64_t uesp;  // the user stack pointer at the interruption
  uint64_t rip, cs, eflags, rsp, ss;
};
static_assert(sizeof(ThreadRegs) == 17 * 8);
static_assert(offsetof(ThreadRegs, rbp) == 5 * 8);
static_assert(offsetof(ThreadRegs, rip) == 12 * 8);
static_assert(offsetof(ThreadRegs, rsp) == 15 * 8);

void regsFromContext(const ucontext_t* uc, ThreadRegs* regs);

// The symbol table and the readable ranges, built ahead of any fault: the
// signal path never starts the symbol lister or allocates.
void TracebackInit();

// instructionAddress = the context's instruction pointer; linkRegister =
// 0xFFFFFFFF (this processor has none).
void GetIARegisters(const ucontext_t* uc, unsigned long* instructionAddress,
                    unsigned long* linkRegister);

// The context's registers on standard error. Safe in a signal handler.
void PrintRegisters(const ucontext_t* uc);

// Traceback of the context, or else of thread (null: the caller), on
// standard error or, when toDump is non-zero, as dump output.
void PrintTraceback(const ucontext_t* uc, Thread* thread, int toDump);

// Traceback of one daemon thread as dump output.
void cxiThreadTraceDump(Thread* thread, const ucontext_t* uc);

// The assertion and the caller's return addresses on standard error.
void dump_trace_back(const char* exprText, const char* fileName, uint32_t lineNumber);

// Readable ranges [start, end), rebuilt from the process's memory map before
// every walk.
void addAddr(uintptr_t start, uintptr_t end);
void freeAddr();
bool validAddr(uintptr_t address);                          // a whole word is readable
bool validStackAddr(uintptr_t stackPointer, uintptr_t address);  // and inside the stack window
constexpr uintptr_t StackWindow = 0x3F000;

// Rebuilds the readable ranges; until gotSymTable, also reads the symbols of
// the libraries mapped executable.
void ReadProcMap();
