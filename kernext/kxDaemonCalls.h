#pragma once
// Handlers of the daemon's registration, control and shared-memory calls.
// Arguments arrive as the dispatcher passes them; addresses name the caller's
// memory and are reached only through the layer's copy services.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "platform/cxi/cxiKernel.h"

namespace kext {

// Registration and control.
Errno kxRegisterVLEXDaemon(int pid);
int kxRegisterVLEXSessionId(int id);
int kxRegisterNodeAddr(const uint32_t* addr);
int kxSetMultiNode(int multi, int type);
Errno kxAtomvarInit(void* mutex);
Errno kxGetSimpleLock(uint32_t value, uint32_t* addr);
int kxGetMapCount();
int kxGetLocalSGIdCounter(const char* devName, uint64_t fsValue);
int kxGetStructSize(int i);
int kxNoOp();
Errno kxCheckBuildTime(const char* date, const char* time);
Errno kxSetLockTables(int version);
// Records the daemon's revoke mutex, so that an unlock in the module puts a
// revoke request parked on the lock object back on its revoke queue. 22 for
// a null or misaligned address.
Errno kxInitializeRevokeTab(void* mutex);
// 22 for a class, type or position out of range.
Errno kxRegisterObjType(uint32_t type, uint32_t oclass, int position, uint32_t isBR);
Errno kxOplockInit();
Errno kxOplockTerm();
Errno kxOplockNotify(void* msg);
Errno kxStartDMS(int index, int delay);
Errno kxStopDMS(int index);
// Disarms every dead-man timer: the daemon that armed them is gone, and
// with its process its transfers.
void kxStopEveryDMS();
int kxGetNIOsInProgress(int index);
// A dead-man timer fired with nIOs transfers in progress under its index.
void kxDMSExpired(int index, int nIOs);
// The node's I/O stopped as a panicking kernel stops it: the module's disk
// path closed, the daemon ended with SIGKILL, the moment logged with why.
// The daemon's pid, or -2 when there was none.
int kxStopNodeIO(const char* why);
int kxGetMaxspin();
Errno kxSetMaxspin(int n);
Errno kxUIDRemapInit(int on);
Errno kxCalcMaxSharedSegment(uint32_t limit, uint32_t* outAddr);
Errno kxGetKernelBoundary(uint32_t* outAddr);

// The mount catalogue's answer for kxGetLocalSGIdCounter: the file-system
// number of a mount of devName with fsValue, or 0. Installed with the
// catalogue; without it no mount is found.
using KxMountLookup = int (*)(const char* devName, uint64_t fsValue);
void kxSetMountLookup(KxMountLookup fn);

// Sizes of the shared types of the size dump, for owners of those types.
constexpr int KX_STRUCT_TYPES = 22;
void kxSetStructSize(int i, int size);

// Shared memory regions.
Errno kxAllocSharedMemory(cxiMemoryMapping_t* rec, int shared, int record);
Errno kxFreeSharedMemory(cxiMemoryMapping_t* rec, int shared);
void kxFreeAllSharedMemory();
// The same without the caller check, for the module's own termination.
void kxFreeAllSharedMemoryAny();
// The dead daemon's page pool goes once no call holds its segment: no
// call can still be copying out of it. The free-all drops it too.
void kxDropPagePool();
Errno kxAttachSharedMemory(cxiMemoryMapping_t* rec, int shared);
Errno kxDetachSharedMemory(cxiMemoryMapping_t* rec, int shared);
Errno kxXmemXfer(char* daemonBuf, int length, char* userAddr, uint32_t* xmem, int toUser);

}  // namespace kext
