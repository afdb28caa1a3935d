// A file past its Fcntl range limit, with the module's lock lists loaded in
// the process: the ranges that no local lock overlaps go back and the new
// range is granted; with a local lock over every cached range the new
// range goes back with 37. A reset removes every owner's locks, one owner
// per pass. A Fcntl revoke on the holding node without the revoke lock
// (the module's side gone) keeps its range and is answered 11; a file let
// go gives its Fcntl ranges back.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kernext/InProcessModule.h"
#include "kernext/kxRecLock.h"
#include "lockmgr/LockModes.h"
#include "lockmgr/SharedHashTab.h"
#include "openfile/OpenFile.h"
#include "openfile/RecLock.h"
#include "openfile/handlers/OpenFilesInit.h"
#include "openfile/RevokeWorkQueue.h"
#include "stripe/StripeGroupCfg.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/segment/SharedSegment.h"
#include "tm/FsDomain.h"
#include "tm/RangeTokenClient.h"
#include "tm/RevokeReq.h"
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
// The revokes' answers, first words.
std::vector<int32_t> answers;
void keepReply(RpcContext*, const char* data, int len) {
  int32_t w = -1;
  if (len >= 4) memcpy(&w, data, 4);
  answers.push_back(w);
}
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
    tokenClientTransport = TokenClientTransport{tellHere, keepReply, noPause};
    answers.clear();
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

// The same file as the daemon caches it, for a revoke of its Fcntl range
// that this node holds.
class RecLockRevoke : public RecLockReclaim {
 protected:
  static Shared* header() {
    static Shared h{};
    return &h;
  }
  static void SetUpTestSuite() {
    TmProcess::get();
    SharedSegmentBase = header();
    SetLockTables(1);
    cfgValues.maxStatCache = 100;
    ASSERT_EQ(QVSInitOpenFiles(), E_OK);
  }
  void SetUp() override {
    RecLockReclaim::SetUp();
    if (HasFatalFailure()) return;
    // The files live where the open-file layer made its table; the
    // module's lock lists are its own.
    SharedSegmentBase = header();
    ASSERT_EQ(openFileHold(sg, 9, &cached), E_OK);
    cached->cached = 1;
    cached->objMutex.release();
  }
  void TearDown() override {
    if (cached != nullptr) {
      cached->objMutex.acquire();
      cached->fcntlToken.crtCleanup();
      cached->cached = 0;
      cached->cacheObjReleM();
    }
    RecLockReclaim::TearDown();
  }
  int cachedRanges() {
    ThMutexHolder h(&cached->objMutex);
    return cached->fcntlToken.crtGetNRanges();
  }
  // A revoke of [0, 9] in xw from node 2, as its worker runs it.
  Errno revoke() {
    RecLockRevokeRequest r{};
    r.tcP = tc;
    r.revokeReqP = revokeRequest(brXW, CTM_A_DONT_MULTICAST);
    r.key = cached->key;
    r.tokType = otFcntl;
    r.mode = brXW;
    r.req = ByteRange{0, 9};
    r.tmSeq = 1;
    r.flags = CTM_A_DONT_MULTICAST;
    r.node = NodeAddr(2u);
    r.state = RevokeProcessing;
    return r.handle();
  }
  OpenFile* cached = nullptr;
};

// The local locks are read only under the revoke lock: without it the
// range stays and the requester is told 11; once it can be taken, the
// range no local lock uses is given up.
TEST_F(RecLockRevoke, WithoutTheRevokeLockTheRangeStaysAndTheRevokeIsAnswered11) {
  {
    ThMutexHolder h(&cached->objMutex);
    ASSERT_EQ(crtAcquire(&cached->fcntlToken, cached, brXW, nullptr, CTM_A_DONT_MULTICAST, {0, 9}, {0, 9},
                         nullptr, nullptr, 0, nullptr),
              E_OK);
  }
  ASSERT_EQ(cachedRanges(), 1);
  ASSERT_EQ(::kxSetCommState(0), 0);
  EXPECT_EQ(revoke(), E_AGAIN);
  EXPECT_EQ(answers, (std::vector<int32_t>{E_AGAIN}));
  EXPECT_EQ(cachedRanges(), 1) << "the range is kept";
  ASSERT_EQ(::kxSetCommState(1), 0);
  answers.clear();
  EXPECT_EQ(revoke(), E_OK);
  EXPECT_EQ(answers, (std::vector<int32_t>{E_OK}));
  EXPECT_EQ(cachedRanges(), 0);
}

// A file let go with its last hold gives its Fcntl ranges back to the
// server through the daemon's token client: no revoke of them is needed.
TEST_F(RecLockRevoke, AReleasedFileGivesItsFcntlRangesBack) {
  const TokenClientCalls saved = tokenClientCalls;
  const TokenClientTransport transport = tokenClientTransport;
  tokenClientInstall();
  tokenClientTransport = transport;
  for (uint64_t at : {0, 100, 200}) {
    ThMutexHolder h(&cached->objMutex);
    ASSERT_EQ(crtAcquire(&cached->fcntlToken, cached, brXW, nullptr, CTM_A_DONT_MULTICAST, {at, at + 9},
                         {at, at + 9}, nullptr, nullptr, 0, nullptr),
              E_OK);
  }
  ASSERT_EQ(serverRanges(1, 9, otFcntl).size(), 3u);
  cached->objMutex.acquire();
  cached->cached = 0;
  cached->cacheObjReleM();
  cached = nullptr;
  EXPECT_TRUE(serverRanges(1, 9, otFcntl).empty()) << "the server still records the released file's ranges";
  tokenClientCalls = saved;
}

}  // namespace
