// Slot 32's checks of its arguments on a mounted file system in-process:
// what it refuses before it looks at the directory, with the caller's
// offset left as it was. The listing itself is tested through a real mount
// (tests/vlexd/FuseMountFs1_test.cpp).

#include <cstring>

#include "kernext/kxReaddir.h"
#include "kernext/vlexNode.h"
#include "tests/kernext/MountedFs1.h"

namespace {

using namespace mbtest;
using namespace kext;

int neverFill(void*, const char*, int, long long, unsigned long, unsigned) {
  ADD_FAILURE() << "an entry was offered";
  return -1;
}

using Readdir = MountedFs1;

TEST_F(Readdir, ANodeThatIsNoDirectoryOrANegativeOffsetIsRefusedAndTheOffsetKept) {
  static orvoNode_t file{}, dir{};
  file.layer.nodeType = CXI_NODE_REG;
  dir.layer.nodeType = CXI_NODE_DIR;
  struct Case {
    orvoNode_t* node;
    long long offset;
    Errno rc;
  };
  const Case cases[] = {
      {&file, 0, E_NOTDIR},
      {&file, -1, E_NOTDIR},
      {nullptr, -1, E_INVAL},
      {&dir, -22, E_INVAL},
      {&dir, static_cast<long long>(1ull << 63), E_INVAL},
  };
  for (const Case& c : cases) {
    long long offset = c.offset;
    EXPECT_EQ(orvoReaddir(vfs_, c.node, nullptr, neverFill, &offset, 0), c.rc) << c.offset;
    EXPECT_EQ(offset, c.offset);
  }
}

}  // namespace
