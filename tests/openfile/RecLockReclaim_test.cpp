// A file past its Fcntl range limit, with the module's lock lists loaded in
// the process: the ranges that no local lock overlaps go back and the new
// range is granted; with a local lock over every cached range the new
// range goes back with 37. A reset removes every owner's locks, one owner
// per pass.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "kernext/InProcessModule.h"
#include "kernext/kxRecLock.h"
#include "lockmgr/SharedHashTab.h"
#include "openfile/OpenFile.h"
#include "openfile/RecLock.h"
#include "stripe/StripeGroupCfg.h"
#include "tasking/config/ConfigKeys.h"
#include "tm/FsDomain.h"
#include "tm/RangeTokenClient.h"
#include "tm/TellRequest.h"
#include "tm/TmWorld.h"
#include "tm/TokenClient.h"
#include "classes/zvcomm/RpcContext.h"

namespace {

using namespace tmtest;

// The tells go to the domain's server, which is this node.
void tellHere(TokenClass*, uint8_t, int, NodeAddr*, ZvcReply* replies, char* body, int len) {
  RangeRequest rr;
  NodeChar nc;
  int used = 0;
  ASSERT_EQ(tmImportRequest(&nc, body, len, &rr, &used), E_OK);
  RpcContext ctx;
  ctx.hdr.sender_addr = NodeAddr(1u);
  ctx.hdr.msg_len = static_cast<uint32_t>(len);
  ctx.ccP = TmProcess::get().cc;
  TellInput in{&ctx, body, rr.req};
  char buf[TellReplyBytes];
  char* reply = buf;
  const int got = HandleTellRequestInterface(in, &reply);
  ASSERT_GT(got, 0);
  replies[0].status = zvc_success;
  replies[0].replyP = static_cast<char*>(malloc(got));
  memcpy(replies[0].replyP, reply, got);
  replies[0].replyLen = got;
  if (reply != buf) free(reply);
}
void noReply(RpcContext*, const char*, int) {}
void noPause(int, const char*) {}

class RecLockReclaim : public DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    ASSERT_EQ(kext::kxLoadInProcess(), E_OK);
    ASSERT_GE(kxOpenORVO(), 0);
    ASSERT_EQ(::kxSetCommState(1), 0);
    ASSERT_EQ(RecLockInitialize(false), E_OK);
    saved_ = tokenClientTransport;
    tokenClientTransport = TokenClientTransport{tellHere, noReply, noPause};
    savedDomainOf_ = cacheFsCalls.tokenDomain;
    cacheFsCalls.tokenDomain = sgTokenDomain;
    f = std::make_unique<OpenFile>();
    f->key.w[0] = sg->id.words[0];
    f->key.w[1] = sg->id.words[1];
    f->key.w[2] = 9;
    f->sgP = sg;
    ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
    sg->incrUseCount();
  }
  void TearDown() override {
    f.reset();
    cacheFsCalls.tokenDomain = savedDomainOf_;
    tokenClientTransport = saved_;
    ::kxSetCommState(0);
    kext::VLEXSessionId = -1;
    kext::DaemonPID = -2;
    kxCloseORVO();
    EXPECT_EQ(kext::kxUnloadInProcess(), E_OK);
    DomainTest::TearDown();
  }
  Errno acquire(uint64_t at) {
    ThMutexHolder h(&f->objMutex);
    return crtAcquire(&f->fcntlToken, f.get(), brXW, nullptr, 0, {at, at}, {at, at}, nullptr, nullptr, 0,
                      nullptr);
  }
  int ranges() {
    ThMutexHolder h(&f->objMutex);
    return f->fcntlToken.crtGetNRanges();
  }
  // A process's lock in the kernel's list of the file.
  void lockLocally(uint64_t at, int16_t type, uint32_t pid = 4242) {
    cxiFlock_t l{};
    l.l_type = type;
    l.l_start = at;
    l.l_len = 1;
    l.l_pid = pid;
    l.l_owner = pid;
    ASSERT_EQ(kext::kxLockListCommand(recLockGnode(f->key), F_SETLK_, &l, nullptr), E_OK);
  }
  std::unique_ptr<OpenFile> f;
  decltype(cacheFsCalls.tokenDomain) savedDomainOf_ = nullptr;
  TokenClientTransport saved_{};
};

TEST_F(RecLockReclaim, PastTheLimitTheRangesNoLocalLockUsesGoBack) {
  const int limit = cfgValues.maxFcntlRangesPerFile.load();
  for (int i = 0; i < limit; i++) {
    ASSERT_EQ(acquire(uint64_t(i) * 10), E_OK) << i;
    lockLocally(uint64_t(i) * 10, F_WRLCK_);
  }
  ASSERT_EQ(ranges(), limit);
  for (int i = 1; i < limit; i++) lockLocally(uint64_t(i) * 10, F_UNLCK_);
  // The range past the limit: the free ones went back, the locked one
  // stays and the new one is granted.
  EXPECT_EQ(acquire(100000), E_OK);
  EXPECT_EQ(ranges(), 2);
  lockLocally(0, F_UNLCK_);
}

TEST_F(RecLockReclaim, WithALocalLockOverEveryRangeTheNewRangeGetsNoLock) {
  const int limit = cfgValues.maxFcntlRangesPerFile.load();
  for (int i = 0; i < limit; i++) {
    ASSERT_EQ(acquire(uint64_t(i) * 10), E_OK) << i;
    lockLocally(uint64_t(i) * 10, F_WRLCK_);
  }
  EXPECT_EQ(acquire(100000), E_NOLCK);
  EXPECT_EQ(ranges(), limit);
  for (int i = 0; i < limit; i++) lockLocally(uint64_t(i) * 10, F_UNLCK_);
}

// A token-memory reclaim of the file: the Fcntl ranges no local lock uses
// and the byte ranges (no byte-range lock holds any) go back to the server.
TEST_F(RecLockReclaim, AMemoryReclaimGivesBackWhatNoLocalLockUses) {
  for (uint64_t at : {0, 10, 20}) ASSERT_EQ(acquire(at), E_OK) << at;
  lockLocally(10, F_WRLCK_);
  {
    ThMutexHolder h(&f->objMutex);
    ASSERT_EQ(crtAcquire(&f->brToken, f.get(), brXW, nullptr, 0, {0, 4095}, {0, 4095}, nullptr,
                         nullptr, 0, nullptr),
              E_OK);
    ASSERT_GT(f->brToken.crtGetNRanges(), 0);
    EXPECT_TRUE(ReclaimClientRangeToken(f.get()));
    EXPECT_EQ(f->fcntlToken.crtGetNRanges(), 1);
    EXPECT_EQ(f->brToken.crtGetNRanges(), 0);
  }
  EXPECT_TRUE(serverRanges(1, 9).empty()) << "the server's byte-range tree forgot this node";
  lockLocally(10, F_UNLCK_);
}

TEST_F(RecLockReclaim, AResetTakesOnePassPerOwner) {
  for (uint32_t pid : {11u, 12u, 13u}) lockLocally(pid * 100, F_RDLCK_, pid);
  lockLocally(5000, F_RDLCK_, 12);
  ASSERT_EQ(kxRLlockRevoke(0), 0);
  EXPECT_EQ(RecLockReset(f.get()), 3);
  EXPECT_EQ(kext::kxLockListCount(recLockGnode(f->key)), 0);
  EXPECT_EQ(RecLockReset(f.get()), 0);
  kxRLunLockRevoke(0);
}

}  // namespace
