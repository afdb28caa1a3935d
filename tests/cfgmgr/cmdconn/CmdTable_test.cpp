// The command-code table: the codes programs send have rows, the codes
// without a row, registration, and the groups that decide logging.

#include "cfgmgr/cmdconn/CmdTable.h"

#include <gtest/gtest.h>

#include <string>

#include "cfgmgr/cmds/ThinCommands.h"

namespace {

// A program sends its code; the daemon runs a command only for a code with
// a row, on a thread that carries a name of the thread-name table.
TEST(CmdTable, EveryCodeAProgramSendsHasANamedRow) {
  for (int i = 0; i < thinCommandCount(); i++) {
    const ThinCommand& c = thinCommands()[i];
    SCOPED_TRACE(c.program);
    const CmdRow* r = cmdRow(c.code);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->code, c.code);
    char buf[ThreadNameBufSize];
    const std::string name = ThreadName2String(r->threadName, buf);
    EXPECT_FALSE(name.empty());
    EXPECT_NE(name, "Unknown");
  }
}

// Every row takes a handler and gives it back; its group decides logging as
// it stands, except E, which the arguments resolve.
TEST(CmdTable, RowsTakeTheirHandlerAndLogByTheirGroup) {
  auto handler = [](CmdCall&) -> Errno { return 0; };
  for (int code = 0; code <= CmdCodeMax; code++) {
    const CmdRow* r = cmdRow(code);
    if (r == nullptr) continue;
    SCOPED_TRACE(code);
    const CmdHandler before = cmdHandler(code);
    EXPECT_TRUE(registerCmdHandler(code, handler));
    EXPECT_EQ(cmdHandler(code), handler);
    EXPECT_TRUE(registerCmdHandler(code, before));
    if (r->group != CmdGroup::E) EXPECT_EQ(cmdLogGroup(code, 0, nullptr), r->group);
    else EXPECT_EQ(cmdLogGroup(code, 0, nullptr), CmdGroup::B);
  }
}

TEST(CmdTable, CodesWithoutRowTakeNoHandler) {
  auto handler = [](CmdCall&) -> Errno { return 0; };
  for (int code : {-1, 0, 2, 12, 25, 49, 200}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(cmdRow(code), nullptr);
    EXPECT_FALSE(registerCmdHandler(code, handler));
    EXPECT_EQ(cmdHandler(code), nullptr);
  }
  EXPECT_EQ(cmdLogGroup(25, 0, nullptr), CmdGroup::D);
  EXPECT_EQ(cmdLogGroup(2, 0, nullptr), CmdGroup::F);
  EXPECT_TRUE(registerCmdHandler(14, handler));
  EXPECT_NE(cmdHandler(14), nullptr);
  EXPECT_TRUE(registerCmdHandler(14, nullptr));
}

TEST(CmdTable, SnapshotLinkCommandsLogUnlessOnlyQuerying) {
  char prog[] = "zvsnaplatest", fs[] = "fs0", q[] = "-q", s[] = "-s";
  char* query[] = {prog, fs, q, nullptr};
  char* change[] = {prog, fs, s, nullptr};
  char* show[] = {prog, fs, nullptr};
  EXPECT_EQ(cmdLogGroup(40, 3, query), CmdGroup::B);
  EXPECT_EQ(cmdLogGroup(40, 2, show), CmdGroup::B);
  EXPECT_EQ(cmdLogGroup(41, 3, change), CmdGroup::A);
}

}  // namespace
