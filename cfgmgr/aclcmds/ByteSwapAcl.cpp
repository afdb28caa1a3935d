#include "cfgmgr/aclcmds/ByteSwapAcl.h"

#include <cstdint>
#include <cstring>

// The length word; the entries' layout belongs to the directory code.
void byteSwapAcl(ACL* acl, int len) {
  if (acl == nullptr || len < 4) return;
  uint32_t w;
  memcpy(&w, acl, 4);
  w = __builtin_bswap32(w);
  memcpy(acl, &w, 4);
}
