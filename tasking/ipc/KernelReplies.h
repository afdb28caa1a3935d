#pragma once
// The module's reading of the daemon's replies to its file-system requests:
// one decoder per record with out fields. The daemon writes the record in
// the shared segment and nothing stops it from writing what it likes, so a
// decoder takes only what fits: an address the module cannot follow, a
// credential pointer that names neither copy the module made, a count of
// groups beyond what was sent, is refused (22) and nothing is copied.
// Header-only: the module's senders use them, and the daemon's console
// fuzzes them over damaged records.

#include <cstring>

#include "tasking/ipc/KernelRequestParms.h"

// Whether the module may follow an address of len bytes that the daemon
// wrote (null: never asked).
using MBAddressCheck = bool (*)(const void* p, size_t len);

namespace mbreply {

inline bool followable(MBAddressCheck ok, const void* p, size_t len) {
  return p == nullptr || ok(p, len);
}

// Type 1: the file id and the new instance.
inline Errno open(const MBOpenFileParms& p, MBAddressCheck ok, FileUID* fid, OpenInstance** oi) {
  if (!followable(ok, p.instanceP, 1)) return E_INVAL;
  *fid = p.fid;
  *oi = p.instanceP;
  return E_OK;
}

// Type 3: the file id, and the file and instance where they were asked for.
inline Errno create(const MBCreateFileParms& p, MBAddressCheck ok, FileUID* fid, OpenFile** file,
                    OpenInstance** oi) {
  if (!followable(ok, p.fileP, 1) || !followable(ok, p.instanceP, 1)) return E_INVAL;
  if (fid) *fid = p.fid;
  if (file) *file = (p.flags & MBWantOpenFile) ? p.fileP : nullptr;
  if (oi) *oi = (p.flags & MBWantOpenInstance) ? p.instanceP : nullptr;
  return E_OK;
}

// Types 29, 30 and 34: a file the caller asked for.
inline Errno openFile(OpenFile* fileP, int32_t flags, MBAddressCheck ok, OpenFile** file) {
  if (!followable(ok, fileP, 1)) return E_INVAL;
  if (file) *file = (flags & MBWantOpenFile) ? fileP : nullptr;
  return E_OK;
}

// Type 122: the credential where the record's pointer names it now. sent
// is what the module copied (its groups bound what comes back), block the
// shared-pool copy it made, or null.
inline Errno remapCredentials(const MBRemapCredentialsParms& p, const ext_cred_t* block,
                              const ext_cred_t* sent, ext_cred_t* out) {
  const ext_cred_t* from = p.credP;
  if (from != &p.credArea && (block == nullptr || from != block)) return E_INVAL;
  const uint16_t n = from->ngroups;
  if (n > sent->ngroups) return E_INVAL;
  memcpy(out, from, extCredLength(n));
  return E_OK;
}

// Type 123: the first user and group ids, each where a count asked for it.
inline void remapStatIDs(const MBRemapStatIDPairParms& p, int nUids, unsigned int* uids, int nGids,
                         unsigned int* gids) {
  if (nUids > 0) uids[0] = p.uid;
  if (nGids > 0) gids[0] = p.gid;
}

}  // namespace mbreply
