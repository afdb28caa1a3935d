// ftkernel: the module's truncate request (type 6) in a process of a running
// node, on the daemon's segment as the module maps it.
//   ftkernel SG W0 W1 INODE
// opens the regular file INODE of the file system at SG (whose id's words in
// key order are W0 and W1) for writing as the module's open request opens
// it, and truncates it through the instance the daemon gave: refused without
// write access (9) and for another expected size (681), done to one block
// and 5 bytes with the expected size; after the close the instance is no
// longer one the daemon takes (22). Exits 0 when every step went as the
// daemon must answer it, else with the number of the first step that did
// not.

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

Errno truncate(OpenInstance* oi, int flags, int64_t size, int check, int64_t expected) {
  KernelMailbox* mb = nullptr;
  auto* p = record<MBFTruncFileParms>(&mb, MBFTruncFileType);
  if (p == nullptr) return E_NOMEM;
  p->instanceP = oi;
  p->flags = flags;
  p->newSize = size;
  p->checkSize = check;
  p->expectedSize = expected;
  p->result = E_NOSYS;
  Errno rc = mb->sendToDaemonWithReply();
  if (rc == E_OK) rc = p->result;
  mb->kFree();
  return rc;
}

int64_t cachedSize(const OpenInstance* oi) {
  return __atomic_load_n(&oi->ofP->metadata.inode.fileSize, __ATOMIC_ACQUIRE);
}

int run(StripeGroup* sg, uint32_t ino) {
  OpenInstance* oi = openAsModule(sg, ino, 3);
  if (oi == nullptr) return 10;
  const int64_t B = oi->ofP->metadata.getDataBytesPerFileBlock();
  const int64_t was = cachedSize(oi);
  if (B <= 0 || was <= B + 5) return 11;
  const struct {
    int flags, check;
    int64_t expected;
    Errno want;
  } steps[] = {
      {1, 0, 0, E_BADF},
      {2, 1, was + 1, E_SIZE_CHANGED},
      {2, 1, was, E_OK},
  };
  int n = 12;
  for (const auto& s : steps) {
    const Errno rc = truncate(oi, s.flags, B + 5, s.check, s.expected);
    if (rc != s.want) {
      fprintf(stderr, "ftkernel: truncate with flags %d check %d: %d, not %d\n", s.flags, s.check, rc, s.want);
      return n;
    }
    const int64_t now = cachedSize(oi);
    if (now != (s.want == E_OK ? B + 5 : was)) {
      fprintf(stderr, "ftkernel: size %lld after flags %d check %d\n", static_cast<long long>(now), s.flags, s.check);
      return n + 1;
    }
    n += 2;
  }
  if (!(__atomic_load_n(&oi->flags, __ATOMIC_ACQUIRE) & OIHasWritten)) return 20;
  if (closeAsModule(oi, 2) != E_OK) return 21;
  if (truncate(oi, 2, 0, 0, 0) != E_INVAL) return 22;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return moduleProgramMain(argc, argv, "ftkernel",
                           [](StripeGroup* sg, const char* arg) { return run(sg, uint32_t(strtoul(arg, nullptr, 0))); });
}
