#pragma once
// The handlers of service 1 that its dispatcher runs
// (ClusterConfiguration::handleCCMsg), one per message type, each beside the
// mechanism it serves. CCServiceTable.cpp keys them by type. Each gets the
// configuration of the sender's cluster, and on success has replied; a
// non-zero result is the error reply.

#include "classes/basic/Errno.h"

class ClusterConfiguration;
struct RpcContext;

using CCMsgHandler = Errno (*)(ClusterConfiguration& cc, RpcContext* ctx, char* data);

// CCServiceTable.cpp
Errno ccPing(ClusterConfiguration& cc, RpcContext* ctx, char* data);

// SGMgrMsgs.cpp: the file-system manager table.
Errno ccQuerySGMgr(ClusterConfiguration& cc, RpcContext* ctx, char* data);
Errno ccResignSGMgr(ClusterConfiguration& cc, RpcContext* ctx, char* data);
Errno ccTakeoverQuery(ClusterConfiguration& cc, RpcContext* ctx, char* data);
Errno ccNoMgr(ClusterConfiguration& cc, RpcContext* ctx, char* data);
Errno ccGetAllSGNames(ClusterConfiguration& cc, RpcContext* ctx, char* data);
Errno ccSGMgrRecovered(ClusterConfiguration& cc, RpcContext* ctx, char* data);
Errno ccUpdateSgId(ClusterConfiguration& cc, RpcContext* ctx, char* data);
Errno ccNewHomeForSg(ClusterConfiguration& cc, RpcContext* ctx, char* data);
Errno ccNewHomeLocate(ClusterConfiguration& cc, RpcContext* ctx, char* data);
Errno ccUpdateSgStats(ClusterConfiguration& cc, RpcContext* ctx, char* data);

// RemoteCmd.cpp: remote commands, settings and the expel notice.
Errno ccQERemote(ClusterConfiguration& cc, RpcContext* ctx, char* data);
Errno ccSetPyxolonExport(ClusterConfiguration& cc, RpcContext* ctx, char* data);
Errno ccSetwait4RQLD(ClusterConfiguration& cc, RpcContext* ctx, char* data);
Errno ccSetmaxFeatureLevelAllowed(ClusterConfiguration& cc, RpcContext* ctx, char* data);
Errno ccExpelPrintMsg(ClusterConfiguration& cc, RpcContext* ctx, char* data);

// LeaveProtocol.cpp: the attribute protocol's node changes.
Errno ccNodeChange(ClusterConfiguration& cc, RpcContext* ctx, char* data);
