/*
 * Stands in for a node's allocation client in tests: it does no allocation work, but hands back
 * values the test has set and leaves a trace. Many operations append a space-ended token to one
 * shared string, so a test can check both which calls came and in what order. The recovery and
 * revoke calls then run an optional hook, in which a test can act in the middle of the call. The
 * error fields are read after the hook, so a hook can still change the answer.
 */
#pragma once
// A node's allocation client as service 8's handler sees it: each call
// noted in calls, with set answers, and a hook for what the node does in
// the first phase of the manager's recovery.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fs/allocmgr/AllocService.h"

namespace allocsvctest {

class FakeClient : public AllocClientOps {
 public:
  void acquireAllocFlag(int mode) override { calls += "flag" + std::to_string(mode) + " "; }
  void releaseAllocFlag() override { calls += "release "; }
  void getAllocMgrAddr(uint32_t* addr, int32_t* change) override {
    *addr = mgr;
    *change = 1;
  }
  void getCStatus(allocCStatus* out) override { *out = {3, 4, 5, 6}; }
  void countMessage(Errno rc) override { messages.push_back(rc); }
  void displayStats(const char*) override {}
  Errno phase1Recovery(uint32_t mgr, uint64_t, uint32_t, uint64_t* t) override {
    calls += "phase1 ";
    *t = 77;
    // The parameter hides the member mgr, so the hook gets the manager the caller named, not the
    // one getAllocMgrAddr reports.
    if (onPhase1) onPhase1(mgr);
    return phase1Err;
  }
  Errno startPhase2Recovery(uint32_t mgr, uint64_t, uint32_t freeSpace) override {
    calls += "phase2 ";
    if (onPhase2) onPhase2(mgr, freeSpace);
    return phase2Err;
  }
  void updateAllocMStatus(const allocMStatus& s, uint32_t) override {
    calls += "mstatus" + std::to_string(s.usableRegions) + " ";
  }
  // The times 77 to 81 differ by operation, so a time seen later tells which answer it came from.
  Errno reduceRegions(uint64_t, const allocMStatus&, allocCStatus* out, uint64_t* t) override {
    calls += "reduce ";
    *out = {9, 9, 9, 9};
    *t = 78;
    return E_OK;
  }
  Errno revokeOwnership(uint64_t, uint32_t regNo, uint64_t* t) override {
    calls += "revoke" + std::to_string(regNo) + " ";
    *t = 79;
    if (onRevoke) onRevoke(regNo);
    return revokeErr;
  }
  Errno allocRemote(uint64_t, const allocMsgAllocBlock& req, uint8_t addr[12], uint64_t* t) override {
    calls += "alloc" + std::to_string(req.amount) + " ";
    for (int i = 0; i < 12; i++) addr[i] = uint8_t(0xA0 + i);
    *t = 80;
    return allocErr;
  }
  Errno deallocRemote(uint64_t, uint32_t regNo, int32_t n, deallocFuncshipElement* e,
                      uint64_t* t) override {
    calls += "dealloc" + std::to_string(regNo) + ":" + std::to_string(n);
    // Only the last element is noted: region 3 with two elements, the last of 8 subblocks, gives
    // "dealloc3:2/8". With n at 0 the array is not touched.
    if (n > 0) calls += "/" + std::to_string(e[n - 1].nSubblocks);
    calls += " ";
    *t = 81;
    return E_OK;
  }
  Errno flushDeallocQueue(uint32_t flags) override {
    calls += "flush" + std::to_string(flags) + " ";
    return flushErr;
  }
  int32_t diskCount() override { return 2; }
  int32_t subblocksPerBlock() override { return 32; }

  std::string calls;
  std::vector<Errno> messages;
  uint32_t mgr = 1;
  std::function<void(uint32_t mgr)> onPhase1;
  std::function<void(uint32_t mgr, uint32_t freeSpace)> onPhase2;
  // Runs while the manager waits for the answer, its mutex released.
  std::function<void(uint32_t regNo)> onRevoke;
  Errno phase1Err = E_OK, phase2Err = E_OK, revokeErr = E_OK, allocErr = E_OK, flushErr = E_OK;
};

}  // namespace allocsvctest
