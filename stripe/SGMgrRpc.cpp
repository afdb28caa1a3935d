// The retry driver of a request to the file system's manager: the manager
// to ask, and after a failed attempt the wait until another manager (or
// another appointment of the same node) is known.
//
// Only the configuration manager knows of a new appointment; a node that
// asked a manager that failed or gave the role up learns of its successor
// by asking again, so the wait re-asks whenever it wakes.

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/SGMgr.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/Trace.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int WaitNewSGMgr = 1073;  // "waiting for new SG mgr"
constexpr uint32_t TRC_RPC_RETRY = 0x312D0001u;  // previous result, manager tried
// The first and the longest pause between two questions to the
// configuration manager while the answer stays the same.
constexpr int FirstPauseNs = 20 * 1000 * 1000;
constexpr int64_t LongestPauseNs = 1000 * 1000 * 1000;

// Results after which a request is tried again at the next manager.
bool retried(Errno e) {
  return e == E_PANIC || e == E_NOT_LEADER || e == E_NODE_FAILED || e == E_CONFIG_INVALID ||
         e == E_SGDESC_BLOCK_SIZE;
}

}  // namespace

Errno SGMgrData::sgm_rpc_start(NodeAddr* mgr, int* gen, Errno previous, int) {
  if (previous != E_OK && !retried(previous)) return previous;
  StripeGroup* sg = sgP;
  ClusterConfiguration* cc = sg->clusterCfg();
  if (cc == nullptr) return E_NO_MGR;
  // Nothing tried yet: any manager known will do.
  const bool first = previous == E_OK;
  const NodeAddr tried = first ? NodeAddr(NODE_NONE) : *mgr;
  const uint32_t triedSeq = first ? 0 : uint32_t(*gen);
  if (!first) TRACE(TRC_FS, 2, TRC_RPC_RETRY, uint32_t(previous), uint32_t(tried));
  int64_t pauseNs = FirstPauseNs;
  NodeAddr known = NODE_NONE;
  uint32_t seq = 0;
  bool takeover = false;
  auto look = [&] {
    ThMutexHolder h(&cc->ccMutex);
    known = sg->mgrAddr;
    seq = sg->mgrSeq;
    takeover = known == cc->myAddr && mgrTakeover == takeoverInProgress;
  };
  // Another manager than the one tried, or another appointment of it.
  auto found = [&] {
    return isManagerNode(known) && !takeover && (first || known != tried || seq != triedSeq);
  };
  for (;;) {
    if (sg->isPanicked()) return E_PANIC;
    // A file system no longer in use here has nobody to ask for.
    if (!sg->usedAndNotCleaning()) return first ? Errno(E_NO_MGR) : previous;
    look();
    if (found()) break;
    // The configuration manager appoints one when there is none; while
    // this node takes the role over, it waits here.
    if (!takeover) {
      // Before the first attempt nothing has failed: a configuration
      // manager that cannot answer is the answer.
      const Errno asked = querySGMgr(sg, 0);
      if (asked == E_NO_MGR || (first && asked != E_OK)) return asked;
      look();
      if (found()) break;
    }
    ThMutexHolder h(&cc->ccMutex);
    if (sg->mgrAddr == known && sg->mgrSeq == seq) {
      HiResTime left(unsigned(pauseNs / 1000000000), unsigned(pauseNs % 1000000000));
      cc->ccCond.waitTimed(WaitNewSGMgr, "waiting for new SG mgr", &left);
      pauseNs = pauseNs * 2 < LongestPauseNs ? pauseNs * 2 : LongestPauseNs;
    }
  }
  *mgr = known;
  *gen = int(seq);
  return E_OK;
}
