// A request to the file system's manager made on the node that has just
// been appointed: while its takeover runs, the role's services (allocation,
// tokens) are not up yet, so the request waits for the takeover's end
// instead of running against them.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "stripe/SGMgrData.h"
#include "tasking/threads/Thread.h"
#include "tests/stripe/SGWorld.h"

namespace {

struct Ask {
  StripeGroup* sg = nullptr;
  NodeAddr mgr = NODE_NONE;
  int gen = 0;
  Errno rc = E_OK;
  std::atomic<Thread*> thread{nullptr};
  std::atomic<bool> done{false};
  static void body(void* p) {
    auto* a = static_cast<Ask*>(p);
    a->thread = Thread::currentThP();
    a->rc = a->sg->sgMgrData.sgm_rpc_start(&a->mgr, &a->gen, E_OK, 0);
    a->done = true;
  }
};

// The takeover's token step, held until the test lets it go.
struct HeldTakeover {
  static inline std::mutex m;
  static inline std::condition_variable cv;
  static inline bool entered = false, released = false;
  static Errno takeOverTokens(StripeGroup*) {
    std::unique_lock<std::mutex> l(m);
    entered = true;
    cv.wait(l, [] { return released; });
    return E_OK;
  }
  static void reset() {
    std::lock_guard<std::mutex> l(m);
    entered = released = false;
  }
  static bool inside() {
    std::lock_guard<std::mutex> l(m);
    return entered;
  }
  static void release() {
    std::lock_guard<std::mutex> l(m);
    released = true;
    cv.notify_all();
  }
};

class SGMgrRpc : public sgtest::SGWorld {};

TEST_F(SGMgrRpc, ARequestOnTheNewManagerWaitsForItsTakeoverToEnd) {
  StripeGroup* sg = makeFS("fs1", 1);
  ASSERT_NE(sg, nullptr);
  {
    // Open here already: the takeover's open has nothing to do.
    ThMutexHolder h(&sg->openSGMutex());
    sg->setOpen(true);
  }
  HeldTakeover::reset();
  const SGUpperHooks saved = sgUpperHooks;
  sgUpperHooks.takeOverTokens = HeldTakeover::takeOverTokens;
  // Whatever fails, the takeover ends before the hooks are put back.
  struct Restore {
    StripeGroup* sg;
    SGUpperHooks hooks;
    ~Restore() {
      HeldTakeover::release();
      eventually([this] {
        ThMutexHolder h(&sg->ccP->ccMutex);
        return sg->sgMgrData.mgrTakeover != takeoverInProgress;
      });
      sgUpperHooks = hooks;
    }
  } restore{sg, saved};
  // Appointed in place of a manager that failed, with a takeover, as the
  // appointment message does.
  ASSERT_EQ(sg->sgMgrData.sg_manage(9, true), E_OK);
  const int uses = useCountOf(sg);
  ASSERT_EQ(sg->sgMgrData.startTakeover(), E_OK);
  ASSERT_TRUE(eventually(HeldTakeover::inside));
  Ask a;
  a.sg = sg;
  ASSERT_NE(newThread(ThNameTestThread, Ask::body, &a, ThPoolNone), nullptr);
  // In the wait for the manager: it has not answered the request.
  ASSERT_TRUE(eventually([&] {
    Thread* t = a.thread.load();
    return t != nullptr && __atomic_load_n(&t->waitCond, __ATOMIC_SEQ_CST) == &cc_->ccCond;
  }));
  EXPECT_FALSE(a.done.load());
  HeldTakeover::release();
  ASSERT_TRUE(eventually([&] { return a.done.load(); }));
  EXPECT_EQ(a.rc, E_OK);
  EXPECT_EQ(a.mgr, cc_->myAddr);
  EXPECT_EQ(a.gen, 9);
  // The takeover's thread gone, the role still holds its use.
  ASSERT_TRUE(eventually([&] { return useCountOf(sg) == uses; }));
  EXPECT_TRUE(sg->sgMgrData.roleHoldsUse());
}

}  // namespace
