#pragma once
// Credential and id remapping for a file system that another cluster owns,
// whose users and groups are numbered in another uid domain: the caller's
// credential is translated into the owner's numbering (or root squashed)
// before an operation uses it, and a file's owner and group back into the
// local numbering when its attributes are reported. The translations come
// from the owning cluster's uid-domain caches when fresh, else from the
// daemon (requests 122 and 123).

#include <cstdint>

#include "classes/basic/Errno.h"
#include "platform/cxi/cxiVattr.h"

class KernelOperation;
class StripeGroup;
struct ext_cred_t;

namespace kext {

// The operation's file system's credential rule; rewrites cred in place
// (12 + 4 x its groups bytes). 0 or the remapping's failure.
Errno checkCredRemap(KernelOperation* op, ext_cred_t* cred);
// 1 when root of this node was squashed to the file system's squash user
// and group, with no supplementary groups; else 0.
int checkRootSquash(StripeGroup* sg, ext_cred_t* cred);
// The credential in the owning cluster's numbering: 666 for a panicked
// file system, else from the cache or the daemon.
Errno remapCredIDs(KernelOperation* op, ext_cred_t* cred);
// The attributes' owner and group in the local numbering.
Errno remapAttrIDs(KernelOperation* op, cxiVattr_t* attr);
// 1 when the file system's ids need remapping (root squash of a remote
// cluster, or remapping on across uid domains); else 0.
int kxIsUidRemapNeeded(StripeGroup* sg);
// 1 when a file's reported owner and group are mapped back to the local
// numbering: stat remapping is on and the file system's owning cluster
// is of another uid domain; else 0.
int kxIsStatRemapNeeded(StripeGroup* sg);

}  // namespace kext
