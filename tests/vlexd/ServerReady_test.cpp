// The end of the start-up, run in the test's own process against a scratch
// node tree: what it leaves behind in the table of child processes.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "classes/basic/SysPaths.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/SyncFixture.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/ipc/SigChildNotify.h"
#include "vlexd/Startup.h"
#include "vlexd/VlexdNode.h"

namespace {

// The ready script and the administration script each run as a registered
// child that the daemon waits for; both slots are free again afterwards, or
// two of the eight stay taken for the daemon's life.
TEST(ServerReady, ScriptChildrenGiveTheirSlotsBack) {
  synctest::syncTestSetUp();
  char tmpl[] = "/tmp/serverready.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  for (const char* d : {"/var", "/var/vlex", "/var/vlex/etc", "/var/vlex/gen", "/tmp", "/usr",
                        "/usr/lvq", "/usr/lvq/vlex", "/usr/lvq/vlex/bin"})
    ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0) << d;
  const std::string ran = root + "/ran";
  VlexdNode::writeFile(root + "/var/vlex/etc/orvoready", "#!/bin/sh\necho ready >> " + ran + "\n",
                       0755);
  VlexdNode::writeFile(root + "/usr/lvq/vlex/bin/qecommon",
                       "#!/bin/sh\necho \"$1\" >> " + ran + "\n", 0755);
  setSysRoot(root);
  // The process group's priority stays as it is.
  errno = 0;
  const int nice = getpriority(PRIO_PGRP, 0);
  ASSERT_EQ(errno, 0);
  cfgValues.priority = nice + 60;
  SCN.classInit();

  testing::internal::CaptureStdout();
  auto* arg = static_cast<ServerReadyArg*>(malloc(sizeof(ServerReadyArg)));
  *arg = ServerReadyArg{nullptr, 0};
  ServerReady(arg);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("vlexd ready\n"), std::string::npos) << out;
  EXPECT_EQ(readFile(ran), "ready\nvlexup\n");
  for (int i = 0; i < SCN_MAX_CLIENTS; i++)
    EXPECT_EQ(SCN.tableP()[i].state, static_cast<uint32_t>(SCN_READY)) << "slot " << i;

  setSysRoot("");
  removeTree(root);
}

}  // namespace
