// A file's access check run by a running daemon through "test iaccess" on
// files of fs1 without ACLs, created by "test filecreate" with owner 0,
// group 0: a file of mode 0644 and a directory of mode 0755.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "vlexd/Fs1Node.h"

namespace {

class IAccess : public Fs1Node {
 protected:
  // The inode of the first file that "new KIND" made.
  std::string create(const std::string& kind) {
    const std::string out = adm("test filecreate fs1 new " + kind).out;
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("new: err 0 inode (\\d+) "))) return "";
    return m[1].str();
  }
};

TEST_F(IAccess, ModeBitsDecideForEachCaller) {
  const std::string file = create("file"), dir = create("dir");
  ASSERT_FALSE(file.empty());
  ASSERT_FALSE(dir.empty());
  struct Row {
    const std::string* ino;
    const char* args;  // mode uid gid [groups]
    int err;
  } rows[] = {
      {&file, "1 0 0", 0},     // root executes a file without execute bits
      {&file, "63 0 5", 0},    // root is granted everything
      {&file, "4 7 0", 0},     // the owning group reads
      {&file, "2 7 0", 13},    // and may not write
      {&file, "4 7 9 0", 0},   // a supplementary group is a member too
      {&file, "4 7 9", 0},     // others read
      {&file, "6 7 9", 13},    // but not write
      {&file, "8 7 9", 13},    // control is the owner's
      {&file, "0 7 9", 0},     // nothing asked
      {&dir, "5 7 9", 0},      // others list and search the directory
      {&dir, "16 7 9", 13},    // but may not insert
      {&dir, "48 0 9", 0},     // root may
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(*r.ino + " " + r.args);
    const std::string out = adm("test iaccess fs1 " + *r.ino + " " + r.args).out;
    EXPECT_NE(out.find("iaccess " + *r.ino + ": err " + std::to_string(r.err) + "\n"), std::string::npos)
        << out << node.log();
  }
  const std::string bad = adm("test iaccess fs1 " + file + " 64 7 9").out;
  EXPECT_NE(bad.find("usage: test iaccess sgname inode mode uid gid [groups...]"), std::string::npos) << bad;
  EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
}

}  // namespace
