// Files of fs1 locked together through a running daemon's "test locktab":
// the root directory and a file taken in inode order whatever the order of
// their adds, each in its entry's mode; an entry raised to xw and taken
// again; a file named twice refused; a thirteenth entry refused, or taking
// the place of the transient one; the count of files held by lock tables
// back to 0 at the end of every line.

#include <gtest/gtest.h>

#include <string>

#include "tests/vlexd/Fs1Node.h"

namespace {

class LockTabConsole : public Fs1Node {};

TEST_F(LockTabConsole, FilesOfFs1LockedTogether) {
  const struct {
    const char* line;
    const char* out;
  } rows[] = {
      {"test locktab fs1 file 4 dir 3 lock release",
       "lock: err 0 held 2\n  3 locked 1 mode ro\n  4 locked 1 mode xw\nrelease: held 0\nend: held 0\n"},
      {"test locktab fs1 dir 3 read 4 lock upgrade 3 lock upgrade 5",
       "lock: err 0 held 2\n  3 locked 1 mode ro\n  4 locked 1 mode ro\nupgrade 3: err 0\n"
       "lock: err 0 held 2\n  3 locked 1 mode xw\n  4 locked 1 mode ro\nupgrade 5: err 22\nend: held 0\n"},
      {"test locktab fs1 file 4 tdir 3 lock transients lock",
       "lock: err 0 held 2\n  3 locked 1 mode ro\n  4 locked 1 mode xw\nlock: err 0 held 2\n"},
      {"test locktab fs1 dir 3 file 3 lock", "lock: err 22 held 0\n  3 locked 0 mode nl\nend: held 0\n"},
      {"test locktab fs1 dir 3 write 3", "end: held 0\nusage: test locktab sgname"},
      {"test locktab nofs dir 3 lock", "\"nofs\" not found"},
      {"test locktab fs1 file 10 file 11 file 12 file 13 file 14 file 15 file 16 file 17 file 18 file 19 "
       "file 20 file 21 file 22 lock",
       "file 22: err 28\nlock: err 0 held 12\n"},
      {"test locktab fs1 file 10 tfile 11 file 12 file 13 file 14 file 15 file 16 file 17 file 18 file 19 "
       "file 20 file 21 file 22 lock",
       "lock: err 0 held 12\n  10 locked 1 mode xw\n  12 locked 1 mode xw\n"},
  };
  for (const auto& r : rows) {
    const ProgramRun run = adm(r.line);
    EXPECT_NE(run.out.find(r.out), std::string::npos) << r.line << "\n" << run.out << run.err;
  }
  // A directory entry reads its inode: a free inode is refused and nothing
  // stays held.
  const ProgramRun freeInode = adm("test locktab fs1 dir 4000 lock");
  EXPECT_EQ(freeInode.out.find("lock: err 0"), std::string::npos) << freeInode.out;
  EXPECT_NE(freeInode.out.find("end: held 0\n"), std::string::npos) << freeInode.out;
  EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
}

}  // namespace
