// The table of service 1 and its dispatcher: the registry's row of each
// message type (name, table handler, flags) and, for the types whose table
// handler is the common one, the handler the dispatcher runs. Both are keyed
// by type and checked when this file compiles.

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/CCHandlers.h"
#include "cfgmgr/cluster/CCService.h"
#include "cfgmgr/cluster/RemoteCmd.h"
#include "cfgmgr/cluster/UidRemap.h"
#include "classes/basic/LogAssert.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"

namespace {

using CC = ClusterConfiguration;
constexpr uint32_t EARLY = ZVC_FLAG_BEFORE_JOIN;
constexpr uint32_t ANY_LIFE = ZVC_FLAG_FAILED_OK | ZVC_FLAG_BEFORE_JOIN;

// The types the dispatcher serves and their handlers; each one's table
// handler is the common one, so the two tables cannot disagree.
#define CC_DISPATCHED(X)                                         \
  X(ccMsgPing, ccPing)                                           \
  X(ccMsgQuerySGMgr, ccQuerySGMgr)                               \
  X(ccMsgResignSGMgr, ccResignSGMgr)                             \
  X(ccMsgTakeoverQuery, ccTakeoverQuery)                         \
  X(ccMsgNoMgr, ccNoMgr)                                         \
  X(ccMsgGetAllSGNames, ccGetAllSGNames)                         \
  X(ccMsgSGMgrRecovered, ccSGMgrRecovered)                       \
  X(ccMsgUpdateSgId, ccUpdateSgId)                               \
  X(ccMsgNewHomeForSg, ccNewHomeForSg)                           \
  X(ccMsgNewHomeLocate, ccNewHomeLocate)                         \
  X(ccMsgUpdateSgStats, ccUpdateSgStats)                         \
  X(ccMsgQERemote, ccQERemote)                                   \
  X(ccMsgSetPyxolonExport, ccSetPyxolonExport)                   \
  X(ccMsgSetwait4RQLD, ccSetwait4RQLD)                           \
  X(ccMsgSetmaxFeatureLevelAllowed, ccSetmaxFeatureLevelAllowed) \
  X(ccMsgNodeChange, ccNodeChange)                               \
  X(ccMsgExpelPrintMsg, ccExpelPrintMsg)

#define CC_TABLE_ROW(type, handler) ZVC_MSG(type, CC::CCHandleMsg, 0),
#define CC_DISPATCH_ROW(type, handler) {type, handler},

constexpr ZvcMsgTable<CC_NTYPES> ccMsgTable = zvcMsgTable<CC_NTYPES>({
    CC_DISPATCHED(CC_TABLE_ROW) ZVC_MSG(ccMsgCfgClientCmd, CCHandleCmd, 0),
    ZVC_MSG(ccMsgUpdateHTInfo, CC::handleCCMsgUpdateHTInfo, 0),
    ZVC_MSG(ccMsgDiskLease, CC::CCHandleDiskLease, ANY_LIFE),
    ZVC_MSG(ccMsgChangeDiskLease, CC::CCHandleChangeDiskLease, 0),
    ZVC_MSG(ccMsgAssert, CC::CCHandleAssert, 0),
    ZVC_MSG(ccMsgProbeCluster, CC::CCHandleProbeCluster, ANY_LIFE),
    ZVC_MSG(ccMsgExpelRequest, CC::CCHandleExpelRequest, 0),
    ZVC_MSG(ccMsgFailureNotify, CC::CCHandleFailureNotify, EARLY),
    ZVC_MSG(ccMsgGroupNull, CC::CCHandleGroupNull, EARLY),
    ZVC_MSG(ccMsgGroupJoinPhase0, CC::CCHandleGroupJoinPhase0, ANY_LIFE),
    ZVC_MSG(ccMsgGroupJoinPhaseN, CC::CCHandleGroupJoinPhaseN, ANY_LIFE),
    ZVC_MSG(ccMsgGroupLeave, CC::CCHandleGroupLeave, ANY_LIFE),
    ZVC_MSG(ccMsgUidRemap, CCHandleUidRemapMsg, 0),
    ZVC_MSG(ccMsgUidReverseMap, CCHandleUidReverseMapMsg, 0),
});

constexpr ZvcKeyedRow<CCMsgHandler> ccDispatchRows[] = {CC_DISPATCHED(CC_DISPATCH_ROW)};
// The types the common table handler does not serve have no entry.
constexpr auto ccDispatch = zvcKeyedTable<CCMsgHandler, CC_NTYPES>(ccDispatchRows, true, nullptr);

#undef CC_DISPATCH_ROW
#undef CC_TABLE_ROW
#undef CC_DISPATCHED

}  // namespace

Errno ClusterConfiguration::init_cc_comm() { return zvcRegisterService(CC_SERVICE, 1, ccMsgTable); }

Errno ClusterConfiguration::CCHandleMsg(RpcContext* ctx, char* data) {
  if (ctx->ccP == nullptr) return E_CANCELED;
  return static_cast<ClusterConfiguration*>(ctx->ccP)->handleCCMsg(ctx, data);
}

Errno ClusterConfiguration::handleCCMsg(RpcContext* ctx, char* data) {
  const uint8_t type = ctx->hdr.msg_type;
  // The registry routes here only the types the dispatcher serves.
  LOGASSERT(type < CC_NTYPES && ccDispatch[type] != nullptr);
  return ccDispatch[type](*this, ctx, data);
}

Errno ccPing(ClusterConfiguration&, RpcContext* ctx, char*) {
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}
