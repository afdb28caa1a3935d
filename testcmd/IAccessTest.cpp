// "test iaccess sgname inode mode uid gid [groups...]": the file's inode
// read under its inode lock in ro and its access check run for a caller of
// uid, gid and the supplementary groups, asking the permission bits of
// mode (4 read, 2 write, 1 execute, 8 control, 16 insert, 32 delete);
// prints "iaccess INODE: err E", 0 granted, 13 denied.

#include "testcmd/IAccessTest.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/ExtCred.h"
#include "fs/SysFileFormat.h"
#include "openfile/FSOperation.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "testcmd/LLFileTest.h"

namespace {

constexpr const char* Usage = "usage: test iaccess sgname inode mode uid gid [groups...]\n";

// The next unsigned number of p (any base strtoul takes), p moved past it.
bool number(const char** p, unsigned long max, unsigned long* out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long v = strtoul(*p, &end, 0);
  if (end == *p || errno != 0 || v > max || (*end != '\0' && *end != ' ')) return false;
  *out = v;
  *p = end;
  return true;
}

}  // namespace

bool runIAccessTest(const char* rest) {
  const TestFsTarget t = openTestFsTarget("iaccess", rest);
  if (t.sg == nullptr) return t.recognised;
  StripeGroup* sg = t.sg;
  const char* p = t.ops;
  unsigned long mode = 0, uid = 0, gid = 0;
  ext_cred_t cred{};
  bool ok = number(&p, 63, &mode) && number(&p, UINT32_MAX, &uid) && number(&p, UINT32_MAX, &gid);
  for (unsigned long g = 0; ok && *p != '\0';) {
    while (*p == ' ') p++;
    if (*p == '\0') break;
    ok = cred.ngroups < EXT_CRED_MAX_GROUPS && number(&p, UINT32_MAX, &g);
    if (ok) cred.groups[cred.ngroups++] = uint32_t(g);
  }
  if (!ok) {
    dprintf("%s", Usage);
    sg->EndUse();
    return false;
  }
  cred.uid = uint32_t(uid);
  cred.gid = uint32_t(gid);
  FSOperation op;
  OpenFile* f = nullptr;
  Errno rc = op.createLockedFile(sg, FileUID{SNAPID_ROOT, uint32_t(t.ino), 0}, 2, lmRO, &f, nullptr, 0);
  if (rc == E_OK) {
    rc = f->metadata.getInode(0xFFFFFFFF, 0, nullptr);
    if (rc == E_OK) rc = f->metadata.iaccess(unsigned(mode), 0, &cred);
    // A file that did not become a cached one keeps nothing of the read.
    if (!f->cached) {
      f->metadata.discardIndirects(0, INT64_MAX, 0);
      f->objMutex.acquire();
      f->setInodeValid(false);
      f->metadata.invalidateInodeHeader();
      f->objMutex.release();
    }
    if (f->inodeRec.llfP != nullptr) f->inodeRec.detach();
    op.relFileLock();
  }
  dprintf("iaccess %d: err %d\n", t.ino, rc);
  sg->EndUse();
  return true;
}
