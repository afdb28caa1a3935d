#include "cfgmgr/aclcmds/ByteSwapAcl.h"

#include <cstdint>
#include <cstring>

#include "classes/basic/ByteOrder.h"

// The length word; the entries' layout belongs to the directory code.
void byteSwapAcl(ACL* acl, int len) {
  if (acl == nullptr || len < 4) return;
  swap32At(acl);
}
