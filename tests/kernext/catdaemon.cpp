// catdaemon: a process of its own that makes the daemon's mount calls to the
// module behind ORVO_DEVICE (or ORVO_ROOT's device), one line of output per
// command: "<command> <result> [details]". With --nobody it makes them as
// user 65534 and never registers.
//
//   daemon                 registers this process as the daemon, with a
//                          segment whose room holds test file systems
//   fs NAME MOUNTID VALUE  a test file system (its index is printed)
//   setinfo ID VALUE|none UID|none FSNUM SG|none BSI|none
//                          op 30: VALUE hex, UID "hi:lo", SG an index,
//                          null or end-N (N bytes before the segment's
//                          end), BSI "a+b"
//   clear UID|none         op 46
//   list                   op 64: the count and the ids
//   info ID                op 65: read-only flag, number, cluster value, device
//   unmount ID HOW FORCE   op 66
//   remount KNOWN VALUE    lists the mounts, reads each one's information and
//                          sets again up those whose device is /dev/<name> for
//                          a name in KNOWN (comma-separated), each with a new
//                          test file system of cluster value VALUE; unmounts
//                          the others with op 66 (1, 0). One line per mount.
//   snap SG INDEX          op 92
//   ivo SG INODE FLAGS     op 69 of inode INODE (generation 1, snapshot 0)
//   update ADDR FLAGS      op 75
//   volatile SG FLAGS      op 100
//   stalenfs               op 93
//   wait                   until stdin closes

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "classes/basic/DiskUID.h"
#include "kernext/kxSharedSegment.h"
#include "kernext/kxTestMounts.h"
#include "platform/cxi/cxiDevice.h"
#include "platform/cxi/cxiMountRecords.h"
#include "tasking/linux/kxCalls.h"
#include "tasking/segment/Shared.h"
#include "tasking/sync/ThMutex.h"

namespace {

constexpr uint32_t SegmentKBytes = 256;
constexpr int MaxFileSystems = 64;

cxiMemoryMapping_t seg{};
kext::KxTestFileSystem* fsArea = nullptr;
int nFileSystems = 0;

int fail(const char* what) {
  fprintf(stderr, "catdaemon: %s\n", what);
  return 2;
}

bool becomeDaemon() {
  if (kxRegisterVLEXDaemon(getpid()) != 0) return false;
  // A daemon starting after another frees what that one left.
  kxFreeAllSharedMemory();
  seg = cxiMemoryMapping_t{nullptr, SegmentKBytes, -1, 0};
  if (kxAllocSharedMemory(&seg, 1, 1) != 0) return false;
  auto* s = reinterpret_cast<Shared*>(seg.vaddr);
  s->magic = SharedMagic;
  s->version = SharedVersion;
  uint32_t recorded = 0;
  if (kxDefineShSeg(seg.vaddr, reinterpret_cast<uint64_t>(&recorded)) != 0) return false;
  if (kxRegisterVLEXSeg(1) != 0) return false;
  fsArea = reinterpret_cast<kext::KxTestFileSystem*>(seg.vaddr + SharedHeaderBytes);
  return true;
}

int newFileSystem(const char* name, int mountId, uint64_t value) {
  if (fsArea == nullptr || nFileSystems >= MaxFileSystems) return -1;
  kext::kxTestFileSystemInit(&fsArea[nFileSystems], name, mountId, value);
  return nFileSystems++;
}

// A file system by its index among the test records, or "end-N": the
// address N bytes before the end of the segment.
StripeGroup* sgAt(const std::string& w) {
  if (w == "null") return nullptr;
  if (w.rfind("end-", 0) == 0 && seg.vaddr != nullptr)
    return reinterpret_cast<StripeGroup*>(seg.vaddr + SegmentKBytes * 1024 - strtoul(w.c_str() + 4, nullptr, 10));
  const int i = atoi(w.c_str());
  return i >= 0 && i < nFileSystems ? reinterpret_cast<StripeGroup*>(&fsArea[i]) : nullptr;
}

DiskUID uidOf(const std::string& w) {
  DiskUID u;
  sscanf(w.c_str(), "%x:%x", &u.words[0], &u.words[1]);
  return u;
}

int setInfo(int id, const std::string& value, const std::string& uid, int fsNum,
            const std::string& sg, const std::string& bsi) {
  uint64_t v = strtoull(value.c_str(), nullptr, 16);
  DiskUID u = uid == "none" ? DiskUID{} : uidOf(uid);
  KxMountInfoIn rec{fsNum, 0, 0, 0, sg == "none" ? nullptr : sgAt(sg)};
  BlockSizeInfo b{};
  sscanf(bsi.c_str(), "%d+%d", &b.w[0], &b.w[1]);
  return kxSetMountInfoByID(id, value == "none" ? nullptr : &v, uid == "none" ? nullptr : &u,
                            sg == "none" ? nullptr : &rec, bsi == "none" ? nullptr : &b);
}

// The restarted daemon's pass over the kernel's mounts.
void remount(const std::string& known, uint64_t value) {
  std::set<std::string> names;
  std::stringstream ks(known);
  for (std::string n; std::getline(ks, n, ',');) names.insert(n);
  KxMountList list{};
  const int rc = kxCatalogGetMounts(&list);
  printf("remount list %d %d\n", rc, list.count);
  for (int i = 0; rc == 0 && i < list.count; i++) {
    const int id = list.mountId[i];
    KxMountInfo info{};
    const int got = kxGetMountInfoByID(id, reinterpret_cast<uint64_t>(&info));
    const char* base = strrchr(info.devName, '/');
    const std::string name = base ? base + 1 : info.devName;
    if (got == 0 && names.count(name)) {
      const int fs = newFileSystem(name.c_str(), id, value);
      uint64_t v = 0x100u + static_cast<uint64_t>(id);
      DiskUID u;
      u.words[0] = 0x0A000001u;
      u.words[1] = static_cast<uint32_t>(id);
      KxMountInfoIn rec{info.fsNumber, 0, 0, 0, sgAt(std::to_string(fs))};
      printf("remount %d set %d\n", id, kxSetMountInfoByID(id, &v, &u, &rec, nullptr));
    } else {
      printf("remount %d unmounted %d\n", id, kxUnmount(id, 1, 0));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (cxiReserveAddressSpace() != 0) return fail("reserve");
  static StaticThMutex heads[2];
  BaseMutexClass::listHeadsP = heads;
  BaseMutexClass::initMutexLists();
  int a = 1;
  if (a < argc && strcmp(argv[a], "--nobody") == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) return fail("nobody");
    a++;
  }
  if (kxOpenORVO() < 0) return fail("device");
  std::vector<std::string> w(argv + a, argv + argc);
  auto need = [&](size_t i, size_t n) { return i + n < w.size() + 1; };
  for (size_t i = 0; i < w.size(); i++) {
    const std::string& c = w[i];
    int rc = 0;
    if (c == "daemon") {
      printf("daemon %d\n", becomeDaemon() ? 0 : 1);
    } else if (c == "fs" && need(i + 1, 3)) {
      printf("fs %d\n", newFileSystem(w[i + 1].c_str(), atoi(w[i + 2].c_str()),
                                      strtoull(w[i + 3].c_str(), nullptr, 16)));
      i += 3;
    } else if (c == "setinfo" && need(i + 1, 6)) {
      rc = setInfo(atoi(w[i + 1].c_str()), w[i + 2], w[i + 3], atoi(w[i + 4].c_str()), w[i + 5], w[i + 6]);
      printf("setinfo %d\n", rc);
      i += 6;
    } else if (c == "clear" && need(i + 1, 1)) {
      DiskUID u = uidOf(w[i + 1]);
      printf("clear %d\n", kxClearMountInfo(w[i + 1] == "none" ? nullptr : &u));
      i += 1;
    } else if (c == "list") {
      KxMountList list{};
      list.count = -1;
      rc = kxCatalogGetMounts(&list);
      printf("list %d %d", rc, list.count);
      for (int k = 0; k < list.count && k < KX_MOUNT_LIST_MAX; k++) printf(" %d", list.mountId[k]);
      printf("\n");
    } else if (c == "info" && need(i + 1, 1)) {
      KxMountInfo info{};
      rc = kxGetMountInfoByID(static_cast<uint64_t>(atoi(w[i + 1].c_str())), reinterpret_cast<uint64_t>(&info));
      printf("info %d %d %d %llx %s\n", rc, info.readOnly, info.fsNumber,
             static_cast<unsigned long long>(info.clusterValue), info.devName[0] ? info.devName : "-");
      i += 1;
    } else if (c == "unmount" && need(i + 1, 3)) {
      printf("unmount %d\n", kxUnmount(atoi(w[i + 1].c_str()), atoi(w[i + 2].c_str()), atoi(w[i + 3].c_str())));
      i += 3;
    } else if (c == "remount" && need(i + 1, 2)) {
      remount(w[i + 1], strtoull(w[i + 2].c_str(), nullptr, 16));
      i += 2;
    } else if (c == "snap" && need(i + 1, 2)) {
      printf("snap %d\n", kxInvalidateSnapshot(sgAt(w[i + 1]), atoi(w[i + 2].c_str())));
      i += 2;
    } else if (c == "ivo" && need(i + 1, 3)) {
      FileUID f;
      f.snapId = 0;
      f.inodeNum = static_cast<uint32_t>(atoi(w[i + 2].c_str()));
      f.gen = 1;
      printf("ivo %d\n", kxInvalidateOSNode(sgAt(w[i + 1]), &f, atoi(w[i + 3].c_str())));
      i += 3;
    } else if (c == "update" && need(i + 1, 2)) {
      rc = kxUpdateOSNode(reinterpret_cast<void*>(strtoull(w[i + 1].c_str(), nullptr, 16)),
                          atoi(w[i + 2].c_str()));
      printf("update %d %d\n", rc, rc < 0 ? errno : 0);
      i += 2;
    } else if (c == "volatile" && need(i + 1, 2)) {
      printf("volatile %d\n", kxInvalidateVolatileOSNodes(sgAt(w[i + 1]), atoi(w[i + 2].c_str())));
      i += 2;
    } else if (c == "stalenfs") {
      printf("stalenfs %d\n", kxCleanupStaleNFS());
    } else if (c == "wait") {
      printf("waiting\n");
      fflush(stdout);
      char line[16];
      while (fgets(line, sizeof line, stdin)) {
      }
    } else {
      return fail(("unknown command " + c).c_str());
    }
    fflush(stdout);
  }
  return 0;
}
