// The module's Fcntl token request for a record lock (mailbox 44) against
// a real daemon: a process of the node sends it along the module's own
// mailbox path. A record naming no file of the daemon's tables, a mode
// other than ro and xw, a flag the module does not send or an empty range
// is refused with 22 and logged; while the daemon does not serve the status
// word says 116; the daemon serves on.

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "lockmgr/AcqFlags.h"
#include "lockmgr/SharedHashMB.h"
#include "platform/cxi/cxiRecLock.h"
#include "tests/support/Eventually.h"
#include "vlexd/Fs1Node.h"
#include "vlexd/ModuleMailbox.h"

namespace {

StripeGroup* fsAddr = nullptr;
uint32_t fsWords[2] = {0, 0};

// The record's token result and status; false when it could not be sent.
bool ask(MBByteRangeParms* p) {
  KernelMailbox* mb = nullptr;
  if (KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &mb, MBByteRangeType) != E_OK) return false;
  mb->msgType = MBByteRangeType;
  memcpy(mb->parms(), p, sizeof *p);
  if (mb->sendToDaemonWithReply() != E_OK) return false;
  memcpy(p, mb->parms(), sizeof *p);
  mb->kFree();
  return true;
}

int sendRequests() {
  if (!actAsModule()) return 1;
  KernelMailbox* mb = nullptr;
  if (KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &mb, MB_SHHASH_LOOKUP) != E_OK) return 2;
  auto* l = reinterpret_cast<MBHashLookupParms*>(mb->parms());
  *l = MBHashLookupParms{};
  l->sgP = fsAddr;
  l->objClass = ocFile;
  l->key = ObjKey{{fsWords[0], fsWords[1], 9, 0}};
  l->result = -1;
  if (mb->sendToDaemonWithReply() != E_OK || l->result != E_OK || l->objP == nullptr) return 3;
  const uint64_t file = reinterpret_cast<uint64_t>(l->objP);
  mb->kFree();

  const MBByteRangeParms good{file, 2, 0, -1, CTM_A_DONT_MULTICAST, 0, 99, {}, 0, 1, 0, -1, 0, {}, -1, 0};
  struct Case {
    uint64_t file;
    uint8_t mode;
    int32_t flags;
    uint64_t start, end;
  } cases[] = {
      {0x1000, 2, CTM_A_DONT_MULTICAST, 0, 99},          // not an object of a table
      {file + 8, 2, CTM_A_DONT_MULTICAST, 0, 99},        // inside one
      {file, 0, CTM_A_DONT_MULTICAST, 0, 99},            // nl
      {file, 3, CTM_A_DONT_MULTICAST, 0, 99},            // not ro or xw
      {file, 2, CTM_A_EXACT, 0, 99},                     // not the module's flag
      {file, 2, CTM_A_RELINQUISH | CTM_A_QUERY, 0, 99},  // nor this one
      {file, 2, CTM_A_DONT_MULTICAST, 100, 99},          // empty
  };
  int i = 10;
  for (const Case& c : cases) {
    MBByteRangeParms p = good;
    p.file = c.file;
    p.mode = c.mode;
    p.flags = c.flags;
    p.start = c.start;
    p.end = c.end;
    if (!ask(&p) || p.status != E_OK || p.tokenResult != E_INVAL) return i;
    i++;
  }
  auto* accepting = reinterpret_cast<std::atomic<uint32_t>*>(&SharedSegmentBase->acceptingRequests);
  accepting->store(0);
  MBByteRangeParms p = good;
  const bool stale = ask(&p) && p.status == E_STALE && p.tokenResult == -1;
  accepting->store(1);
  return stale ? 0 : 30;
}

class FcntlRequest : public Fs1Node {};

TEST_F(FcntlRequest, WhatNamesNoFileModeFlagOrRangeOfOursIs22) {
  ASSERT_TRUE(openFs1(&fsAddr, fsWords)) << adm("dump stripe").out;

  pid_t sender = node.startHelper(sendRequests);
  EXPECT_EQ(exitCodeWithin(sender, ProcessStartMs), 0) << node.log();
  EXPECT_NE(node.log().find("fcntl acquire names no file, mode or range of ours"), std::string::npos)
      << node.log();
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 0) << node.log();
}

}  // namespace
