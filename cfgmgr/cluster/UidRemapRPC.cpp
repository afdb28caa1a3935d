// A remapping request to the configuration manager of the cluster that owns
// the ids.

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/CCMsgs.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "tasking/config/ConfigKeys.h"

Errno ClusterConfiguration::sendUidRemapRPC(uint8_t type, int len1, char* p1, int len2, char* p2,
                                            ZvcReply* reply) {
  NodeAddr dest = cfgMgr;
  if (dest == NODE_NONE) return E_NO_MGR;
  HiResTime limit(uint32_t(cfgValues.sendTimeout > 0 ? cfgValues.sendTimeout : 10), 0u);
  zvcSendVa(this, zvcServiceVersion(CC_SERVICE, 1), type, 1, &dest, reply, &limit, len1, p1, len2,
            p2, -1);
  if (reply->status == zvc_success) return E_OK;
  return reply->error != 0 ? reply->error : Errno(233);
}
