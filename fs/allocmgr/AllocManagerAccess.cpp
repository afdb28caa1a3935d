// The file system's allocation manager as the stripe group holds it: made
// when this node manages the open file system, shut down when the role or
// the last use ends, and held by every operation through its use count.

#include <new>
#include <string_view>

#include "classes/basic/DumpSections.h"
#include "fs/allocmgr/AllocManager.h"
#include "fs/allocmgr/AllocService.h"
#include "stripe/StripeGroup.h"

namespace {

AllocManager* managerOf(StripeGroup* sg) { return static_cast<AllocManager*>(sg->allocMgrM()); }

// The appointment's and the open's start: a new manager recovers in the
// background, so that the open does not wait for the nodes' answers.
Errno startAndRecoverAllocManager(StripeGroup* sg) {
  bool made = false;
  const Errno rc = startAllocManager(sg, &made);
  if (rc == E_OK && made) return recoverAllocManager(sg);
  return rc;
}

void dumpAllocMgr(const DumpRequest& r) {
  AllocMgrDump(r.word == nullptr || std::string_view(r.word) == "allocmgr all" ? 1 : 0);
}

}  // namespace

Errno startAllocManager(StripeGroup* sg, bool* made) {
  if (made != nullptr) *made = false;
  ThMutexHolder h(&sg->allocMgrMutex);
  if (sg->allocMgrM() != nullptr) return E_OK;
  // A file system not formatted yet has no regions to manage; its next
  // open makes the manager.
  if (sg->sgDesc.nAllocRegions == 0) return E_OK;
  Errno rc = E_OK;
  auto* m = new (std::nothrow) AllocManager(sg, &rc);
  if (m == nullptr) return E_NOMEM;
  if (rc != E_OK) {
    delete m;
    return rc;
  }
  sg->setAllocMgrM(m);
  if (made != nullptr) *made = true;
  return E_OK;
}

void stopAllocManager(StripeGroup* sg) {
  Errno rc = E_OK;
  AllocManager* m = accessAllocManager(sg, false, &rc);
  if (m == nullptr) return;
  m->shutdown();
  releaseAllocManager(sg, false);
}

AllocManager* accessAllocManager(StripeGroup* sg, bool beginOp, Errno* err) {
  *err = E_OK;
  if (beginOp) {
    if (Errno rc = sg->sgMgrData.sgm_op_start(SGMgrOpAllocMgr, 0)) {
      *err = rc;
      return nullptr;
    }
  }
  AllocManager* m;
  {
    ThMutexHolder h(&sg->allocMgrMutex);
    m = managerOf(sg);
    if (m != nullptr && m->recoveryState != RecoveryTerminated)
      m->useCount++;
    else
      m = nullptr;
  }
  if (m == nullptr) {
    *err = E_NOT_LEADER;
    if (beginOp) sg->sgMgrData.sgm_op_end(SGMgrOpAllocMgr, 0);
  }
  return m;
}

void releaseAllocManager(StripeGroup* sg, bool endOp) {
  AllocManager* gone = nullptr;
  {
    ThMutexHolder h(&sg->allocMgrMutex);
    AllocManager* m = managerOf(sg);
    if (m != nullptr) {
      m->useCount--;
      if (m->recoveryState == RecoveryTerminated && m->useCount < 1) {
        sg->setAllocMgrM(nullptr);
        gone = m;
      }
    }
  }
  delete gone;
  if (endOp) sg->sgMgrData.sgm_op_end(SGMgrOpAllocMgr, 0);
}

void getAllocManagerStatus(StripeGroup* sg, allocMStatus* out) {
  ThMutexHolder h(&sg->allocMgrMutex);
  AllocManager* m = managerOf(sg);
  if (m == nullptr) {
    *out = {};
    out->allocNodes = 1;
    return;
  }
  m->getAllocMStatusM(out);
}

void allocManagerClassInit() {
  sgUpperHooks.startAllocManager = startAndRecoverAllocManager;
  sgUpperHooks.notifyAllocManager = notifyAllocManager;
  sgUpperHooks.stopAllocManager = stopAllocManager;
  setAllocManagerHandler(AllocManagerHandleMsg);
  registerDumpSection({DumpOrderAllocMgr, {"allocmgr", "allocmgr all"}, DumpMatchWhole, "allocmgr",
                       true, false, dumpAllocMgr, false});
}
