#pragma once
// The caller's side of the kernel device: one request and one reply per call
// on a connection of the calling thread's own, so that the kernel serves each
// calling thread on a thread of its own and a call may sleep for as long as
// it needs. The daemon's wrappers and the command programs call through here.

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "classes/basic/Errno.h"
#include "platform/cxi/cxiDevProto.h"
#include "platform/cxi/cxiRegions.h"

// In-process mode: the module's code runs inside this process and serves the
// calls directly (tests, sanitizer runs of both sides). Null returns to the
// socket. Set it before any thread calls. regions gives the module's list of
// shared regions (cxiMapKernelRegion's answer in this mode; null: none).
using DevInProcessEntry = void (*)(const DevRequest& req, DevReply& rep);
using DevInProcessRegions = const CxiRegionList* (*)();
void cxiSetInProcessEntry(DevInProcessEntry entry, DevInProcessRegions regions = nullptr);
bool cxiInProcess();

// Reserves the shared window (and the kernel region's place) in this process;
// every program calls it first thing in main. Idempotent.
Errno cxiReserveAddressSpace();

// Opens the device for the process: connects the calling thread and returns
// that connection's descriptor, or -1 with errno. Other threads connect on
// their first call.
int cxiDevOpen();
// Closes the device for the whole process; every thread's connection is
// dropped at its next call.
void cxiDevClose();
bool cxiDevIsOpen();

// A piece of the caller's memory that a call will read (out false) or may
// write (out true), known before the call: it travels with the request and
// the reply, and the call needs no copy frame for it. A piece that cannot
// be read, or written, here is left out; the kernel side then copies it as
// it would any other.
struct DevData {
  const void* addr;
  uint32_t len;
  bool out;
};
using DevDataList = std::initializer_list<DevData>;

// Reads this process's own memory through the kernel: false, and no fault,
// at a bad address.
bool cxiReadOwn(const void* addr, void* to, size_t len);

// One call with a direct argument word, or with an argument block. The
// result is the module's; -1 comes with errno set from the module's error
// word (or from the transport when the device is gone).
int cxiDevCall(unsigned op, uint64_t arg, DevDataList data = {});
int cxiDevCallBlock(unsigned op, const DevArgBlock& block, DevDataList data = {});
// A call whose answer the caller does not wait for, for calls that read
// nothing of the caller's but their block: posted in the call page, served
// before the thread's next call, and answered to nobody (0, or -1 with
// errno when it could not be made). Without a page it is an ordinary call.
int cxiDevPostBlock(unsigned op, const DevArgBlock& block);
// The same on a connection made for this call alone (for callers that have
// not opened the device). Device unreachable: -1 with errno ENOSYS.
int cxiDevCallOnce(unsigned op, const DevArgBlock& block, DevDataList data = {});

// Maps vlexkernel's own region read-only (superuser callers) and returns its
// list of shared regions; null with errno when it cannot be had. In-process
// mode returns the module's own list.
const CxiRegionList* cxiMapKernelRegion();
// The shared region that holds addr, from that list: its base and length.
Errno cxiLookupRegion(uint64_t addr, uint64_t* baseP, uint64_t* lenP);

// Page-pool memory that this process mapped through op 29 (the kernel side's
// files, at the same address in both): whether [addr, addr + len) lies in
// one piece of it.
bool cxiOwnPoolMemory(const void* addr, uint64_t len);
