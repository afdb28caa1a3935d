#pragma once
// The kernel's id-remapping requests as mailbox parameter records (shared
// only between the module and the daemon; native layout, pinned below).
// The file system is named by its id; the daemon answers in `result` and
// rewrites the ids in place.

#include <cstddef>
#include <cstdint>

#include "classes/basic/ExtCred.h"

constexpr uint32_t MB_REMAP_CREDENTIALS = 122;
constexpr uint32_t MB_REMAP_STAT_ID_PAIR = 123;
constexpr int MBRemapEnvMax = 512;

struct MBRemapCredentialsParms {
  uint32_t fsId[2];   // the file system's DiskUID words
  ext_cred_t cred;    // in: the process's credential; out: the owning cluster's
  int32_t envLen;     // bytes of env in use (0: none)
  char env[MBRemapEnvMax];  // the process's environment, NUL-separated entries
  int32_t result;
};
static_assert(offsetof(MBRemapCredentialsParms, cred) == 8);
static_assert(offsetof(MBRemapCredentialsParms, envLen) == 148);
static_assert(sizeof(MBRemapCredentialsParms) == 668);

struct MBRemapStatIDPairParms {
  uint32_t fsId[2];
  int32_t nUids;
  int32_t nGids;
  uint32_t uid;  // in: the owning cluster's; out: local
  uint32_t gid;
  int32_t result;
};
static_assert(sizeof(MBRemapStatIDPairParms) == 28);
