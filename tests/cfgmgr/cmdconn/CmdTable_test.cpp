// The command-code table: each code's thread name and group as the
// command thread will use them, the codes without a row, and registration.

#include "cfgmgr/cmdconn/CmdTable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct RowCase {
  int code;
  const char* threadName;
  CmdGroup group;
};

TEST(CmdTable, EveryRowNamesItsThreadAndGroup) {
  using G = CmdGroup;
  const RowCase cases[] = {
      {1, "zvcrfs command", G::A},         {3, "zvdelfs command", G::A},
      {4, "zvlsfs command", G::B},         {5, "zvchfs command", G::A},
      {6, "zvadddisk command", G::A},      {7, "zvdeldisk command", G::C},
      {8, "zvrpldisk command", G::C},      {9, "zvchdisk command", G::C},
      {10, "zvlsdisk command", G::B},      {11, "zvfsck command", G::C},
      {13, "zvrestripefs command", G::C},  {14, "vlexadm dump command", G::B},
      {15, "zvdbfs command", G::A},        {16, "mount command", G::C},
      {17, "zvdf command", G::B},          {18, "zvquotaon command", G::A},
      {19, "zvquotaoff command", G::A},    {20, "zvlsquota command", G::B},
      {21, "zvrepquota command", G::B},    {22, "zvedquota command", G::A},
      {23, "zvcheckquota command", G::C},  {24, "zvstatus command", G::B},
      {26, "zvctl command", G::D},         {27, "zvchpool command", G::A},
      {28, "zvdbfs command", G::C},        {29, "zvdefragfs command", G::C},
      {30, "zvlsmgr command", G::B},       {31, "zvchmgr command", G::A},
      {32, "zvdsh command", G::A},         {33, "zvcrsnapshot command", G::C},
      {34, "zvdelsnapshot command", G::C}, {35, "zvressnapshot command", G::C},
      {36, "zvlssnapshot handler", G::B},  {37, "zvdefquotaon command", G::A},
      {38, "zvdefquotaoff command", G::A}, {39, "zvdefedquota command", G::A},
      {40, "zvlssnapshot handler", G::E},  {41, "zvlssnapshot handler", G::E},
      {42, "Pyxolon zvpyxrepairfs command", G::C}, {43, "Fileid command", G::C},
      {44, "zvctlfs command", G::A},       {45, "Auth Thread", G::A},
      {46, "UID Remapping worker", G::B},  {47, "UID Remapping worker", G::B},
      {48, "Nsd Access Info command", G::B},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.code);
    const CmdRow* r = cmdRow(c.code);
    ASSERT_NE(r, nullptr);
    char buf[ThreadNameBufSize];
    EXPECT_STREQ(ThreadName2String(r->threadName, buf), c.threadName);
    EXPECT_EQ(r->group, c.group);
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
