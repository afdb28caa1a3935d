/*
 * Checks the lookup from a device number to the name of a block device node in a folder. The
 * fixture fills a scratch folder with a block node, a character node and two symbolic links, and
 * toName searches there, so the answers do not depend on the host. Only the last test looks in the
 * real /dev, and it is skipped where its device is absent.
 */
#include "classes/basic/MajorMinor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/support/ScratchDir.h"

namespace {

// A folder of device nodes; making them needs the right to mknod.
class MajorMinorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test goes on without its nodes.
    if (!node("abcdefghijkl", S_IFBLK, makedev(7, 200)))
      GTEST_SKIP() << "cannot make device nodes here";
    node("chr", S_IFCHR, makedev(7, 201));  // a character device is never the answer
    // The alias leads to the same device, yet the tests expect the node's own name. The dangling
    // link must not end the search.
    symlink((dir_ / "abcdefghijkl").c_str(), (dir_ / "alias").c_str());
    symlink((dir_ / "nowhere").c_str(), (dir_ / "dangling").c_str());
  }

  bool node(const char* name, mode_t kind, dev_t dev) {
    return mknod((dir_ / name).c_str(), kind | 0600, dev) == 0;
  }
  Errno toName(char* buf, int len, uint64_t dev) {
    return MajorMinor::toNameIn(dir_.path().c_str(), buf, len, dev);
  }

  ScratchDir dir_{"orvo-dev"};
};

TEST_F(MajorMinorTest, NameWholeOrShortenedToTheBuffer) {
  // The terminator and three dots take 4 bytes and the rest is split evenly: length 12 leaves 8,
  // so h = 4 on each side. Length 5 leaves 1, which gives h = 0 and no name.
  struct {
    int length;
    Errno rc;
    const char* name;
  } cases[] = {
      {13, 0, "abcdefghijkl"},   // fits with its terminator
      {12, 0, "abcd...ijkl"},    // h = 4
      {10, 0, "abc...jkl"},      // h = 3
      {6, 0, "a...l"},           // h = 1
      {5, E_NOMEM, nullptr},
  };
  for (auto c : cases) {
    char buf[32];
    // The filler makes a write past the given length visible at buf[c.length].
    memset(buf, 'X', sizeof buf);
    EXPECT_EQ(toName(buf, c.length, makedev(7, 200)), c.rc) << c.length;
    if (c.name) {
      EXPECT_STREQ(buf, c.name) << c.length;
      EXPECT_EQ(buf[c.length], 'X') << "wrote past the buffer of " << c.length;
    }
  }
}

TEST_F(MajorMinorTest, OnlyBlockDevicesMatch) {
  char buf[32];
  EXPECT_EQ(toName(buf, sizeof buf, makedev(7, 201)), E_NOENT);  // the character device
  EXPECT_EQ(toName(buf, sizeof buf, makedev(7, 202)), E_NOENT);
  // A folder that does not exist gives the same error as a device that is not found.
  EXPECT_EQ(MajorMinor::toNameIn((dir_ / "missing").c_str(), buf, sizeof buf, makedev(7, 200)),
            E_NOENT);
}

TEST(MajorMinor, FindsAHostBlockDevice) {
  struct stat st;
  if (stat("/dev/loop0", &st) != 0 || !S_ISBLK(st.st_mode)) GTEST_SKIP() << "no /dev/loop0";
  char buf[64];
  ASSERT_EQ(MajorMinor::toName(buf, sizeof buf, st.st_rdev), 0);
  struct stat found;
  // Compares device numbers and not names, since several nodes in /dev may carry the same number.
  ASSERT_EQ(stat((std::string("/dev/") + buf).c_str(), &found), 0);
  EXPECT_EQ(found.st_rdev, st.st_rdev);
}

}  // namespace
