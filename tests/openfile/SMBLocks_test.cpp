// SMB share modes and oplocks of a file in the process: the share check
// against this node's opens (conflicts, inconsistent counts, an NFS open
// exempt from itself, an NFS open the kernel closes), the counters and
// their text, and the oplock token's acquire flags.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "openfile/SMBLocks.h"
#include "tests/openfile/FileWorld.h"

namespace {

// Runs share opens and oplock requests against one held OpenFile and checks the counters, the
// combined bits and what is asked of the token layer. Share opens mostly go through shareOpen,
// which links the instance into the file's list and then requests the mode under objMutex; the
// last test calls the lock object directly. The instances live on the tests' stacks, so the list
// has to be emptied before they go. Two process-wide hooks, smbFindCloseNFS and the otSMBOpLk
// entry of ObjTypeCallbackTab, are replaced for a while and must be put back.
constexpr int R = ShareModeBit | ShareAccessR;        // read, deny none
constexpr int RDenyR = R | ShareDenyR;                // read, deny read
constexpr int MDenyM = ShareModeBit | ShareAccessM | ShareDenyM;

// Each test gets a file of its own, held from SetUp to TearDown, with the share token already wide
// enough that opens need not ask for one. savedClose takes the real hook when the fixture is
// constructed, before SetUp replaces it.
class SMBLocks : public fileworld::FileWorld {
 protected:
  void SetUp() override {
    FileWorld::SetUp();
    // Counts up across the tests of the process, so no test meets the share state another one left
    // on its inode.
    static uint32_t inode = 100;
    ASSERT_EQ(openFileHold(sg, inode++, &f), E_OK);
    // The share-mode token covers every share mode until the first exchange.
    f->smbOpenLk.effToken = 127;
    f->objMutex.release();
    // The kernel has no cached NFS opens to close unless a test says so.
    smbFindCloseNFS = [](OpenFile*) -> Errno { return E_OK; };
  }
  void TearDown() override {
    f->objMutex.acquire();
    // The listed instances were locals of the test body and are gone by now, so the list is
    // dropped without being walked before the hold is released.
    f->firstoiP = nullptr;
    f->openInstCount = 0;
    f->cacheObjReleM();
    smbFindCloseNFS = savedClose;
    FileWorld::TearDown();
  }
  // An open of the file in mode: the instance joins the file's list.
  Errno shareOpen(OpenInstance* inst, int mode) {
    // An instance that asks again must not be linked twice: if it were already the head, its
    // nextoiP would point to itself and the next walk would never end. A refused instance stays
    // listed, so the tests clear the list themselves.
    f->objMutex.acquire();
    bool listed = false;
    for (OpenInstance* i = f->firstoiP; i != nullptr; i = i->nextoiP) listed |= i == inst;
    if (!listed) {
      inst->nextoiP = f->firstoiP;
      f->firstoiP = inst;
      f->openInstCount++;
    }
    const Errno rc = f->smbOpenLk.SMBmodify_lock_vorle(f, lmNL, static_cast<LockModeEnum>(mode), 0, inst);
    // The file layer counts an open's deny holds once more.
    if (rc == E_OK) inst->furtherCount = inst->shareCounts[3] + inst->shareCounts[4] + inst->shareCounts[5];
    f->objMutex.release();
    return rc;
  }
  OpenFile* f = nullptr;
  Errno (*savedClose)(OpenFile*) = smbFindCloseNFS;
};

// A fresh open, of NFS or not.
void fresh(OpenInstance& i, bool nfs) {
  // The flags are set after the reset, so nothing reinit does to them can undo the choice made
  // here.
  i.reinit();
  i.flags = nfs ? OIIsNFS : 0;
}

TEST_F(SMBLocks, ShareConflicts) {
  struct Case {
    const char* what;
    std::vector<std::pair<bool, int>> held;  // (NFS open, mode) in order
    bool newNfsIsFirst;                      // the new open is the first held instance again
    int mode;
    bool inconsistent;
    Errno want;
  } cases[] = {
      {"two readers, then deny read", {{false, R}, {false, R}}, false, RDenyR, false, E_SHARE_CONFLICT},
      {"inconsistent counts", {{false, R}, {false, R}}, false, RDenyR, true, ShareCountsInconsistent},
      {"deny read first, then a reader", {{false, RDenyR}}, false, R, false, E_SHARE_CONFLICT},
      {"readers together", {{false, R}, {false, R}}, false, R, false, E_OK},
      {"an NFS open alone re-requests its own deny", {{true, MDenyM}}, true, MDenyM, false, E_OK},
      {"another open is not exempt", {{false, MDenyM}}, true, MDenyM, false, E_SHARE_CONFLICT},
      {"a deny held twice is not the NFS open's alone",
       {{true, ShareModeBit | ShareDenyM}, {false, ShareModeBit | ShareDenyM}}, true, MDenyM, false,
       E_SHARE_CONFLICT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenInstance is[3];
    // All cases share one file, so the bits, counters and list are cleared by hand; otherwise the
    // list would still point to instances of the previous round.
    f->smbOpenLk.shareBits = 0;
    memset(f->smbOpenLk.counts, 0, sizeof f->smbOpenLk.counts);
    f->firstoiP = nullptr;
    f->openInstCount = 0;
    for (size_t i = 0; i < c.held.size(); i++) {
      fresh(is[i], c.held[i].first);
      ASSERT_EQ(shareOpen(&is[i], c.held[i].second), E_OK);
    }
    // The instance was opened with R and so holds no denies, a sum of 0. A furtherCount of 5
    // contradicts that, and the open must report the mismatch instead of a conflict.
    if (c.inconsistent) is[0].furtherCount = 5;
    OpenInstance fresh2;
    // With newNfsIsFirst the asker already holds its mode. That is granted while its own deny is
    // the only one, but refused when it is not an NFS open or when a second instance holds the
    // same deny.
    OpenInstance* asker = c.newNfsIsFirst ? &is[0] : &fresh2;
    const int bitsBefore = f->smbOpenLk.shareBits;
    EXPECT_EQ(shareOpen(asker, c.mode), c.want);
    if (c.want != E_OK) {
      // A refused open must leave no trace of its mode in the combined bits.
      EXPECT_EQ(f->smbOpenLk.shareBits, bitsBefore);
    }
  }
  f->firstoiP = nullptr;
  f->openInstCount = 0;
}

// Globals, because smbFindCloseNFS is a plain function pointer and a lambda assigned to it cannot
// capture the test's locals.
OpenInstance* closedByKernel = nullptr;
int kernelCloses = 0;

TEST_F(SMBLocks, AnNfsOpenInTheWayIsClosedByTheKernelAndTheOpenGranted) {
  OpenInstance nfs, other;
  fresh(nfs, true);
  ASSERT_EQ(shareOpen(&nfs, R), E_OK);
  closedByKernel = &nfs;
  kernelCloses = 0;
  smbFindCloseNFS = [](OpenFile* file) -> Errno {
    kernelCloses++;
    ThMutexHolder h(&file->objMutex);
    file->smbOpenLk.SMBCloseM(closedByKernel);
    return E_OK;
  };
  // The NFS read stands against the new deny read until the hook drops it. The read count of 1
  // afterwards belongs to the new open alone; with the NFS read still counted it would be 2.
  EXPECT_EQ(shareOpen(&other, RDenyR), E_OK);
  EXPECT_EQ(kernelCloses, 1);
  EXPECT_EQ(f->smbOpenLk.counts[0], 1);
  EXPECT_EQ(f->smbOpenLk.counts[3], 1);
  f->firstoiP = nullptr;
  f->openInstCount = 0;
}

TEST_F(SMBLocks, CountersStayAtZeroAndTheLastCloseClearsTheBits) {
  LkObjSMB& s = f->smbOpenLk;
  char text[SMBStateTextSize];
  EXPECT_STREQ(s.SMBlockStateToString(text), "[ (no locks) D: ]");
  // Nothing is held yet, so this release must leave the counters at 0 and not take them to -1.
  s.LockStateRelease(RDenyR);
  EXPECT_EQ(s.counts[0], 0);
  EXPECT_EQ(s.counts[3], 0);
  EXPECT_EQ(s.shareBits, 0);

  OpenInstance a, b;
  ASSERT_EQ(shareOpen(&a, R), E_OK);
  ASSERT_EQ(shareOpen(&b, R | ShareDenyA), E_OK);
  // The bits are the union over both opens, while the text gives a count for each: two reads, one
  // deny.
  EXPECT_EQ(s.shareBits, R | ShareDenyA);
  EXPECT_STREQ(s.SMBlockStateToString(text), "[ R(2) D: A(1) ]");
  s.lock_state |= lsAcqPend;
  EXPECT_STREQ(s.SMBlockStateToString(text), "[ acq R(2) D: A(1) ]");
  s.lock_state &= ~lsAcqPend;
  f->objMutex.acquire();
  s.SMBCloseM(&b);
  // The deny bit goes with its last holder, but the read bit stays because the first open still
  // counts one read.
  EXPECT_EQ(s.shareBits, R);
  EXPECT_EQ(b.shareMode, 0);
  s.SMBCloseM(&a);
  f->objMutex.release();
  EXPECT_EQ(s.shareBits, 0);
  EXPECT_EQ(s.counts[0], 0);
  f->firstoiP = nullptr;
  f->openInstCount = 0;
}

// What the replaced token callback saw last. The -1 values mean it was not called; answer is the
// input, the result it is to return.
struct Asked {
  int calls = 0;
  int mode = -1;
  int flags = -1;
  int effWhenAsked = -1;
  Errno answer = E_OK;
} asked;

// Stands in for the token layer. It notes effToken before changing it, so a test can see whether
// the caller lowered the token before asking, and raises it only when the answer is E_OK.
Errno recordChange(CacheObj*, LkObj* lk, LockModeEnum mode, int flags, LockModeEnum*) {
  asked.calls++;
  asked.mode = mode;
  asked.flags = flags;
  asked.effWhenAsked = lk->effToken;
  if (asked.answer == E_OK) lk->effToken = static_cast<uint8_t>(mode);
  return asked.answer;
}

// The row from wf to ww expects effToken to be ro at the moment of the call: the old token is cut
// down before the new one is asked for. With an oplock of the first kind held, rf is left as it
// is. E_BUSY from the token layer comes back as E_OPLOCK_BUSY.
TEST_F(SMBLocks, TheOplockTokenIsAskedWithItsKindAndFlags) {
  struct Case {
    int eff;
    int mode;
    int flags;
    int firstKind;
    Errno answer;
    int calls, wantMode, wantFlags, wantEff;
    Errno want;
  } cases[] = {
      {lmNL, lmRF, 0, 0, E_OK, 1, lmRF, 0xD008000, lmNL, E_OK},
      {lmNL, lmXW, CTM_A_OPLOCK_WRITER, 0, E_OK, 1, lmXW, 0x2008000 | CTM_A_OPLOCK_WRITER, lmNL, E_OK},
      {lmNL, lmRO, 0, 0, E_OK, 1, lmRO, 0x1008000, lmNL, E_OK},
      // An instance holds an oplock of the first kind: asked as xw, one by one.
      {lmNL, lmRO, 0, 1, E_OK, 1, lmXW, 0x1000000, lmNL, E_OK},
      {lmWF, lmWW, 0, 0, E_OK, 1, lmWW, 0x1008000, lmRO, E_OK},
      {lmRF, lmWW, 0, 0, E_OK, 1, lmWW, 0x1008000, lmRO, E_OK},
      {lmRF, lmWW, 0, 1, E_OK, 1, lmWW, 0x1008000, lmRF, E_OK},
      {lmNL, lmRO, 0, 0, E_BUSY, 1, lmRO, 0x1008000, lmNL, E_OPLOCK_BUSY},
      // Permitted already: nothing is asked.
      {lmXW, lmRO, 0, 0, E_OK, 0, -1, -1, -1, E_OK},
  };
  const ChangeTokenFn saved = ObjTypeCallbackTab[otSMBOpLk].change;
  ObjTypeCallbackTab[otSMBOpLk].change = recordChange;
  SMBOpLkLkObj& o = f->smbOpLkLk;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(lmName(c.eff)) + " " + lmName(c.mode));
    // A fresh record for each case, so the last row's -1 values prove that no call was made.
    asked = Asked{};
    asked.answer = c.answer;
    o.effToken = static_cast<uint8_t>(c.eff);
    o.counts[2] = c.firstKind;
    f->objMutex.acquire();
    EXPECT_EQ(o.acquireOplockTokenM(f, static_cast<LockModeEnum>(c.mode), c.flags, 0), c.want);
    // The pending flag must be gone after a refusal as well as after a grant, so it is checked in
    // every case.
    EXPECT_EQ(o.lock_state & lsAcqPend, 0u);
    f->objMutex.release();
    EXPECT_EQ(asked.calls, c.calls);
    EXPECT_EQ(asked.mode, c.wantMode);
    EXPECT_EQ(asked.flags, c.wantFlags);
    EXPECT_EQ(asked.effWhenAsked, c.wantEff);
  }
  o.counts[2] = 0;
  ObjTypeCallbackTab[otSMBOpLk].change = saved;
  // The requests went to recordChange, so the fixture's own token counter must not have moved.
  EXPECT_EQ(fileworld::tokenCalls.load(), 0);
}

}  // namespace

namespace {

TEST_F(SMBLocks, AShareModeTheTokenDoesNotCoverIsAskedForOnceAndATokenOnlyChangeHoldsNothing) {
  LkObjSMB& s = f->smbOpenLk;
  // Undoes the wide token given by SetUp, so that the first request has to go to the token layer.
  s.effToken = lmNL;
  OpenInstance a;
  LockModeEnum got = lmNL;
  EXPECT_EQ(s.SMBchange_lock_vorle(f, lmNL, static_cast<LockModeEnum>(R), &got, 0, &a), E_OK);
  EXPECT_EQ(got, R);
  EXPECT_EQ(s.effToken, R);
  EXPECT_EQ(s.status, lkValid);
  EXPECT_EQ(fileworld::tokenCalls.load(), 1);
  EXPECT_EQ(s.counts[0], 1);
  EXPECT_EQ(a.shareCounts[0], 1);
  // Covered now: nothing is asked.
  EXPECT_EQ(s.SMBchange_lock_vorle(f, lmNL, static_cast<LockModeEnum>(R), &got, 0, nullptr), E_OK);
  EXPECT_EQ(fileworld::tokenCalls.load(), 1);
  // With a null instance only the file's counter rises; the first call also counted the read in
  // its instance.
  EXPECT_EQ(s.counts[0], 2);
  // A token-only change gets the token and holds nothing.
  f->objMutex.acquire();
  // The final 1 makes this a token-only request: E_AGAIN comes back although the token was
  // obtained, and got is set back to nl to show that no lock is held.
  EXPECT_EQ(s.SMBchange_lock_vorle_m(f, lmNL, static_cast<LockModeEnum>(RDenyR), &got, 0, nullptr, 1),
            E_AGAIN);
  f->objMutex.release();
  EXPECT_EQ(got, lmNL);
  EXPECT_EQ(s.effToken, RDenyR);
  EXPECT_EQ(s.counts[3], 0);
  EXPECT_EQ(s.lock_state & lsAcqPend, 0u);
  // One unlock for each of the two reads granted above; the bits reach 0 only once both are gone.
  s.SMBunlock_vorle(f, static_cast<LockModeEnum>(R));
  s.SMBunlock_vorle(f, static_cast<LockModeEnum>(R));
  EXPECT_EQ(s.shareBits, 0);
}

}  // namespace
