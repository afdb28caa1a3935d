// Slots 34, 9, 20, 33 and 22 on a mounted file system in-process: what
// the create, the mkdir, the symlink and the readlink refuse before they
// ask the daemon (every output reset), and the closes that end a record
// without a request. The create and close themselves
// are tested through a real mount (tests/vlexd/FuseMountFs1_test.cpp).

#include <string>
#include <vector>

#include "kernext/kxOpenClose.h"
#include "kernext/kxCreate.h"
#include "kernext/kxReadlink.h"
#include "kernext/vlexMount.h"
#include "kernext/vlexNode.h"
#include "platform/cxi/cxiVattr.h"
#include "tests/kernext/MountedFs1.h"

namespace {

using namespace mbtest;
using namespace kext;

using CreateClose = MountedFs1;

// body run with the mount's flags changed (set, then clear), the flags put
// back after it.
template <typename Body>
void withMountFlags(orvoVfsData_t* vfs, uint32_t set, uint32_t clear, Body body) {
  kxChangeMountFlags(vfs, set, clear);
  body();
  kxChangeMountFlags(vfs, clear, set);
}

TEST_F(CreateClose, RefusalsBeforeTheDaemonIsAskedResetEveryOutput) {
  static orvoNode_t file{}, dir{};
  file.layer.nodeType = CXI_NODE_REG;
  dir.layer.nodeType = CXI_NODE_DIR;
  ext_cred_t cred{};
  struct Case {
    const char* what;
    orvoNode_t* dir;
    std::string name;
    uint32_t setFlags, clearFlags;
    Errno rc;
  };
  const Case cases[] = {
      {"dot", nullptr, ".", 0, 0, E_EXIST},
      {"dot dot", &dir, "..", 0, 0, E_EXIST},
      {"below a file", &file, "f", 0, 0, E_NOTDIR},
      {"a name of 256 bytes", nullptr, std::string(256, 'n'), 0, 0, E_NAMETOOLONG},
      {"an empty name", nullptr, "", 0, 0, E_NOENT},
      {"a read-only mount", nullptr, "f", VFS_READ_ONLY, 0, E_ROFS},
      // The mount's state comes first, as for every entry.
      {"dot, unmounted", nullptr, ".", 0, VFS_MOUNTED, E_STALE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    withMountFlags(vfs_, c.setFlags, c.clearFlags, [&] {
      orvoNode_t* node = &file;
      cxiVattr_t va{};
      va.inodeNum = 5;
      void* vinfo = &cred;
      EXPECT_EQ(orvoCreate(vfs_, c.dir, c.name.c_str(), 0644, 022, 0x42, &cred, &node, &va, &vinfo), c.rc);
      EXPECT_EQ(node, nullptr);
      EXPECT_EQ(vinfo, nullptr);
      EXPECT_EQ(va.inodeNum, 0xFFFFFFFFu);
    });
  }
}

// A slot's refusals of a name, each under its mount flags: call (given the
// name, a node and attributes set beforehand) gives the case's result, and
// the outputs are reset.
struct NameCase {
  const char* what;
  std::string name;
  uint32_t setFlags, clearFlags;
  Errno rc;
};
template <typename Call>
void expectNameRefusals(orvoVfsData_t* vfs, orvoNode_t* set, const std::vector<NameCase>& cases, Call call) {
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.what);
    withMountFlags(vfs, c.setFlags, c.clearFlags, [&] {
      orvoNode_t* node = set;
      cxiVattr_t va{};
      va.inodeNum = 5;
      call(c, &node, &va);
      EXPECT_EQ(node, nullptr);
      EXPECT_EQ(va.inodeNum, 0xFFFFFFFFu);
    });
  }
}

// The mkdir's name is judged before the mount's state; the mount then
// refuses as for a create. Every output is reset, and a call without a
// node output refuses the same way.
TEST_F(CreateClose, MkdirRefusesItsNameBeforeTheMountAndResetsItsOutputs) {
  static orvoNode_t dir{};
  dir.layer.nodeType = CXI_NODE_DIR;
  ext_cred_t cred{};
  expectNameRefusals(vfs_, &dir,
                     {
                         {"dot", ".", 0, 0, E_EXIST},
                         {"dot dot, unmounted", "..", 0, VFS_MOUNTED, E_EXIST},
                         {"a name of 256 bytes, unmounted", std::string(256, 'n'), 0, VFS_MOUNTED, E_NAMETOOLONG},
                         {"an empty name", "", 0, 0, E_NOENT},
                         {"unmounted", "d", 0, VFS_MOUNTED, E_STALE},
                         {"a read-only mount", "d", VFS_READ_ONLY, 0, E_ROFS},
                     },
                     [&](const NameCase& c, orvoNode_t** node, cxiVattr_t* va) {
                       EXPECT_EQ(orvoMkdir(vfs_, &dir, c.name.c_str(), 0755, 022, &cred, node, va), c.rc);
                       EXPECT_EQ(orvoMkdir(vfs_, nullptr, c.name.c_str(), 0755, 022, &cred, nullptr, nullptr), c.rc);
                     });
}

// The link's new name is judged before the mount's state, as the mkdir's;
// its "." and ".." are names as any other, left to the daemon.
TEST_F(CreateClose, LinkRefusesItsNameBeforeTheMountAndResetsItsOutputs) {
  static orvoNode_t dir{}, target{};
  dir.layer.nodeType = CXI_NODE_DIR;
  ext_cred_t cred{};
  expectNameRefusals(vfs_, &dir,
                     {
                         {"a name of 256 bytes, unmounted", std::string(256, 'n'), 0, VFS_MOUNTED, E_NAMETOOLONG},
                         {"an empty name, unmounted", "", 0, VFS_MOUNTED, E_NOENT},
                         {"dot, unmounted", ".", 0, VFS_MOUNTED, E_STALE},
                         {"a read-only mount", "b", VFS_READ_ONLY, 0, E_ROFS},
                     },
                     [&](const NameCase& c, orvoNode_t** node, cxiVattr_t* va) {
                       EXPECT_EQ(orvoLink(vfs_, &target, &dir, c.name.c_str(), &cred, node, va), c.rc);
                       EXPECT_EQ(orvoLink(vfs_, &target, nullptr, c.name.c_str(), &cred, nullptr, nullptr), c.rc);
                     });
}

// The symlink judges its name and its text before the mount's state, as
// the mkdir does; readlink refuses a node that is no link, on a read-only
// mount as on any, and nothing unmounted. No daemon serves this test: each
// row is refused before a request.
TEST_F(CreateClose, SymlinkAndReadlinkRefuseBeforeTheDaemonIsAsked) {
  static orvoNode_t dir{}, file{}, link{};
  dir.layer.nodeType = CXI_NODE_DIR;
  file.layer.nodeType = CXI_NODE_REG;
  link.layer.nodeType = CXI_NODE_LNK;
  ext_cred_t cred{};
  const std::string longest(1023, 't');
  struct Case {
    const char* what;
    std::string name, text;
    uint32_t setFlags, clearFlags;
    Errno rc;
  };
  const Case cases[] = {
      {"a text of 1024 bytes, unmounted", "l", longest + "t", 0, VFS_MOUNTED, E_NAMETOOLONG},
      {"a name of 256 bytes, unmounted", std::string(256, 'n'), "t", 0, VFS_MOUNTED, E_NAMETOOLONG},
      {"dot dot, unmounted", "..", "t", 0, VFS_MOUNTED, E_EXIST},
      {"dot", ".", "t", 0, 0, E_EXIST},
      {"an empty name", "", "t", 0, 0, E_NOENT},
      {"the longest text, unmounted", "l", longest, 0, VFS_MOUNTED, E_STALE},
      {"a read-only mount", "l", "t", VFS_READ_ONLY, 0, E_ROFS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    withMountFlags(vfs_, c.setFlags, c.clearFlags, [&] {
      orvoNode_t* node = &dir;
      cxiVattr_t va{};
      va.inodeNum = 5;
      EXPECT_EQ(orvoSymlink(vfs_, &dir, c.name.c_str(), c.text.c_str(), &cred, &node, &va), c.rc);
      EXPECT_EQ(node, nullptr);
      EXPECT_EQ(va.inodeNum, 0xFFFFFFFFu);
      EXPECT_EQ(orvoSymlink(vfs_, nullptr, c.name.c_str(), c.text.c_str(), &cred, nullptr, nullptr), c.rc);
    });
  }
  struct Read {
    const char* what;
    orvoNode_t* node;
    uint32_t setFlags, clearFlags;
    Errno rc;
  };
  const Read reads[] = {
      {"a regular file", &file, 0, 0, E_INVAL},
      {"a directory", &dir, 0, 0, E_INVAL},
      {"the root", nullptr, 0, 0, E_INVAL},
      {"a regular file on a read-only mount", &file, VFS_READ_ONLY, 0, E_INVAL},
      {"a link, unmounted", &link, 0, VFS_MOUNTED, E_STALE},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.what);
    withMountFlags(vfs_, r.setFlags, r.clearFlags, [&] {
      char buf[8];
      size_t copied = 99;
      EXPECT_EQ(orvoReadlink(vfs_, r.node, buf, sizeof buf, &copied), r.rc);
      EXPECT_EQ(copied, 0u);
    });
  }
}

// A record of an earlier mount, or one the daemon's cleanup detached, ends
// with no request (no daemon serves this test); the node's count of opens
// goes down once, never below 0.
TEST_F(CreateClose, ACloseOfAStaleOrDetachedRecordEndsItWithNoRequest) {
  static orvoNode_t node{};
  struct Case {
    const char* what;
    bool earlierMount;
    OpenInstance* instance;
    int opensBefore, opensAfter;
  };
  const Case cases[] = {
      {"an earlier mount", true, reinterpret_cast<OpenInstance*>(0x1000), 2, 1},
      {"detached", false, VINFO_DETACHED_INSTANCE, 1, 0},
      {"no instance", false, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VLEXVInfo v{};
    v.inUse = 1;
    getMountVersion(vfs_, FileUID{0, 4, 1}, &v);
    if (c.earlierMount) v.mountVersion++;
    v.instanceP = c.instance;
    node.openCount = c.opensBefore;
    EXPECT_EQ(orvoClose(vfs_, &node, 0x2, &v, 1), E_OK);
    EXPECT_EQ(v.inUse, 0);
    EXPECT_EQ(node.openCount, c.opensAfter);
  }
  // An open without a record has nothing to end.
  EXPECT_EQ(orvoClose(vfs_, &node, 0x2, nullptr, 1), E_OK);
}

}  // namespace
