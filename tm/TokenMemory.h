#pragma once
// Token memory monitoring and reclaim: how full the token-memory pool (the
// server's tokens, client nodes and range trees) and the shared pool (this
// node's cached range trees) are, judged against "pctTokenMgrStorageUse";
// a reclaim asked for by a check, by a pool over its hard limit or by the
// administrator, run by the thread "TM monitor storage level", which gives
// cached ranges back and moves the domains' file-cache shares by 5.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "lockmgr/ClientToken.h"

class StripeGroup;
class TokenClass;

// Arguments of CheckThresholds.
constexpr int CtAlwaysChoose = 0x01;
constexpr int CtChooseOnRoom = 0x02;  // also: the range domain with the fewest ranges
constexpr int CtChooseOnRanges = 0x04;
constexpr int CtChooseOnHeavy = 0x08;
constexpr int CtPeriodic = 0x10;
constexpr int CtClient = 0x20;
// Its result bits.
constexpr int CtRanges = 0x02;       // range structures over a third of the limit
constexpr int CtHeavyRanges = 0x04;
constexpr int CtRangesStill = 0x08;  // the range figures did not move since a range reclaim
constexpr int CtTokenRoom = 0x10;    // tokens below half the limit
constexpr int CtTokens = 0x20;       // tokens over half the limit
constexpr int CtHeavyTokens = 0x40;
constexpr int CtNoChange = 0x80;
constexpr int CtRangeBits = 0x0F, CtTokenBits = 0xF0;

// A pool's figures in percent of its maximum: its use (S), range
// structures (R) and tokens (T).
struct StorageFigures {
  int S, R, T;
};
// Where CheckThresholds takes its figures: the pools' counters.
StorageFigures measureStorage(bool client);
extern StorageFigures (*storageFigures)(bool client);

// The watermarks of the last periodic check.
struct StorageWatermarks {
  int lastCheckThreshold, pctStorageUseWM, pctTokensWM, pctRangeTokensWM, pctClientRangeWM;
};
extern StorageWatermarks storageWM;

// The result bits; with a choice the domain to take ranges from and the one
// whose share to move (each may be null), their slots not held.
int CheckThresholds(TokenClass** rangeDomain, TokenClass** tokenDomain, int flags);
// Checks, and schedules a reclaim when the check warrants one or level
// (0 to 5) is above 0.
void ReclaimIfNeeded(int level, unsigned isClient);
// Counts the changes of the domains' file-cache shares: a check with the
// same figures and shares as one that asked for nothing is not repeated.
extern uint32_t cacheShareChanges;
// The check that byte-range grants and releases run: ReclaimIfNeeded.
extern void (*tokenMemoryCheck)(int level, unsigned isClient);
// Stores the parameters and wakes the monitor; dropped while one runs.
void ScheduleTheReclaim(TokenClass* rangeDomain, TokenClass* tokenDomain, int result, int level,
                        unsigned isClient);
// Whether a reclaim is scheduled or running; the requests taken and the
// ones dropped while one ran.
bool reclaimInProgress();
struct ReclaimCounts {
  uint64_t scheduled, dropped;
};
ReclaimCounts reclaimCounts();
// One reclaim as the monitor runs it, then the end of the request.
void DriveReclaimStorage();
// The reclaim of one domain: on the client side its files' cached ranges
// (level 1: the file with the most only).
void ReclaimStorage(TokenClass* tc, ByteRange range, int level, unsigned isClient);
// The server side of ReclaimStorage: the ranges of the domain's tokens
// taken back from their holders (level 1: of the token with the most
// ranges only).
void reclaimServerRanges(TokenClass* tc, ByteRange range, int level);
// One token's ranges inside range taken back from every holder, the
// domain's slot held shared (released while the revokes are out).
enum class ReclaimTokenResult { Nothing, Done, DomainGone };
ReclaimTokenResult ReclaimRangeToken(struct TcClassSlot* slot, TokenClass* tc, StripeGroup* sg,
                                     class Token* token, ByteRange range);
// The monitor thread's body and its start (TMInit).
void monitorStorageLevel(void*);
Errno startStorageMonitor();
// The pause between reclaims of the monitor: 5 seconds.
extern int64_t storageMonitorPauseMs;

// Set by the open-file layer: gives back the cached ranges of the files of
// sg in the domain (level 1: of the file with the most ranges only); the
// files reclaimed.
extern int (*reclaimClientFiles)(StripeGroup* sg, TokenClass* tc, int level);

// "tokenmgr reclaim N" and "tokenmgr client N": a reclaim at level N (0 to
// 5, a larger number 0); a one-node daemon does nothing.
void tokenMgrReclaimCmd(const char* levelText, unsigned isClient);
