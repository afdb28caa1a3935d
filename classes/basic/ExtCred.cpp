#include "classes/basic/ExtCred.h"

bool cxiIsGroupmember(unsigned gid, ext_id_t*, ext_cred_t* cred) {
  if (cred->gid == gid) return true;
  // The count is bounded by the array, whatever the record says.
  int n = cred->ngroups < EXT_CRED_MAX_GROUPS ? cred->ngroups : EXT_CRED_MAX_GROUPS;
  for (int i = 0; i < n; i++)
    if (cred->groups[i] == gid) return true;
  return false;
}
