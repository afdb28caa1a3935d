#pragma once
// User-id remapping between clusters: the site's mapping programs, the
// owning cluster's handlers of the two service-1 requests, and the using
// node's remapping of credentials and of the owner ids of a stat result.
//
// Wire records (integers in the sender's byte order):
//   uidRemapArgs, 12 bytes: 0 u8 intent (0 credentials, 1 stat), 1 u8[3] 0,
//     4 u32 nUids, 8 u32 nGids.
//   ccMsgUidRemap (28): uidRemapArgs (intent 0, nUids 1, nGids groups + 1),
//     then the names text with its NUL. Reply: u32 count, count u32 ids.
//   ccMsgUidReverseMap (29): uidRemapArgs (intent 1), nUids u32 uids, nGids
//     u32 gids. Reply: the names text with its NUL.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/ExtCred.h"
#include "cfgmgr/cluster/CCService.h"

class ClusterConfiguration;
class UIDDomain;
struct RpcContext;
struct ZvcReply;

enum UIDRemappingIntent_t : uint8_t { UIDRemapCredentials = 0, UIDRemapStat = 1 };
const char* UIDRemapIntentStr(UIDRemappingIntent_t intent);

struct uidRemapArgs {
  uint8_t intent;
  uint8_t pad[3];
  uint32_t nUids;
  uint32_t nGids;
};
static_assert(sizeof(uidRemapArgs) == 12);

// Converts nUids and nGids of a record of the other byte order.
void cnvuidRemapArgs(uidRemapArgs* a);

// Every character a digit or white space (an empty text is valid).
bool isValidUid(const char* text);

// Seconds a mapping program may take to answer; one that takes longer is
// killed and fails the request.
extern int mapperTimeLimitSec;

// Runs qeuid2name: *names gets a new text (null when it printed nothing).
// A program that is missing or cannot be executed fails the request.
Errno uid2name(UIDRemappingIntent_t intent, int nUids, int nGids, const unsigned* uids,
               const unsigned* gids, char** names, const void* env, int envLen,
               const ext_cred_t* cred);
// Runs qename2uid: *ids gets a new array of *nIds ids.
Errno name2uid(UIDRemappingIntent_t intent, const char* names, int nUids, int nGids,
               unsigned** ids, unsigned* nIds, const unsigned* otherUids,
               const unsigned* otherGids);

// Handlers on the owning cluster; the dispatcher holds the domain.
Errno CCHandleUidRemap(RpcContext* ctx, char* msg, UIDDomain* domain);
Errno CCHandleUidReverseMap(RpcContext* ctx, char* msg, UIDDomain* domain);
// The service-1 rows of both: the local configuration's domain, 231 without one.
Errno CCHandleUidRemapMsg(RpcContext* ctx, char* msg);
Errno CCHandleUidReverseMapMsg(RpcContext* ctx, char* msg);

// A type-28 reply applied to cred: uid, gid, then at most 32 groups (or
// the capacity groups that cred has room for).
Errno applyUidRemapReply(const ZvcReply& reply, ext_cred_t* cred);
Errno applyUidRemapReply(const ZvcReply& reply, ext_cred_t* cred, uint32_t capacity);

// On the using node, for a file system that the cluster `owner` owns: the
// credential remapped in place. It has room for 32 groups, or for capacity
// groups (the kernel passes a caller's groups whole: 12 + 4 x groups
// bytes); more groups than that is 22, and the remapped credential never
// has more.
Errno remapCredentials(ClusterConfiguration* owner, ext_cred_t* cred, const void* env, int envLen);
Errno remapCredentials(ClusterConfiguration* owner, ext_cred_t* cred, uint32_t capacity,
                       const void* env, int envLen);
Errno remapStatIDPair(ClusterConfiguration* owner, int nUids, int nGids, unsigned* uid,
                      unsigned* gid);

// The UID domain of cc, held until UIDDomain::EndUse; null when it has none.
UIDDomain* useUidDomain(ClusterConfiguration* cc);

// Removes stale entries and grows the tables of every cluster's domain.
void cleanAndRebalanceUidRemapCache();
