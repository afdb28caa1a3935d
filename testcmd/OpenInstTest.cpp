// "test openinst SGNAME INODE [USERS]": the file opened for the daemon
// (createOpenInstance), USERS threads (0 to 16, default 2) holding the
// instance while another hides it, one release at a time, then the close.

#include "testcmd/OpenInstTest.h"

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "openfile/FSOperation.h"
#include "openfile/GlobalFS.h"
#include "openfile/OpenFile.h"
#include "openfile/OpenInstance.h"
#include "stripe/StripeGroup.h"
#include "testcmd/InodeTest.h"

namespace {

constexpr int MaxUsers = 16;

// The two counters sit under different mutexes, taken one after the other and never nested, so the
// pair is not one atomic snapshot.
void counts(const char* what, OpenFile* f) {
  int32_t inst, open;
  {
    ThMutexHolder h(&f->objMutex);
    inst = f->openInstCount;
  }
  {
    ThMutexHolder h(&globalFS->mutex);
    open = globalFS->nOpenFiles;
  }
  dprintf("%s: instances %d open files %d\n", what, inst, open);
}

template <typename P>
void waitFor(P pred) {
  while (!pred()) std::this_thread::yield();
}

// The calling thread takes and releases all the users' holds; only the hide gets a thread of its
// own, because it blocks until they are gone.
void openInst(StripeGroup* sg, uint32_t ino, int users) {
  FSOperation op;
  OpenInstance* oi = nullptr;
  unsigned created = 0;
  const Errno rc = op.createOpenInstance(&oi, sg, FileUID{0, ino, 0}, 2, lmRO, 0, 0, &created, 0);
  dprintf("open %u: err %d\n", ino, rc);
  if (rc != E_OK) return;
  OpenFile* f = oi->ofP;
  counts("opened", f);
  op.relFileLock();

  int held = 0;
  // Only holds that succeed are counted, so the release loop below gives back exactly what was
  // taken.
  for (int i = 0; i < users; i++) held += oi->holdInst() == E_OK;
  dprintf("held by %d users: hold 0x%08X\n", held, oi->holdWord());
  std::atomic<bool> idle{false};
  std::thread hider([&] {
    (void)oi->hideAndWaitUntilIdle();
    idle = true;
  });
  // The count expected is one above the users' holds: with two users, the hidden bit and 3.
  const uint32_t hiddenWord = OIHiddenBit | uint32_t(held + 1);
  // The idle test ends the wait when the hide finishes before this thread ever sees that word, as
  // it can with no users; the word alone could then spin forever.
  waitFor([&] { return oi->holdWord() == hiddenWord || idle.load(); });
  dprintf("hidden: hold 0x%08X\n", oi->holdWord());
  dprintf("hold while hidden: err %d\n", oi->holdInst());
  for (int i = held; i > 0; i--) {
    // Printed before the release, while i user holds are still out.
    dprintf("release: idle %d\n", idle.load() ? 1 : 0);
    oi->releaseInst();
  }
  // The hider uses oi and idle by reference, so it must end before the instance is deleted.
  hider.join();
  dprintf("idle: hold 0x%08X\n", oi->holdWord());
  dprintf("close: err %d\n", oi->deleteOpenInstance());
  counts("closed", f);
}

}  // namespace

bool runOpenInstTest(const char* rest) {
  char name[SG_NAME_MAX] = "";
  unsigned ino = 0;
  int users = 2;
  const int n = sscanf(rest, " %255s %u %d", name, &ino, &users);
  // Two fields are enough: users keeps its 2 when the third is absent.
  if (n < 2 || users < 0 || users > MaxUsers) {
    dprintf("usage: test openinst sgname inodenum [users 0-%d]\n", MaxUsers);
    return false;
  }
  StripeGroup* sg = useFs(name);
  if (sg == nullptr) return true;
  openInst(sg, ino, users);
  sg->EndUse();
  return true;
}
