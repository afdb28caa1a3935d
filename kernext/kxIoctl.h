#pragma once
// The module's device-call table. qk_ioctl serves the ops that have a case of
// their own (the argument is the address of an argument block, which it copies
// in) and falls back to the direct slots (the argument is passed unchanged).
// Handlers of the other facilities install themselves from their module
// set-up, which runs after the table was filled at load.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "platform/cxi/cxiDevProto.h"

namespace kext {

// Who may make a call. A refused call changes nothing.
enum KxAdmit : uint8_t {
  KX_ANYBODY,
  KX_DAEMON_OR_SU,  // the registered daemon's process or the superuser
  KX_SU,            // the superuser alone
};

// How a refusal is answered.
enum KxRefusal : uint8_t {
  KX_REFUSE_EPERM,    // the result 1
  KX_REFUSE_SYSCALL,  // -1 with the error word 1
  KX_REFUSE_SILENT,   // 0, nothing done
};

using KxCaseFn = int (*)(const DevArgBlock& b);
using KxDirectFn = int (*)(uint64_t arg);

// The words of a call that hold 32-bit numbers (counts, sizes, indices,
// flags) rather than addresses: bit i for word i of the block, KX_NUM_ARG
// for a direct slot's argument. The words are 64 bits wide here; one whose
// value no 32-bit word holds is refused (22) before its handler sees it cut.
using KxNumWords = uint8_t;
constexpr KxNumWords kxNum(int word) { return static_cast<KxNumWords>(1u << word); }
constexpr KxNumWords KX_NUM_ARG = 1u << 5;

struct KxCall {
  const char* name;
  KxCaseFn caseFn;      // null: no case of its own
  KxDirectFn directFn;  // null: no direct slot
  KxAdmit admit;
  KxRefusal refusal;
  KxNumWords numWords = 0;
};

// Installs a handler; only between load and unload. E_INVAL for an op with
// no place of that kind (cases 4 to 124, direct slots 1 to 123).
Errno kxSetCase(unsigned op, const char* name, KxCaseFn fn, KxAdmit admit = KX_ANYBODY,
                KxRefusal refusal = KX_REFUSE_EPERM, KxNumWords numWords = 0);
Errno kxSetDirect(unsigned op, const char* name, KxDirectFn fn, KxAdmit admit = KX_ANYBODY,
                  KxRefusal refusal = KX_REFUSE_EPERM, KxNumWords numWords = 0);
const KxCall* kxCallEntry(unsigned op);

bool kxCallerAdmitted(KxAdmit admit);
// Whether op has a case that reads an argument block and the caller may
// make it: the layer then fetches a block that did not come with the request
// before the call is dispatched (cxiKernel.h).
bool kxWantsBlock(unsigned op);

// The general dispatcher, slot 0 of qk_ioctl_op.
int qk_ioctl(unsigned op, uint64_t arg);
void qk_set_ioctl();
void qk_reset_ioctl();

}  // namespace kext
