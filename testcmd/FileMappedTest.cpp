// The mapping query from the console (FileMappedTest.h): the kernel asks it
// of a file it holds locked, as this command does.

#include "testcmd/FileMappedTest.h"

#include <cstdio>
#include <cstring>

#include "classes/basic/DumpOutput.h"
#include "openfile/FSOperation.h"
#include "openfile/FileService.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "testcmd/InodeTest.h"

bool runFileMappedTest(const char* rest) {
  char name[256] = "", mark[16] = "";
  int ino = -1;
  const int n = sscanf(rest, " %255s %d %15s", name, &ino, mark);
  // With two words n is 2 and the mapping mark is left alone; "fs 12 map" gives 3. An empty line
  // makes sscanf return EOF, which n < 2 also catches.
  if (n < 2 || ino < 0 || (n == 3 && strcmp(mark, "map") != 0 && strcmp(mark, "unmap") != 0)) {
    dprintf("usage: ismapped sgName inodeNum [map|unmap].\n");
    return true;
  }
  StripeGroup* sg = useFs(name);
  if (sg == nullptr) return true;
  FSOperation op;
  OpenFile* f = nullptr;
  FileUID uid;
  uid.inodeNum = uint32_t(ino);
  uid.gen = 0;
  uid.snapId = 0;
  // On failure no file lock is held, so only the use of sg is given back.
  if (const Errno rc = op.createLockedFile(sg, uid, 2, lmRO, &f, nullptr, 0); rc != E_OK) {
    dprintf("ismapped %d: lock err %d\n", ino, rc);
    sg->EndUse();
    return true;
  }
  Errno rc = f->metadata.getInode(0xFFFFFFFF, 0, nullptr);
  if (rc == E_OK && n == 3) {
    // The mark changes only after a good inode read, under objMutex, and this command doesn't put
    // it back afterwards.
    f->objMutex.acquire();
    f->mmapFlag = strcmp(mark, "map") == 0 ? 1 : 0;
    f->objMutex.release();
  }
  int32_t mapped = -1;
  // The counter is only read for its growth: 7 before and 9 after prints "asked 2". After an
  // earlier error the query is skipped and mapped prints as -1.
  const int64_t before = checkMappingsSent.load();
  if (rc == E_OK) rc = QVSIsFileMapped(f, &mapped);
  dprintf("ismapped %d: err %d mapped %d asked %lld\n", ino, rc, mapped,
          static_cast<long long>(checkMappingsSent.load() - before));
  // The read is ended while the file lock is still held, and sg is let go last because both steps
  // work on its file.
  endTestInodeRead(f);
  op.relFileLock();
  sg->EndUse();
  return true;
}
