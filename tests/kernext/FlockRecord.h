#pragma once
// A lock record of owner pid as the module's lock lists take it.

#include <cstdint>

#include "platform/cxi/cxiRecLock.h"

inline cxiFlock_t flockRecord(int16_t type, uint64_t start, uint64_t len, uint32_t pid, uint32_t sysid = 0) {
  cxiFlock_t l{};
  l.l_type = type;
  l.l_start = start;
  l.l_len = len;
  l.l_pid = pid;
  l.l_sysid = sysid;
  l.l_owner = pid;
  return l;
}
