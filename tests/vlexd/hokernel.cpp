// hokernel: the module's create, link, mkdir and symlink requests (types 3,
// 29, 30 and 34) asking for the file back, in a process of a running node,
// on the daemon's segment as the module maps it.
//   hokernel SG W0 W1 TARGET
// TARGET is the regular file "target" in the root of the file system at SG
// (whose id's words in key order are W0 and W1). Each request that asks for
// the file must get the object of the file it made (of TARGET for the link)
// with its inode lock turned from the daemon's xw into this thread's ro,
// which it gives back as the module does; a create that asks for its
// instance as well gets both; a create that does not ask gets no file.
// Exits 0 when every step went so, else with the number of the first step
// that did not.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fs/FileIds.h"
#include "kernext/kxFileLock.h"
#include "kernext/vlexMount.h"
#include "lockmgr/LkObj.h"
#include "openfile/OpenFile.h"
#include "openfile/OpenInstance.h"
#include "platform/cxi/cxiKernel.h"
#include "tasking/ipc/KernelRequestParms.h"
#include "tests/vlexd/ActAsModule.h"

using namespace kext;

namespace {

// The widest count of holders of one mode in a lock's state word.
constexpr uint64_t MaxHolders = 0x7FF;

// Read, write, create, exclusive.
constexpr int32_t CreateOpenFlags = 0xC3;

// What a request gave back.
struct Handed {
  Errno rc = E_OK;
  uint32_t ino = 0xFFFFFFFFu;  // the file it names
  OpenFile* of = nullptr;
  OpenInstance* oi = nullptr;
};

template <typename Parms>
Parms* named(KernelMailbox** mb, MailboxMsgType type, StripeGroup* sg, const char* name, int32_t flags) {
  auto* p = record<Parms>(mb, type);
  if (p == nullptr) return nullptr;
  p->sgP = sg;
  p->dir = MountRootDirectory;
  p->credP = &p->credArea;
  p->threadId = cxiGetThreadId();
  p->flags = flags;
  if constexpr (requires { p->name; }) strcpy(p->name, name);
  return p;
}

Handed create(StripeGroup* sg, const char* name, int32_t flags) {
  KernelMailbox* mb = nullptr;
  auto* p = named<MBCreateFileParms>(&mb, MBCreateFileType, sg, name, flags);
  if (p == nullptr) return Handed{E_NOMEM};
  p->mode = CreateOpenFlags;
  p->arg1 = 0100644;
  const Errno rc = mb->sendToDaemonWithReply();
  Handed h{rc == E_OK ? p->result : rc, p->fid.inodeNum, p->fileP, p->instanceP};
  mb->kFree();
  return h;
}

Handed mkdir(StripeGroup* sg, const char* name) {
  KernelMailbox* mb = nullptr;
  auto* p = named<MBMkdirParms>(&mb, MBMkdirType, sg, name, MBWantOpenFile);
  if (p == nullptr) return Handed{E_NOMEM};
  p->mode = 040755;
  const Errno rc = mb->sendToDaemonWithReply();
  Handed h{rc == E_OK ? p->result : rc, p->newDir.inodeNum, p->fileP};
  mb->kFree();
  return h;
}

Handed symlink(StripeGroup* sg, const char* name, const char* text) {
  KernelMailbox* mb = nullptr;
  auto* p = named<MBSymlinkParms>(&mb, MBSymlinkType, sg, name, MBWantOpenFile);
  if (p == nullptr) return Handed{E_NOMEM};
  strcpy(p->text, name);
  p->linkTextP = p->text + strlen(name) + 1;
  strcpy(p->linkTextP, text);
  const Errno rc = mb->sendToDaemonWithReply();
  Handed h{rc == E_OK ? p->result : rc, p->newLink.inodeNum, p->fileP};
  mb->kFree();
  return h;
}

Handed link(StripeGroup* sg, const char* name, uint32_t target) {
  KernelMailbox* mb = nullptr;
  auto* p = named<MBLinkFileParms>(&mb, MBLinkFileType, sg, name, MBWantOpenFile);
  if (p == nullptr) return Handed{E_NOMEM};
  p->target = FileUID{0, target, AnyGeneration};
  const Errno rc = mb->sendToDaemonWithReply();
  Handed h{rc == E_OK ? p->result : rc, target, p->fileP};
  mb->kFree();
  return h;
}

// Why h is not the file handed over as the module must find it (null: it
// is), its lock given back then.
const char* handedWrong(const Handed& h) {
  if (h.rc != E_OK) return "refused";
  if (h.of == nullptr) return "no file";
  if (h.of->objClass() != ocFile || h.of->isCompacted() || h.of->key.w[2] != h.ino) return "another object";
  // The daemon's xw gone, this thread's ro held (the kernel's release of
  // the link's target may still take a lock of its own beside it).
  const uint64_t state = __atomic_load_n(&h.of->inodeLk.lock_state, __ATOMIC_RELAXED);
  if ((state & ls_update_table[lmXW]) != 0) return "still xw";
  if (state / ls_update_table[lmRO] % (MaxHolders + 1) == 0) return "no ro";
  if (h.of->inodeLk.unlock_vfs(h.of, lmRO) != E_OK) return "not given back";
  return nullptr;
}

int run(StripeGroup* sg, uint32_t target) {
  struct Step {
    const char* what;
    Handed (*send)(StripeGroup*, uint32_t);
    bool instance;  // an instance comes back as well
  };
  const Step steps[] = {
      {"create", [](StripeGroup* sg, uint32_t) { return create(sg, "handed", MBWantOpenFile); }, false},
      {"create with its instance",
       [](StripeGroup* sg, uint32_t) { return create(sg, "opened", MBWantOpenFile | MBWantOpenInstance); }, true},
      {"mkdir", [](StripeGroup* sg, uint32_t) { return mkdir(sg, "handeddir"); }, false},
      {"symlink", [](StripeGroup* sg, uint32_t) { return symlink(sg, "handedlink", "target"); }, false},
      {"link", [](StripeGroup* sg, uint32_t t) { return link(sg, "linked", t); }, false},
  };
  int n = 10;
  for (const Step& s : steps) {
    const Handed h = s.send(sg, target);
    const char* wrong = handedWrong(h);
    if (wrong == nullptr && s.instance != (h.oi != nullptr)) wrong = "instance";
    if (wrong == nullptr && h.oi != nullptr && closeAsModule(h.oi) != E_OK) wrong = "instance not closed";
    if (wrong != nullptr) {
      fprintf(stderr, "hokernel: %s: %s (%d)\n", s.what, wrong, h.rc);
      return n;
    }
    n++;
  }
  // Not asked for: nothing handed over.
  const Handed plain = create(sg, "plain", 0);
  if (plain.rc != E_OK || plain.of != nullptr || plain.oi != nullptr) {
    fprintf(stderr, "hokernel: create not asking: %d, file %p\n", plain.rc, static_cast<void*>(plain.of));
    return n;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return moduleProgramMain(argc, argv, "hokernel",
                           [](StripeGroup* sg, const char* arg) { return run(sg, uint32_t(strtoul(arg, nullptr, 0))); });
}
