#pragma once
// Service 1, the cluster-configuration service: the numbers of its message
// types, in the one table that ClusterInit.cpp registers (MsgTable.h). The
// records each type carries are drawn beside their code: CCMsgs.h (ping,
// leases, probe and the group protocol), SGMgr.h (file-system managers),
// RemoteCmd.h (remote commands, settings, the remote assertion) and
// UidRemap.h (user-id remapping).

#include <cstdint>

constexpr uint16_t CC_SERVICE = 1;

enum CCMsgType : uint8_t {
  ccMsgPing = 0,
  ccMsgQuerySGMgr = 1,
  ccMsgResignSGMgr = 2,
  ccMsgTakeoverQuery = 3,
  ccMsgNoMgr = 4,
  ccMsgGetAllSGNames = 5,
  ccMsgSGMgrRecovered = 6,
  ccMsgUpdateSgId = 7,
  ccMsgNewHomeForSg = 8,
  ccMsgNewHomeLocate = 9,
  ccMsgCfgClientCmd = 10,
  ccMsgUpdateSgStats = 11,
  ccMsgQERemote = 12,
  ccMsgUpdateHTInfo = 13,
  ccMsgDiskLease = 14,
  ccMsgChangeDiskLease = 15,
  ccMsgSetPyxolonExport = 16,
  ccMsgSetwait4RQLD = 17,
  ccMsgSetmaxFeatureLevelAllowed = 18,
  ccMsgAssert = 19,
  ccMsgProbeCluster = 20,
  ccMsgExpelRequest = 21,
  ccMsgFailureNotify = 22,
  ccMsgGroupNull = 23,
  ccMsgGroupJoinPhase0 = 24,
  ccMsgGroupJoinPhaseN = 25,
  ccMsgGroupLeave = 26,
  ccMsgNodeChange = 27,
  ccMsgUidRemap = 28,
  ccMsgUidReverseMap = 29,
  ccMsgExpelPrintMsg = 30,
  CC_NTYPES = 31,
};
