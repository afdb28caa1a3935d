// The key files are used only when nobody but their owner (root or this
// user) could have put them there: no link, no file or folder that group
// or others may write, a private key nobody else may read.

#include "classes/zvcomm/KeyFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support/ScratchDir.h"

namespace {

TEST(KeyFile, OnlyFilesThatNobodyElseCouldHaveChangedAreUsed) {
  ScratchDir dir("keyfile", 0755);
  const std::string open = dir / "open";
  ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  struct Case {
    const char* what;
    std::string path;
    mode_t mode;
    bool link;   // path is a link to a good file
    bool other;  // owned by another user
    Errno check, checkSecret, opened;
  } cases[] = {
      {"a good public file", dir / "good", 0644, false, false, E_OK, E_PERM, E_OK},
      {"a good private file", dir / "secret", 0600, false, false, E_OK, E_OK, E_OK},
      {"a link to a good file", dir / "link", 0600, true, false, E_PERM, E_PERM, E_PERM},
      {"group may write it", dir / "gw", 0664, false, false, E_PERM, E_PERM, E_PERM},
      {"others may write it", dir / "ow", 0646, false, false, E_PERM, E_PERM, E_PERM},
      {"another user's", dir / "theirs", 0644, false, true, E_PERM, E_PERM, E_PERM},
      {"in a folder anyone may write", open + "/key", 0600, false, false, E_PERM, E_PERM, E_PERM},
      {"missing", dir / "none", 0, false, false, E_NOENT, E_NOENT, E_NOENT},
  };
  const std::string target = dir / "target";
  std::ofstream(target) << "key\n";
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.link) {
      ASSERT_EQ(symlink(target.c_str(), c.path.c_str()), 0);
    } else if (c.mode != 0) {
      std::ofstream(c.path) << "key\n";
      ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
      if (c.other) {
        if (geteuid() != 0) continue;  // only root gives a file away
        ASSERT_EQ(chown(c.path.c_str(), 65534, 65534), 0);
      }
    }
    EXPECT_EQ(checkKeyFile(c.path.c_str(), false), c.check);
    EXPECT_EQ(checkKeyFile(c.path.c_str(), true), c.checkSecret);
    Errno rc = -1;
    FILE* f = openKeyFile(c.path.c_str(), &rc);
    EXPECT_EQ(rc, c.opened);
    EXPECT_EQ(f != nullptr, c.opened == E_OK);
    if (f != nullptr) fclose(f);
  }
}

}  // namespace
