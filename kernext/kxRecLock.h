#pragma once
// The module's record locks: each file's POSIX lock list, the revoke lock
// that freezes the lists while the daemon decides a revoke, the sleepers
// that wait for a lock (local requests and the module's copies of other
// nodes' requests) and the retry walk that lets them go on.
//
// Lock order: rlMutex alone; RecLockSleepLock (re-entrant) before a
// sleeper's mutex; the lock lists' mutex alone. A release's retries run
// after every one of them is given up.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "platform/cxi/cxiRecLock.h"

namespace kext {

// A sleeper of the module. Local ones belong to the fcntl code that waits on
// them; a copy of a daemon image (op 39 mode 0) is the module's.
struct KxSleeper;

// The lock list of file gnode: cmd 5 tests (the first conflict, or type
// unlock, written into *lock), 6 sets or clears, 7 the same but a conflict
// gives *key a wait key and the result 11. 12 to 14 mean 5 to 7.
Errno kxLockListCommand(uint64_t gnode, int cmd, cxiFlock_t* lock, uint64_t* key);
// Every lock of pid, in every file (or in every file of the file system
// whose identifier's second word is *fsWord); the number removed.
int kxLockListResetPid(uint32_t pid);
int kxLockListResetPidIn(uint32_t pid, const uint32_t* fsWord);
// The portability layer's reset of a process's locks in one mounted file
// system: the lock lists here are the module's own.
Errno cxiFcntlReset(uint32_t fsWord, int pid);
// Locks in file gnode (for the dump and the tests).
int kxLockListCount(uint64_t gnode);

// Device calls 38, 39, 40, 47, 49, 50, 14 and 15, as the daemon makes them
// (the addresses are in its memory).
Errno kxSendFlockCall(uint64_t sleeper, const int32_t* seq, const cxiFlock_t* answer,
                      const int32_t* result);
Errno kxWaitForFlockCall(const RecLockSleeper* image, uint64_t key, int mode, uint64_t stripeGroup);
Errno kxCommonReclockCall(int inode, uint64_t gnode, cxiFlock_t* lock, int cmd, uint64_t* key);
Errno kxRetryRecover(int queue);
Errno kxRLlockRevoke();
Errno kxRLunLockRevoke();
Errno kxRecLockReset();
Errno kxSetCommState(int state);

// The module's fcntl side: a local sleeper, queued (mode 1 sleepers queue,
// 4 acquires queue), waited on (2, 5) or dequeued (3, 6).
KxSleeper* kxNewLocalSleeper(const cxiFlock_t& lock);
void kxFreeLocalSleeper(KxSleeper* s);
Errno kxWaitForFlock(KxSleeper* s, uint64_t key, int mode);
int32_t kxSleeperSeq(const KxSleeper* s);
int32_t kxSleeperResult(const KxSleeper* s);
cxiFlock_t kxSleeperLock(const KxSleeper* s);
// A fresh sequence for the sleeper's next wait.
void kxSleeperRenew(KxSleeper* s);
// The kind of the wait (RLS_GETLOCK or RLS_SETLOCK) before it is queued.
void kxSleeperMark(KxSleeper* s, uint32_t kind);
// The local lock list's wait key of a queued sleeper that was not yet
// posted: only a release of that lock posts it from now on.
void kxSleeperSetWaitKey(KxSleeper* s, uint64_t key);
// The module copies of other nodes' requests now queued.
int kxRemoteCopies();

// The revoke lock of a module fcntl operation.
void RLlockRevoke();
void RLunLockRevoke();

// The record-lock request of a process (orvoFcntl, kernext/kxFcntl.cpp):
// device call 113. The daemon's file system and the key's first two words
// name the file system, inode the file; lock is read and, for a test,
// written back.
Errno kxFcntlCall(uint64_t stripeGroup, uint64_t fsWords, uint32_t inode, cxiFlock_t* lock, int cmd);
// Device call 112: a set or unlock (cmd 6, 7) on a file the module knows,
// the lock in the words (what: inode, cmd << 32, type << 40; owner: pid,
// owner word << 32), whence 0; 2 for a file it does not know yet.
Errno kxFcntlShortCall(uint64_t fsWords, uint64_t what, uint64_t start, uint64_t len, uint64_t owner);
// The files the record-lock requests know go with the daemon.
void kxFcntlDaemonGone();
void kxFcntlLink();
void kxFcntlSetCase();

// Joins the module's set-up; kxLinkFacilities calls it.
void kxRecLockLink();

}  // namespace kext
