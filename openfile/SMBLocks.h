#pragma once
// SMB share modes and oplocks of a file. The share-mode lock object (token
// type 5) counts the access and deny bits that this node's opens hold and
// checks a new open against them; its token carries the union of the
// node's share modes across nodes. The oplock lock object (token type 6)
// holds the token that lets this node grant opportunistic locks.
//
// A share mode is 0x40 plus three access bits (R 32, M 16, A 8) and three
// deny bits (R 4, M 2, A 1). Every field is guarded by the file's mutex,
// which the share check releases only around the kernel's close of cached
// NFS opens.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "lockmgr/LkObj.h"

struct OpenFile;
struct OpenInstance;

constexpr int ShareAccessR = 0x20, ShareAccessM = 0x10, ShareAccessA = 0x08;
constexpr int ShareDenyR = 0x04, ShareDenyM = 0x02, ShareDenyA = 0x01;
// The counters' order: access R, M, A, deny R, M, A.
constexpr int ShareBits[6] = {ShareAccessR, ShareAccessM, ShareAccessA,
                              ShareDenyR,   ShareDenyM,   ShareDenyA};
constexpr size_t SMBStateTextSize = 96;

class LkObjSMB : public LkObj {
 public:
  LkObjSMB(CacheObj* obj, uint16_t type);

  Errno SMBlock_vorle_m(CacheObj* obj, LockModeEnum mode, LockModeEnum* gotMode, int acqFlags);
  Errno SMBchange_lock_vorle(CacheObj* obj, LockModeEnum oldMode, LockModeEnum newMode,
                             LockModeEnum* gotMode, int acqFlags, OpenInstance* inst);
  // With tokenOnly the token is obtained and nothing is held: 11.
  Errno SMBchange_lock_vorle_m(CacheObj* obj, LockModeEnum oldMode, LockModeEnum newMode,
                               LockModeEnum* gotMode, int acqFlags, OpenInstance* inst,
                               unsigned tokenOnly);
  // The local share check and hold: 0, 205 (LKF_FAIL_INVALID on an invalid
  // object), 708 on a conflict, 13 when an open's counts disagree.
  Errno SMBmodify_lock_vorle(CacheObj* obj, LockModeEnum oldMode, LockModeEnum newMode,
                             int lockFlags, OpenInstance* inst);
  void SMBunlock_vorle(CacheObj* obj, LockModeEnum mode);
  Errno SMBchange_token(CacheObj* obj, LockModeEnum mode, int acqFlags);
  void LockStateAcquire(int mode);
  void LockStateRelease(int mode);
  // An instance's holds out of the object's counts; its share state cleared.
  void SMBCloseM(OpenInstance* inst);
  char* SMBlockStateToString(char* buf) const;

  int32_t shareBits;
  int32_t counts[6];

 private:
  bool covers(int mode) const;
  bool conflicts(int mode, int held) const;
  // The file's NFS open whose holds new denies, or null.
  OpenInstance* nfsCause(const OpenFile* f, int mode) const;
};

class SMBOpLkLkObj : public LkObj {
 public:
  SMBOpLkLkObj(CacheObj* obj, uint16_t type) : LkObj(obj, type), counts{} {}
  // The oplock token in mode (the file's mutex held): 0, 674 while the
  // token is busy, or a token error.
  Errno acquireOplockTokenM(OpenFile* file, LockModeEnum mode, int acqFlags, unsigned);

  int32_t counts[4];  // [2]: open instances holding an oplock of the first kind
};

// The kernel closes its cached NFS opens of a file (the file's mutex not
// held); the daemon's is the kernel call.
extern Errno (*smbFindCloseNFS)(OpenFile* file);

// The share-conflict results: 13 and 708.
constexpr Errno ShareCountsInconsistent = E_ACCES;
