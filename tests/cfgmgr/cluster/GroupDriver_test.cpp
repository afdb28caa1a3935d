// The group protocol driver on its own thread, with no network: a start
// asked for while an ending driver has given gpdMutex up for its probe is
// not lost.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cfgmgr/ClusterConfiguration.h"
#include "tests/cfgmgr/cluster/LocalNodes.h"
#include "tests/classes/zvcomm/TestNode.h"
#include "tests/support/Eventually.h"

namespace {

std::atomic<bool> probeHeld{false}, probeFree{false};

// Holds the probe's mutex until told: on a thread of its own, since the
// test takes gpdMutex meanwhile, which ranks below it.
void holdProbe(void*) {
  ConnectionWatch::bchMutex.acquire();
  probeHeld = true;
  waitUntil([] { return probeFree.load(); });
  ConnectionWatch::bchMutex.release();
}

TEST(GroupDriver, AStartAskedForWhileTheDriverProbesRunsItAgain) {
  static ClusterConfiguration cc;
  setUpTestNode(cc, 0, 0, nullptr, 0, 0);
  const char* names[] = {"alpha"};
  addLocalNodes(cc, 1, names);
  // Not a member: a driver that finds nothing to do probes before it ends;
  // a probe already running takes the request, so no probe thread starts.
  cc.joined = false;
  cc.bchProbeRunning = true;
  cc.gpdStatus = gpdIdle;
  // The loop's look at the nodes sets it back to seq.
  cc.pendingSeq = cc.seq + 7;
  ASSERT_NE(newThread(ThNameTestThread, holdProbe, nullptr, ThPoolDaemonStartup), nullptr);
  waitUntil([] { return probeHeld.load(); });
  {
    ThMutexHolder g(&cc.gpdMutex);
    cc.StartGroupProtocolM();
  }
  // The driver has looked at the nodes and waits for its probe.
  waitUntil([&] {
    if (!cc.gpdMutex.tryAcquire()) return false;
    if (cc.pendingSeq == cc.seq) return true;
    cc.gpdMutex.release();
    return false;
  });
  ASSERT_TRUE(cc.gpdThread1Running);
  // As the group that probe forms would ask.
  cc.pendingSeq = cc.seq + 7;
  cc.StartGroupProtocolM();
  cc.gpdMutex.release();
  probeFree = true;
  waitUntil([&] {
    ThMutexHolder g(&cc.gpdMutex);
    return !cc.gpdThread1Running;
  });
  ThMutexHolder g(&cc.gpdMutex);
  EXPECT_EQ(cc.pendingSeq, cc.seq) << "the driver looked at the nodes again";
  cc.bchProbeRunning = false;
}

}  // namespace
