#pragma once
// The token manager's load figures for the configuration manager's choice
// of a file system's manager: free token memory, token space and request
// rates of the node and of each domain it serves.

#include <cstdint>

#include "cfgmgr/cluster/SGMgr.h"
#include "classes/basic/DiskUID.h"
#include "classes/basic/Errno.h"

class TokenClass;

// The node's totals, kept by the resource monitor; 0 while it does not run.
extern uint64_t totalTmSpace;
extern uint32_t totalTmRequests;
extern uint32_t totalTmTime;

// Bytes of one domain's token state on its server.
uint64_t domainTokenSpace(const TokenClass* tc);
// The free share of the token-memory pool in percent.
int percentFreeSpace();
// One file system's record: 0, or 2 when it is not in use here or has no
// token domain (the record is then left as it was).
Errno setSGStats(SgNewHomeStats* record, DiskUID id);
// This node's record for the configuration manager's query.
void handleNewHomeQuery(newHomeStats* out);
// Every domain this node serves at a share of 11 or more gives its clients
// 5 percent less of their file caches.
void handleNewHomeSpace();
// Start-up: the cluster layer's calls for the query and the statistics.
void installNewHomeStats();
