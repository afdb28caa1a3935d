#pragma once
// Keys and authorisation of one cluster configuration: its cipher list
// ("EMPTY": no authentication), the TLS context its connections take their
// sessions from, the keys of the key file it trusts, and the records of the
// clusters its group knows with their keys (cfgmgr/ClusterSecurity.cpp,
// cfgmgr/cluster/ClusterAuth.cpp).
//
// Locks: secMutex guards the cipher list and the context. The receiver
// thread opens a session under it while it holds transport mutexes, so it
// ranks after them and no cluster or transport mutex is taken inside it
// (tasking/sync/LockRanks.h). Both key lists change only under keyListMutex
// as well, the leaf under which the receiver checks a peer's key.
// clusterInfoList is also changed only under ccMutex.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "cfgmgr/ClusterInfo.h"
#include "cfgmgr/ClusterLocks.h"
#include "classes/basic/Errno.h"
#include "classes/basic/IpAddr.h"

struct secureConn_t;

class ClusterSecurity {
 public:
  ClusterSecurity() = default;
  ~ClusterSecurity();
  ClusterSecurity(const ClusterSecurity&) = delete;
  ClusterSecurity& operator=(const ClusterSecurity&) = delete;

  void initSecurityLocks();

  // Authentication: unless the cipher list is "EMPTY" (any case). The
  // transport reads authRequired without secMutex.
  bool authIsRequiredM() const;
  // A new cipher list (12 without memory).
  Errno setCipherListM(const char* list);
  // The TLS library loaded, the context made, the keys of keyFile read
  // once (the error of each; the keys and the context go on failure).
  Errno makeSecurityAvailableM(const char* keyFile);
  Errno makeSecurityAvailable(const char* keyFile);
  // A new TLS session on sock from the context, under secMutex so that a
  // re-read of the keys never frees the context beneath it; 721 without
  // one, 12 without memory.
  Errno openSessionOn(int sock, secureConn_t** sc);
  // Adds a cluster whose key this node trusts; caller holds ccMutex.
  Errno addClusterInfoM(const char* name, uint64_t id, int port, int keyLen, const char* key);
  // Whether a key of keyLen bytes is one of the list's.
  bool trusts(const ClusterInfoList& list, int keyLen, const char* key);
  // Whether the last authenticated session from the address presented
  // exactly this key: what a node declares of its cluster's key is taken
  // only then.
  bool provedKey(IpAddr from, int keyLen, const char* key);
  // Every cluster record but the one of id goes; caller holds ccMutex.
  void keepOnlyClusterInfoM(uint64_t id);

  SecMutex secMutex;
  KeyListMutex keyListMutex;
  char* cipherList = nullptr;
  void* secCtx = nullptr;
  ClusterInfoList authorizedKeys;
  ClusterInfoList clusterInfoList;
  // The key the last authorised session from each address presented
  // (keyListMutex); one per address of a node that authenticated.
  std::map<uint32_t, std::string> provenKeys;
  std::atomic<bool> authRequired{false};
};
