#pragma once
// The credentials of a calling process as the kernel side hands them over,
// and the id realm that qualifies user and group ids.

#include <cstddef>
#include <cstdint>

constexpr int EXT_CRED_MAX_GROUPS = 32;

struct ext_cred_t {
  uint32_t uid;
  uint32_t gid;
  uint16_t ngroups;  // supplementary groups in use
  uint32_t groups[EXT_CRED_MAX_GROUPS];
};
static_assert(offsetof(ext_cred_t, gid) == 4);
static_assert(offsetof(ext_cred_t, ngroups) == 8);
static_assert(offsetof(ext_cred_t, groups) == 12);
static_assert(sizeof(ext_cred_t) == 140);

// The caller's root bits, the quota-exemption mask its requests carry:
// bit 0 its user id is 0 (user limits not enforced), bit 1 its group id
// (group limits); 0 without a caller.
inline uint32_t credRootBits(const ext_cred_t* cred) {
  if (cred == nullptr) return 0;
  return (cred->uid == 0 ? 1u : 0u) | (cred->gid == 0 ? 2u : 0u);
}

// A credential's length from its count of groups: one of more than
// EXT_CRED_MAX_GROUPS groups lies in memory of that length.
inline constexpr size_t extCredLength(uint32_t ngroups) { return 12 + 4 * size_t(ngroups); }

struct ext_id_t {
  uint8_t bytes[16];
};
static_assert(sizeof(ext_id_t) == 16);

// gid is the credential's group or one of its supplementary groups, every
// one its count names: whoever makes or copies a credential keeps the count
// within the storage it lies in (extCredLength), so a caller's groups past
// EXT_CRED_MAX_GROUPS are looked at too, never cut. The realm is not
// examined. Inline: every access check asks it for each group an ACL names.
inline bool cxiIsGroupmember(unsigned gid, const ext_id_t*, const ext_cred_t* cred) {
  if (cred->gid == gid) return true;
  const int n = cred->ngroups;
  for (int i = 0; i < n; i++)
    if (cred->groups[i] == gid) return true;
  return false;
}
