#pragma once
// Device calls that the portability layer serves itself: those the module's
// dispatcher forwards to it, and those the daemon makes that no module
// handler serves. Kernel side; in namespace kext with the module's handlers.

#include <cstdint>

namespace kext {

// Forwarded by the module's dispatcher; system-call style (-1, error word).
int kxPoll(uint64_t w0, uint64_t w1, uint64_t w2);
int zvfattr(uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3);
int zvfsattr(uint64_t w0, uint64_t w1);
int zvattr(uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3);
int kxGetACL(uint64_t w0, uint64_t w1, uint64_t w2);
int kxPutACL(uint64_t w0, uint64_t w1, uint64_t w2);
int zvfstat(uint64_t w0, uint64_t w1);
int zvstat(uint64_t w0, uint64_t w1);
int kxGetShare(uint64_t w0, uint64_t w1, uint64_t w2);
int kxGetDelegation(uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3);
int kxGetThreadID(uint64_t arg);
int kxUMount(uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3);
// Op 29: memory of the daemon's page pool at exactly addr (at most 64 MiB,
// inside the page-pool range, overlapping none given out), mapped here and,
// through the descriptor that goes back, by the caller; the address goes to
// the word at gotAddr. 17 for a range that overlaps one given out.
int kxMapPrivate(uint64_t addr, uint64_t len, uint64_t prot, uint64_t gotAddr);
// Op 74 with advice 4: the pages of a range of the caller's own pool memory
// go back to the system (a hole in the memory file); other advice, or a
// range that is not the caller's pool memory, is 22.
int kxMadvise(uint64_t addr, uint64_t len, uint64_t advice);

}  // namespace kext

// The ops that no module handler serves and the layer answers before the
// module's dispatcher is asked; false when op is not one of them.
bool cxiServeLayerOp(unsigned op, uint64_t arg, int* resultP);
