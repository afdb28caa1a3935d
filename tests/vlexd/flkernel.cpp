// flkernel: the module's build of the file locks and attributes in a
// process of a running node, on the daemon's segment as the module maps
// it: its tables found through the segment's header, its requests sent
// through the module's mailbox path.
//   flkernel SG W0 W1
// locks the root directory of the file system at SG (whose id's words in
// key order are W0 and W1) and exits 0 when every step went as the module
// must do it, else with the number of the first step that did not.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "classes/basic/SegmentBase.h"
#include "fs/FileIds.h"
#include "kernext/KernelMailbox.h"
#include "kernext/KernelSync.h"
#include "kernext/SegmentHold.h"
#include "kernext/kxFileLock.h"
#include "kernext/kxGlobals.h"
#include "kernext/kxStat.h"
#include "kernext/vlexModule.h"
#include "kernext/vlexMount.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/ObjTypes.h"
#include "lockmgr/SharedHashTab.h"
#include "openfile/OpenFile.h"
#include "pagemgr/StoragePool.h"
#include "platform/cxi/cxiAddrRanges.h"
#include "platform/cxi/cxiDevice.h"
#include "tasking/linux/kxCalls.h"
#include "tasking/segment/Shared.h"
#include "tests/vlexd/ActAsModule.h"

using namespace kext;

namespace {

constexpr uint32_t RootInode = 3;
constexpr uint32_t UnusedInode = 1000;

int32_t holds(const OpenFile* f) { return __atomic_load_n(&f->holdCount, __ATOMIC_ACQUIRE); }

int run(orvoVfsData_t* vfs) {
  // The File table is the daemon's, found through the segment's header.
  if (SharedHashTab::ofClass(ocFile) == nullptr ||
      SharedHashTab::ofClass(ocFile) != SharedSegmentBase->SharedHashTables[ocFile])
    return 10;

  // Nothing is cached for the module yet: without the daemon, 201.
  FileUID root{0, RootInode, AnyGeneration};
  OpenFile* of = nullptr;
  WhatLocked wl;
  Errno rc = lockFile(nullptr, vfs, 1, root, lmRO, &of, &wl, LO_NO_DAEMON);
  if (rc != E_NEED_DAEMON || wl.held || wl.inodeMode != lmNL) return 11;

  // The daemon fetches the inode lock; the file is held and locked in ro.
  if (lockFile(nullptr, vfs, 1, root, lmRO, &of, &wl, 0) != E_OK) return 12;
  if (!wl.held || wl.inodeMode != lmRO || of == nullptr || of->key.w[2] != RootInode) return 13;
  const int32_t base = holds(of) - 2;  // the lock's and the lookup's
  const uint32_t gen = of->metadata.inode.generation;
  unlockFile(of, wl);
  if (holds(of) != base || of->inodeLk.lock_state != 0) return 14;

  // Now the node's token permits ro on a valid inode: granted here alone.
  if (lockFile(nullptr, vfs, 1, root, lmRO, &of, &wl, LO_NO_DAEMON) != E_OK) return 15;
  unlockFile(of, wl);

  // The generation: in full when both high halves are set, else by the low
  // halves alone; a mismatch leaves nothing held.
  // Generations are compared in their stored (big-endian) form.
  const uint32_t g = GenNum{gen}.host();
  FileUID same = root, low = root, other = root;
  same.gen = gen;
  low.gen = GenNum::fromHost(g & 0xFFFFu).stored;
  other.gen = GenNum::fromHost((g >> 16) != 0 ? g ^ 0x00030000u : g ^ 1).stored;
  if (lockFile(nullptr, vfs, 1, same, lmRO, &of, &wl, LO_NO_DAEMON) != E_OK) return 16;
  unlockFile(of, wl);
  rc = lockFile(nullptr, vfs, 1, other, lmRO, &of, &wl, LO_NO_DAEMON);
  if (rc != E_NOENT || wl.held || holds(of) != base) return 17;
  if (lockFile(nullptr, vfs, 1, low, lmRO, &of, &wl, LO_NO_DAEMON) != E_OK) return 18;
  unlockFile(of, wl);

  // A write mode goes to the daemon even where the token would permit it.
  if (lockFile(nullptr, vfs, 2, root, lmWF, &of, &wl, 0) != E_OK || wl.inodeMode != lmWF) return 19;
  unlockFile(of, wl);
  rc = lockFile(nullptr, vfs, 2, root, lmWF, &of, &wl, LO_NO_DAEMON);
  if (rc != E_NEED_DAEMON || holds(of) != base) return 20;

  // Of two modes the stronger one when the token permits it, else the
  // weaker one, without the daemon.
  const LockModeEnum stronger = TokenPermits[of->inodeLk.effToken][lmRF] ? lmRF : lmRO;
  if (lockFile2(nullptr, vfs, 1, root, lmRF, lmRO, &of, &wl, LO_NO_DAEMON) != E_OK ||
      wl.inodeMode != stronger)
    return 21;
  unlockFile(of, wl);

  // A token mode in the shared segment that is no token mode, or a mode
  // asked for that is no lock mode, answers 22 and leaves nothing held.
  const uint8_t token = of->inodeLk.effToken;
  const struct {
    unsigned token;
    unsigned wanted, least;
  } outOfRange[] = {
      {TokenModeCount, lmRF, lmRO},
      {0xFF, lmRF, lmRO},
      {token, LockModeCount, lmRO},
      {token, lmRF, 0x40},
  };
  for (int i = 0; i < int(sizeof outOfRange / sizeof outOfRange[0]); i++) {
    if (of->objMutex.kAcquire() != E_OK) return 29;
    of->inodeLk.effToken = uint8_t(outOfRange[i].token);
    of->objMutex.release();
    rc = lockFile2(nullptr, vfs, 1, root, LockModeEnum(outOfRange[i].wanted), LockModeEnum(outOfRange[i].least),
                   &of, &wl, LO_NO_DAEMON);
    if (of->objMutex.kAcquire() != E_OK) return 29;
    of->inodeLk.effToken = token;
    of->objMutex.release();
    if (rc != E_INVAL || wl.held || wl.inodeMode != lmNL || holds(of) != base || of->inodeLk.lock_state != 0) {
      fprintf(stderr, "flkernel: out-of-range case %d: %d\n", i, rc);
      return 30 + i;
    }
  }

  // An upgrade into a write mode is let go and taken again (11), and leaves
  // the wanted mode held; one between read modes that the token permits
  // converts in place.
  if (lockFile(nullptr, vfs, 1, root, lmRO, &of, &wl, 0) != E_OK) return 22;
  LockModeEnum held = lmRO;
  const Errno inPlace = TokenPermits[of->inodeLk.effToken][lmRF] ? E_OK : E_AGAIN;
  if (upgradeFileLock(nullptr, of, root, &held, lmRF, 0) != inPlace || held != lmRF) return 23;
  if (upgradeFileLock(nullptr, of, root, &held, lmWF, 0) != E_AGAIN || held != lmWF) return 24;
  wl.inodeMode = static_cast<uint8_t>(held);

  // The attributes under the lock: the root directory as the module shows it.
  cxiVattr_t va{};
  if (kxStatFile(of, &va) != E_OK) return 25;
  if (va.nodeType != 2 || (va.mode & 0xF000) != 0x4000 || va.inodeNum != RootInode ||
      va.nlink < 2 || va.blockSize == 0 || va.size == 0 || va.blocks == 0)
    return 26;
  unlockFile(of, wl);
  if (holds(of) != base || of->inodeLk.lock_state != 0) return 27;

  // An inode that no file uses: the daemon's fetch finds it deleted.
  const FileUID unused{0, UnusedInode, AnyGeneration};
  rc = lockFile(nullptr, vfs, 1, unused, lmRO, &of, &wl, 0);
  if (rc != E_NOENT || wl.held || wl.inodeMode != lmNL) {
    fprintf(stderr, "flkernel: unused inode: %d\n", rc);
    return 28;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  if (!actAsModule()) return 3;
  orvoVfsData_t vfs{};
  vfs.sgP = reinterpret_cast<StripeGroup*>(strtoull(argv[1], nullptr, 0));
  vfs.uid.words[0] = static_cast<uint32_t>(strtoul(argv[2], nullptr, 0));
  vfs.uid.words[1] = static_cast<uint32_t>(strtoul(argv[3], nullptr, 0));
  const int rc = run(&vfs);
  if (rc != 0) fprintf(stderr, "flkernel: step %d\n", rc);
  return rc;
}
