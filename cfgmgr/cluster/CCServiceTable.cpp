// The table of service 1 and its dispatcher: the registry's row of each
// message type (name, table handler, flags) and, for the types whose table
// handler is the common one, the handler the dispatcher runs. Both are keyed
// by type and checked when this file compiles, and so is their agreement.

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

constexpr ZvcMsgTable<CC_NTYPES> ccMsgTable = zvcMsgTable<CC_NTYPES>({
    ZVC_MSG(ccMsgPing, CC::CCHandleMsg, 0),
    ZVC_MSG(ccMsgQuerySGMgr, CC::CCHandleMsg, 0),
    ZVC_MSG(ccMsgResignSGMgr, CC::CCHandleMsg, 0),
    ZVC_MSG(ccMsgTakeoverQuery, CC::CCHandleMsg, 0),
    ZVC_MSG(ccMsgNoMgr, CC::CCHandleMsg, 0),
    ZVC_MSG(ccMsgGetAllSGNames, CC::CCHandleMsg, 0),
    ZVC_MSG(ccMsgSGMgrRecovered, CC::CCHandleMsg, 0),
    ZVC_MSG(ccMsgUpdateSgId, CC::CCHandleMsg, 0),
    ZVC_MSG(ccMsgNewHomeForSg, CC::CCHandleMsg, 0),
    ZVC_MSG(ccMsgNewHomeLocate, CC::CCHandleMsg, 0),
    ZVC_MSG(ccMsgCfgClientCmd, CCHandleCmd, 0),
    ZVC_MSG(ccMsgUpdateSgStats, CC::CCHandleMsg, 0),
    ZVC_MSG(ccMsgQERemote, CC::CCHandleMsg, 0),
    ZVC_MSG(ccMsgUpdateHTInfo, nullptr, 0),
    ZVC_MSG(ccMsgDiskLease, CC::CCHandleDiskLease, ANY_LIFE),
    ZVC_MSG(ccMsgChangeDiskLease, CC::CCHandleChangeDiskLease, 0),
    ZVC_MSG(ccMsgSetPyxolonExport, CC::CCHandleMsg, 0),
    ZVC_MSG(ccMsgSetwait4RQLD, CC::CCHandleMsg, 0),
    ZVC_MSG(ccMsgSetmaxFeatureLevelAllowed, CC::CCHandleMsg, 0),
    ZVC_MSG(ccMsgAssert, CC::CCHandleAssert, 0),
    ZVC_MSG(ccMsgProbeCluster, CC::CCHandleProbeCluster, ANY_LIFE),
    ZVC_MSG(ccMsgExpelRequest, CC::CCHandleExpelRequest, 0),
    ZVC_MSG(ccMsgFailureNotify, CC::CCHandleFailureNotify, EARLY),
    ZVC_MSG(ccMsgGroupNull, CC::CCHandleGroupNull, EARLY),
    ZVC_MSG(ccMsgGroupJoinPhase0, CC::CCHandleGroupJoinPhase0, ANY_LIFE),
    ZVC_MSG(ccMsgGroupJoinPhaseN, CC::CCHandleGroupJoinPhaseN, ANY_LIFE),
    ZVC_MSG(ccMsgGroupLeave, CC::CCHandleGroupLeave, ANY_LIFE),
    ZVC_MSG(ccMsgNodeChange, CC::CCHandleMsg, 0),
    ZVC_MSG(ccMsgUidRemap, CCHandleUidRemapMsg, 0),
    ZVC_MSG(ccMsgUidReverseMap, CCHandleUidReverseMapMsg, 0),
    ZVC_MSG(ccMsgExpelPrintMsg, CC::CCHandleMsg, 0),
});

constexpr ZvcKeyedRow<CCMsgHandler> ccDispatchRows[] = {
    {ccMsgPing, ccPing},
    {ccMsgQuerySGMgr, ccQuerySGMgr},
    {ccMsgResignSGMgr, ccResignSGMgr},
    {ccMsgTakeoverQuery, ccTakeoverQuery},
    {ccMsgNoMgr, ccNoMgr},
    {ccMsgGetAllSGNames, ccGetAllSGNames},
    {ccMsgSGMgrRecovered, ccSGMgrRecovered},
    {ccMsgUpdateSgId, ccUpdateSgId},
    {ccMsgNewHomeForSg, ccNewHomeForSg},
    {ccMsgNewHomeLocate, ccNewHomeLocate},
    {ccMsgUpdateSgStats, ccUpdateSgStats},
    {ccMsgQERemote, ccQERemote},
    {ccMsgSetPyxolonExport, ccSetPyxolonExport},
    {ccMsgSetwait4RQLD, ccSetwait4RQLD},
    {ccMsgSetmaxFeatureLevelAllowed, ccSetmaxFeatureLevelAllowed},
    {ccMsgNodeChange, ccNodeChange},
    {ccMsgExpelPrintMsg, ccExpelPrintMsg},
};
// The types the common table handler does not serve have no entry.
constexpr auto ccDispatch = zvcKeyedTable<CCMsgHandler, CC_NTYPES>(ccDispatchRows, true, nullptr);

// The dispatcher serves exactly the types whose table handler is its own.
consteval bool dispatchMatchesTable() {
  for (size_t t = 0; t < CC_NTYPES; t++)
    if ((ccMsgTable[t].handler == &CC::CCHandleMsg) != (ccDispatch[t] != nullptr)) return false;
  return true;
}
static_assert(dispatchMatchesTable());

}  // namespace

Errno ClusterConfiguration::init_cc_comm() { return zvcRegisterService(CC_SERVICE, 1, ccMsgTable); }

Errno ClusterConfiguration::CCHandleMsg(RpcContext* ctx, char* data) {
  if (ctx->ccP == nullptr) return 125;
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
