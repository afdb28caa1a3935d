// rmkernel: the module's remove (type 33) and rename (type 32) requests in a
// process of a running node, on the daemon's segment as the module maps it.
//   rmkernel SG W0 W1 INODE,KEPT
// INODE is the regular file "stale" in the root of the file system at SG
// (whose id's words in key order are W0 and W1), KEPT the file "kept" there. Learns the file's generation through an open, then removes
// it naming another generation (the name decides: 0; once gone: 2), renames
// "kept" and removes it under its new name with the share mode, and sends
// lock modes no module sends (22, nothing changed). Exits 0 when every step
// went as the daemon must answer it, else with the number of the first step
// that did not.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fs/FileIds.h"
#include "kernext/kxFileLock.h"
#include "kernext/vlexMount.h"
#include "openfile/OpenFile.h"
#include "openfile/OpenInstance.h"
#include "tasking/ipc/KernelRequestParms.h"
#include "tests/vlexd/ActAsModule.h"

using namespace kext;

namespace {

Errno answer(KernelMailbox* mb, const Errno* result) {
  Errno rc = mb->sendToDaemonWithReply();
  if (rc == E_OK) rc = *result;
  mb->kFree();
  return rc;
}

// The file's generation in its stored form, through an open and a close.
bool generationOf(StripeGroup* sg, uint32_t ino, uint32_t* gen) {
  OpenInstance* oi = openAsModule(sg, ino, 1);
  if (oi == nullptr) return false;
  *gen = oi->ofP->metadata.inode.generation;
  KernelMailbox* mb = nullptr;
  auto* c = record<MBCloseFileParms>(&mb, MBCloseFileType);
  if (c == nullptr) return false;
  c->instanceP = oi;
  return answer(mb, &c->result) == E_OK;
}

Errno removeName(StripeGroup* sg, const char* name, FileUID file, int32_t lockMode) {
  KernelMailbox* mb = nullptr;
  auto* p = record<MBRemoveFileParms>(&mb, MBRemoveFileType);
  if (p == nullptr) return E_NOMEM;
  p->sgP = sg;
  p->dir = MountRootDirectory;
  strcpy(p->name, name);
  p->file = file;
  p->credP = &p->credArea;
  p->lockMode = lockMode;
  return answer(mb, &p->result);
}

Errno rename(StripeGroup* sg, const char* from, uint32_t ino, const char* to, int32_t lockMode) {
  KernelMailbox* mb = nullptr;
  auto* p = record<MBRenameParms>(&mb, MBRenameType);
  if (p == nullptr) return E_NOMEM;
  p->sgP = sg;
  p->srcDir = MountRootDirectory;
  strcpy(p->srcName, from);
  p->renamed = FileUID{0, ino, AnyGeneration};
  p->tgtDir = MountRootDirectory;
  strcpy(p->tgtName, to);
  p->existing = FileUID{0, 0xFFFFFFFFu, AnyGeneration};
  p->credP = &p->credArea;
  p->lockMode = lockMode;
  return answer(mb, &p->result);
}

// A name's file, whichever it is.
constexpr FileUID any{0, 0xFFFFFFFFu, AnyGeneration};

struct Ctx {
  StripeGroup* sg;
  FileUID stale;  // "stale" under another generation
  uint32_t kept;
};

int run(StripeGroup* sg, uint32_t ino, uint32_t kept) {
  uint32_t gen = 0;
  if (!generationOf(sg, ino, &gen) || gen == AnyGeneration) return 10;
  // Another generation in both of its halves: no reading of the word
  // takes it for the file's.
  const Ctx c{sg, FileUID{0, ino, gen ^ 0x01010101u}, kept};
  const struct {
    const char* what;
    Errno (*send)(const Ctx&);
    Errno want;
  } steps[] = {
      {"remove with lock mode xw", [](const Ctx& c) { return removeName(c.sg, "stale", c.stale, lmXW); }, E_INVAL},
      {"remove naming another generation", [](const Ctx& c) { return removeName(c.sg, "stale", c.stale, lmNL); },
       E_OK},
      {"remove of the removed name", [](const Ctx& c) { return removeName(c.sg, "stale", c.stale, lmNL); },
       E_NOENT},
      {"rename with lock mode 121",
       [](const Ctx& c) { return rename(c.sg, "kept", c.kept, "moved", MBShareModeLock + 1); }, E_INVAL},
      {"rename with the share mode",
       [](const Ctx& c) { return rename(c.sg, "kept", c.kept, "moved", MBShareModeLock); }, E_OK},
      {"remove of the old name", [](const Ctx& c) { return removeName(c.sg, "kept", any, MBShareModeLock); },
       E_NOENT},
      {"remove with the share mode", [](const Ctx& c) { return removeName(c.sg, "moved", any, MBShareModeLock); },
       E_OK},
  };
  int n = 11;
  for (const auto& s : steps) {
    const Errno rc = s.send(c);
    if (rc != s.want) {
      fprintf(stderr, "rmkernel: %s: %d, not %d\n", s.what, rc, s.want);
      return n;
    }
    n++;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return moduleProgramMain(argc, argv, "rmkernel", [](StripeGroup* sg, const char* arg) {
    char* end = nullptr;
    const auto ino = static_cast<uint32_t>(strtoul(arg, &end, 0));
    if (*end != ',') return 2;
    return run(sg, ino, static_cast<uint32_t>(strtoul(end + 1, nullptr, 0)));
  });
}
