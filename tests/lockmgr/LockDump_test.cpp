// The dump lines of tables, cached objects, compacted entries and lock
// objects, by dump level.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "classes/basic/DumpOutput.h"
#include "tests/lockmgr/LockWorld.h"

namespace {

// Checks the text that the table dump writes, by running it with the thread's dump stream pointed
// at memory and searching the result for strings built from the live objects' addresses. Each test
// first brings a table into a known state through lookup and lock calls, plus a few fields set by
// hand, so that the counts and pointers in the expected text can be worked out. Objects in use
// must show at level 1, cached ones and the client token only at level 2. Because the text holds
// raw addresses and list links, nothing may move between building it and dumping.
StripeGroup* const fsA = reinterpret_cast<StripeGroup*>(0x1000);

// What the calling thread's dump output received.
template <class Fn>
std::string dumped(Fn fn) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  FILE* saved = threadDumpStream();
  setThreadDumpStream(f);
  fn();
  setThreadDumpStream(saved);
  // The stream goes back before the close, so the thread is not left with a closed one.
  // open_memstream settles buf and len at the fclose, so they are read only after it, and the
  // buffer is the caller's to free.
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

std::string hex(const void* p) {
  char b[32];
  snprintf(b, sizeof b, "0x%lX", reinterpret_cast<unsigned long>(p));
  return b;
}
// Pads to eight digits, as the lock object's addr field is printed: 0x1000 gives 0x00001000, while
// a longer address stays whole.
std::string hex8(const void* p) {
  char b[32];
  snprintf(b, sizeof b, "0x%08lX", reinterpret_cast<unsigned long>(p));
  return b;
}

TEST(LockDump, ObjectsAndLockObjectsByLevel) {
  LockWorld world;
  SharedHashTab* t = world.table(ocTest, 0, 11, 2, 0);
  CacheObj* o = nullptr;
  ASSERT_EQ(t->lookupAndHold(&o, LockWorld::key(4, 9), fsA, LO_CREAT), E_OK);
  auto* to = static_cast<TestObj*>(o);
  to->lk.status = lkValid;
  LockModeEnum got;
  ASSERT_EQ(to->lk.lock_vorle_m(o, lmRO, &got, 0, 0), E_OK);
  // The second grant makes the state "ro: 2" and the hold count 3: one hold from the lookup and
  // one from each lock.
  ASSERT_EQ(to->lk.lock_vorle_m(o, lmRO, &got, 0, 0), E_OK);
  // Written directly, with no request waiting, to fill the second bracket of the lock state line.
  to->lk.lock_reserve = ls_update_table[lmXW];
  to->lk.lock_flags |= lfRevokePending;
  o->objMutex.release();

  const std::string objLines =
      "    CacheObj " + hex(o) + " key 0100000A:0000005E:00000004:00000009\n"
      "      list 0, lruNext " + hex(&t->lruHead[0]) + ", lruPrev " + hex(&t->lruHead[0]) +
      ", hashNext 0x0, sgP 0x1000, traverse 0\n"
      "      cached 0, holdCount 3, tokens 0, flags 0x00, mutex " + hex(&o->objMutex) +
      " (0x00000000)\n"
      "      Test: status valid, eff token xw, addr " + hex8(&to->lk) + ", cond " +
      hex(&to->lk.lockCond) + " (0x0)\n"
      "        lock state [ ro: 2 ] x [ xw ] flags [ rvk ], writer 0xFFFFFFFFFFFFFFFF, hasWaiters 0\n";
  const std::string level1 = dumped([&] { t->shtDump(0, 1); });
  EXPECT_NE(level1.find("\nSharedHashTab for object class 1 'Test':\n  needToken 0, nBuckets 11\n"
                        "  regular entries: 1 in use, 0 free (max free 2)\n"),
            std::string::npos)
      << level1;
  // At level 1 the Data line follows at once; at level 2 the client token line comes between.
  EXPECT_NE(level1.find(objLines + "      Data: status invalid, eff token xw, addr "), std::string::npos)
      << level1;
  EXPECT_EQ(level1.find("client token"), std::string::npos) << "only in full detail";

  const std::string level2 = dumped([&] { t->shtDump(0, 2); });
  EXPECT_NE(level2.find(objLines + "        client token [nl], seqNum 0, state STABLE\n"),
            std::string::npos)
      << level2;

  // A cached object shows only at level 2; level 0 shows no objects.
  o->objMutex.acquire();
  o->cached = 1;
  o->objMutex.release();
  EXPECT_EQ(dumped([&] { t->shtDump(0, 1); }).find("CacheObj"), std::string::npos);
  EXPECT_NE(dumped([&] { t->shtDump(0, 2); }).find("CacheObj"), std::string::npos);
  EXPECT_EQ(dumped([&] { t->shtDump(0, 0); }).find("CacheObj"), std::string::npos);

  // By class name, every table, or an unknown name.
  const std::string byName = dumped([] { SharedHashTab::shtDump("test", 0, 0); });
  EXPECT_EQ(byName.rfind("\nSharedHashTab for object class 1 'Test':\n", 0), 0u);
  EXPECT_NE(byName.find("\nRevoke worker usage high mark: single obj type 0, total 0\n"),
            std::string::npos);
  EXPECT_EQ(dumped([] { SharedHashTab::shtDump("nosuch", 0, 0); }),
            "Unknown object class 'nosuch'\n");
  // A known class without a table here, so only the closing usage line is left.
  EXPECT_EQ(dumped([] { SharedHashTab::shtDump("File", 0, 0); }),
            "\nRevoke worker usage high mark: single obj type 0, total 0\n");

  o->objMutex.acquire();
  o->cached = 0;
  to->lk.lock_reserve = 0;
  to->lk.unlock_vorle_m(o, lmRO);
  to->lk.unlock_vorle_m(o, lmRO);
  o->cacheObjReleM();
}

TEST(LockDump, ACompactedEntrySaysSo) {
  LockWorld world;
  SharedHashTab* t = world.table(ocFile, 0, 11, 2, 8);
  CacheObj* o = nullptr;
  ASSERT_EQ(t->lookupAndHold(&o, LockWorld::key(6), fsA, LO_CREAT), E_OK);
  o->setFlags(CO_COMPACTABLE);
  // Dropping the only hold turns the object into a compacted entry, so the dump is matched against
  // the entry now on the list, not against o.
  o->cacheObjReleM();
  ASSERT_EQ(t->nCompacted, 1);
  const BaseCacheObj* e = t->lruHead[LruCompactFiles].lruNextP;
  const std::string d = dumped([&] { t->shtDump(0, 1); });
  EXPECT_NE(d.find("    CacheObj " + hex(e) + " key 0100000A:0000005E:00000006:00000000 compacted\n"
                   "      list 3, lruNext " + hex(&t->lruHead[3]) + ", lruPrev " + hex(&t->lruHead[3]) +
                   ", hashNext 0x0, sgP 0x1000, traverse 0\n"),
            std::string::npos)
      << d;
  EXPECT_NE(d.find("  compacted entries: 1 in use (max 8, directories 0), 0 free\n"), std::string::npos);
  EXPECT_NE(d.find("  LRU list 3: 1 entries\n"), std::string::npos);
  EXPECT_NE(d.find("  compacted: inserts 1 steals 0 hits 0"), std::string::npos);
}

}  // namespace
