// The kernel's file-system request types as start-up registers them: every
// type the module sends, in the module's order, with its class, disposition
// and thread name; each row's size holds its record.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "openfile/handlers/QVFSMailboxes.h"
#include "tasking/threads/Thread.h"

namespace {

// Walks the registration table returned by qvfsRows beside a literal copy of it, index against
// index, so a row that is moved, added or dropped fails just as a changed field does. The expected
// rows hold plain ints and the visible thread name. The table's own rows hold enumerators and an
// index into ThreadNameTable, which the loop resolves before comparing. The two lengths must agree
// before any row is read.
TEST(QVFSMailboxes, TheTableListsEveryTypeInTheModulesOrderWithItsClassDispositionAndName) {
  // Short names for the worker class and disposition values keep each expected row on one line;
  // they are ints because the table's fields are cast to int for the comparison.
  constexpr int W = MBKernelWorker, Die = MBKernelDaemonToDie, Sync = MBKernelSync;
  constexpr int R = sendReply, F = freeMailbox;
  const struct {
    int type, cls, disp;
    const char* name;
  } want[] = {
      {8, W, R, "GetInodeBlockThread"},
      {9, W, R, "FreeInodeBlockThread"},
      {1, W, R, "Open handler"},
      {104, W, R, "InodeDeleteThread"},
      {105, W, F, "InodeDeleteThread"},
      {2, W, R, "Close handler"},
      {3, W, R, "Create handler"},
      {11, W, R, "Create Mix handler"},
      {12, W, R, "Test thread"},
      {29, W, R, "Link handler"},
      {30, W, R, "Mkdir handler"},
      {31, W, R, "Rmdir handler"},
      {32, W, R, "Rename handler"},
      {33, W, R, "Remove handler"},
      {4, W, R, "Fclear handler"},
      {43, W, R, "FpreAlloc handler"},
      {5, W, R, "Fsync handler"},
      {6, W, R, "Ftrunc handler"},
      {34, W, R, "Symlink handler"},
      {13, W, R, "Set buffering handler"},
      {17, W, R, "Set replication handler"},
      {45, W, R, "chown handler"},
      {23, Sync, F, "Sync handler"},
      {102, W, R, "Sync handler"},
      {14, W, R, "Mount handler"},
      {15, W, R, "Mount handler"},
      {22, W, R, "Unmount handler"},
      {44, W, R, "Byte range lock handler"},
      {38, W, R, "BRT handler"},
      {86, W, R, "BRT handler relinquish"},
      {41, W, R, "Expand last block handler"},
      {37, W, R, "fcntl remote retry send"},
      {7, W, R, "Null handler"},
      {39, W, R, "Put ACL handler"},
      {42, W, R, "update Mtime"},
      {52, W, R, "SetXAttr handler"},
      {96, W, R, "IsFileMapped handler"},
      {98, Die, R, "Tell Daemon To Die"},
      {99, W, R, "ReduceStorageUseHandlerThread"},
      {40, W, R, "Direct I/O handler"},
      {36, W, R, "Toss buffers handler"},
      {107, W, R, "zvlssnapshot handler"},
      {108, W, R, "Daemon UMALLOC handler"},
      {103, W, R, "Snapshot CopyOnWrite handler"},
      {110, W, R, "Create Mix handler"},
      {121, W, R, "Retrieve DiskAddr Thread"},
      {122, W, R, "UID Remapping worker"},
      {123, W, R, "UID Remapping worker"},
  };
  size_t n = 0;
  const QVFSRow* rows = qvfsRows(&n);
  // This must stop the test on a mismatch: the loop below runs to n and indexes both arrays, so a
  // longer table would read past the end of want.
  ASSERT_EQ(n, std::size(want));
  for (size_t i = 0; i < n; i++) {
    // Puts the position and type into each failure message, for example "row 3, type 104" for the
    // first of the two InodeDeleteThread rows.
    SCOPED_TRACE("row " + std::to_string(i) + ", type " + std::to_string(want[i].type));
    EXPECT_EQ(rows[i].type, want[i].type);
    EXPECT_EQ(int(rows[i].allocType), want[i].cls);
    EXPECT_EQ(int(rows[i].disposition), want[i].disp);
    // A fatal check, because the next line uses the name as an index into ThreadNameTable.
    ASSERT_LT(rows[i].name, ThNameTableSize);
    // Compares the text and not the index, so names shared by several rows, as with types 104 and
    // 105, are told apart only by the type and disposition checks above.
    EXPECT_STREQ(ThreadNameTable[rows[i].name].text, want[i].name);
    // Only the id remapping is served above this layer.
    EXPECT_EQ(rows[i].handler == nullptr, want[i].type == 122 || want[i].type == 123);
    // Strictly greater: a size equal to the Mailbox header alone would leave no room for
    // parameters.
    EXPECT_GT(rows[i].size, int(sizeof(Mailbox)));
  }
}

}  // namespace
