#include "tasking/config/ConfigFile.h"

#include <sys/stat.h>

#include <climits>

#include "ConfigFixture.h"
#include "platform/cxi/cxiAddrRanges.h"

namespace {

TEST_F(ConfigTest, NumericSyntax) {
  struct Case {
    const char* text;
    int64_t value;  // -1: refused with the bad-entry message
    bool beyondInt64;
  } cases[] = {
      {"64M", 67108864, false},
      {"64 m", 67108864, false},
      {"65536K", 67108864, false},
      {"  12k", 12288, false},
      {"12 # comment", 12, false},
      {"-5", -5, false},
      {"9223372036854775807", INT64_MAX, false},
      {"-9223372036854775808", INT64_MIN, false},
      {"18446744073709551614", -2, true},
      {"1.5M", -1, false},
      {"0x100", -1, false},
      {"64MB", -1, false},
      {"-1", -1, false},
      {"", -1, false},
      {"k", -1, false},
      {"18446744073709551616", -1, false},   // 2^64
      {"18014398509481984k", -1, false},     // 2^54 KiB is 2^64 bytes
      {"-9223372036854775809", -1, false},
  };
  for (const Case& c : cases) {
    ConfigExpr e;
    testing::internal::CaptureStderr();
    e.parse(c.text);
    std::string out = strip(testing::internal::GetCapturedStderr());
    EXPECT_EQ(e.value, c.value) << c.text;
    EXPECT_EQ(e.beyondInt64, c.beyondInt64) << c.text;
    EXPECT_EQ(out.empty(), c.value != -1) << c.text << ": " << out;
  }
}

TEST_F(ConfigTest, SeparatorsCommentsAndCase) {
  const char* forms[] = {"pagepool=128M\n", "pagepool 128M\n", "pagepool\t128M\n",
                         "  PAGEPOOL   131072k   \r\n", "PagePool:128m # big\n"};
  for (const char* f : forms) {
    configReset();
    ASSERT_EQ(pass(1, std::string("# a comment\n\n") + f), 0) << f;
    EXPECT_EQ(cfgValues.pagepool, 134217728) << f;
    EXPECT_EQ(err, "") << f;
  }
}

TEST_F(ConfigTest, CommentAfterBlanksIsAnEmptyValue) {
  ASSERT_EQ(pass(1, "clusterName east\nclusterName    # none\nmaxMBpS #\n"), 0);
  EXPECT_EQ(cfgValues.clusterName, "");
  EXPECT_EQ(cfgValues.maxMBpS, 150);
  EXPECT_EQ(err, bad(3));
}

TEST_F(ConfigTest, SectionsApplyToListedNodes) {
  ASSERT_EQ(pass(1,
                 "maxMBpS 200\n"
                 "[10.1.1.1]\n"
                 "maxMBpS 300\n"
                 "crashdump 1\n"
                 "[10.1.1.1, 10.9.8.7]\n"
                 "prefetchTimeout 9\n"
                 "[common]\n"
                 "nsdBufSpace 40\n"
                 "[300.1.1.1 10.1.1.2]\n"
                 "nsdBufSpace 50\n"),
            0);
  EXPECT_EQ(cfgValues.maxMBpS, 200);
  EXPECT_EQ(cfgValues.crashdump, 0);
  EXPECT_EQ(cfgValues.prefetchTimeout, 9);
  EXPECT_EQ(cfgValues.nsdBufSpace, 40);
  EXPECT_EQ(err, bad(9));
}

TEST_F(ConfigTest, UnknownKeysReportedInPass1Only) {
  std::string text = "maxMBpS 200\n\nFooBar 1\nmaxFileCleaners 3\n";
  ASSERT_EQ(pass(1, text), 0);
  EXPECT_EQ(err, "Unknown config parameter \"FooBar\" in " + path() + ", line 3.\n");
  EXPECT_EQ(cfgValues.maxMBpS, 200);
  EXPECT_EQ(cfgValues.maxFileCleaners, 8);  // a pass-2 key
  ASSERT_EQ(passOnly(2), 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(cfgValues.maxFileCleaners, 3);
}

TEST_F(ConfigTest, ThreadSumReducedAtEndOfPass1) {
  ASSERT_EQ(pass(1, "prefetchThreads 100\nworker1Threads 100\n"), 0);
  EXPECT_EQ(cfgValues.prefetchThreads, 82);
  EXPECT_EQ(cfgValues.worker1Threads, 82);
  EXPECT_EQ(err,
            "Sum of prefetchthreads(100) and worker1threads(100) exceeds 164. Reducing them to 82 "
            "and 82\n");

  configReset();
  ASSERT_EQ(pass(1, "prefetchThreads 2\nworker1Threads 162\nnsdMinWorkerThreads 40\n"), 0);
  EXPECT_EQ(cfgValues.prefetchThreads, 2);
  EXPECT_EQ(cfgValues.worker1Threads, 162);
  EXPECT_EQ(cfgValues.nsdMaxWorkerThreads, 40);
}

TEST_F(ConfigTest, OutOfRangeClampedAtFullWidth) {
  // The page pool is bounded by the address range reserved for it.
  const std::string poolMax = std::to_string(kAddrMap.pagePool.size);
  struct Case {
    const char* line;
    int64_t* wide;
    int32_t* narrow;
    int64_t expect;
    std::string message;
  } cases[] = {
      {"pagepool 1M", cfgValues.pagepool.raw(), nullptr, 4194304,
       range("1048576", "pagepool", "4194304", poolMax, "4194304")},
      {"pagepool 100000000000", cfgValues.pagepool.raw(), nullptr,
       static_cast<int64_t>(kAddrMap.pagePool.size),
       range("100000000000", "pagepool", "4194304", poolMax, poolMax)},
      {"maxMBpS 4294967297", nullptr, cfgValues.maxMBpS.raw(), 100000,
       range("4294967297", "maxMBpS", "1", "100000", "100000")},
      {"worker3Threads 4294967296", nullptr, cfgValues.worker3Threads.raw(), 64,
       range("4294967296", "worker3Threads", "0", "64", "64")},
      {"leaseDuration -3", nullptr, cfgValues.leaseDuration.raw(), 5,
       range("-3", "leaseDuration", "5", "1800", "5")},
      {"zvcTcpPort 70000", nullptr, cfgValues.zvcTcpPort.raw(), 65535,
       range("70000", "zvcTcpPort", "1", "65535", "65535")},
      {"takeovertimeout 3000000000", nullptr, cfgValues.takeovertimeout.raw(), INT32_MAX,
       range("3000000000", "takeovertimeout", "-2147483648", "2147483647", "2147483647")},
      {"maxMBpS 99999999999999999999", nullptr, cfgValues.maxMBpS.raw(), 150, bad(1)},
  };
  for (const Case& c : cases) {
    configReset();
    ASSERT_EQ(both(std::string(c.line) + "\n"), 0);
    EXPECT_EQ(c.wide ? *c.wide : *c.narrow, c.expect) << c.line;
    EXPECT_EQ(err, c.message) << c.line;
  }
}

TEST_F(ConfigTest, NulByteLosesOnlyItsLine) {
  ASSERT_EQ(pass(1, std::string("maxMBpS 200\0junk\nprefetchTimeout 9\n", 35)), 0);
  EXPECT_EQ(cfgValues.maxMBpS, 200);
  EXPECT_EQ(cfgValues.prefetchTimeout, 9);
}

TEST_F(ConfigTest, TrailingTextRejectedAndDefaultStays) {
  ASSERT_EQ(pass(1, "maxMBpS 300\npagepool 64MB\nmaxMBpS 12x\n"), 0);
  EXPECT_EQ(cfgValues.pagepool, 67108864);
  EXPECT_EQ(cfgValues.maxMBpS, 300);
  EXPECT_EQ(err, bad(2) + bad(3));
}

TEST_F(ConfigTest, UnreadableFileFailsAndForgetsItsName) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse_cfg("vlex.cfg", 1), -1);
  err = strip(testing::internal::GetCapturedStderr());
  EXPECT_EQ(err, "Cannot open configuration file " + path() + ".\n");
  EXPECT_EQ(configFileNameP, nullptr);

  // A directory is not a configuration file either.
  ASSERT_EQ(mkdir(path().c_str(), 0700), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse_cfg("vlex.cfg", 1), -1);
  testing::internal::GetCapturedStderr();
  rmdir(path().c_str());
}

TEST_F(ConfigTest, NoFileGivenSucceedsAtOnce) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse_cfg(nullptr, 1), 0);
  EXPECT_EQ(parse_cfg(nullptr, 2), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(configFileNameP, nullptr);
  EXPECT_EQ(cfgValues.pagepool, 67108864);
}

TEST_F(ConfigTest, FileNameJoinsDirectoryOnce) {
  ASSERT_EQ(pass(1, "maxMBpS 200\n"), 0);
  ASSERT_NE(configFileNameP, nullptr);
  EXPECT_EQ(std::string(configFileNameP), path());
  setConfigDir("/elsewhere");
  EXPECT_EQ(passOnly(2), 0);
  EXPECT_EQ(std::string(configFileNameP), path());
}

TEST_F(ConfigTest, CrossChecksAfterPass2) {
  struct Case {
    const char* text;
    int wait4, allowRemote;
  } cases[] = {
      {"", 0, 0},
      {"clusterType kq\n", 1, 0},
      {"wait4RQLD yes\n", 1, 0},
      {"cipherList AES128-SHA\n", 0, 1},
      {"cipherList AES128-SHA\nallowRemoteConnections no\n", 0, 0},
      {"cipherList empty\n", 0, 0},
  };
  for (const Case& c : cases) {
    configReset();
    ASSERT_EQ(both(c.text), 0) << c.text;
    EXPECT_EQ(cfgValues.wait4RQLD, c.wait4) << c.text;
    EXPECT_EQ(cfgValues.allowRemoteConnections, c.allowRemote) << c.text;
  }

  configReset();
  ASSERT_EQ(both("PyxolonLease 500\nPyxolonLeaseLong 100\n"), 0);
  EXPECT_EQ(cfgValues.PyxolonLeaseLong, 500);

  cfgValues.pagepool = 1048576;
  testing::internal::CaptureStderr();
  check_cfg();
  EXPECT_EQ(strip(testing::internal::GetCapturedStderr()),
            "Attention: pagepool size of 1048576 is too small.  New value is 4194304.\n");
  EXPECT_EQ(cfgValues.pagepool, 4194304);
}

TEST_F(ConfigTest, BooleanWords) {
  struct Case {
    const char* text;
    int value;
    bool isBoolean;
  } cases[] = {
      {"yes", 1, true}, {"TRUE", 1, true}, {"1", 1, true},     {"No", 0, true},
      {"false", 0, true}, {"0", 0, true},  {"on", 0, false},   {"2", 0, false},
      {"", 0, false},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    int v = getBooleanValue(c.text, 0);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(v, c.value) << c.text;
    EXPECT_EQ(out.empty(), c.isBoolean) << c.text;
    int32_t flag = 7;
    EXPECT_EQ(isBooleanOrString(c.text, &flag), c.isBoolean ? 1 : 0) << c.text;
    EXPECT_EQ(flag, c.isBoolean ? c.value : 7) << c.text;
  }
  EXPECT_EQ(getBooleanValue("", 1), 1);
}

TEST_F(ConfigTest, EnvironmentPairs) {
  unsetenv("ORVO_T_A");
  std::string longValue(300, 'v');
  ASSERT_EQ(pass(1, "envVar ORVO_T_A 1 ORVO_T_B \"two words\"\tORVO_T_L " + longValue +
                        " ORVO_T_C\n"),
            0);
  EXPECT_STREQ(getenv("ORVO_T_A"), "1");
  EXPECT_STREQ(getenv("ORVO_T_B"), "two words");
  EXPECT_EQ(std::string(getenv("ORVO_T_L")), std::string(255, 'v'));
  ASSERT_NE(getenv("ORVO_T_C"), nullptr);
  EXPECT_STREQ(getenv("ORVO_T_C"), "");
  ASSERT_EQ(pass(1, "envVar ORVO_T_A 'x y'\n"), 0);
  EXPECT_STREQ(getenv("ORVO_T_A"), "x y");
  for (const char* n : {"ORVO_T_A", "ORVO_T_B", "ORVO_T_L", "ORVO_T_C"}) unsetenv(n);
}

TEST_F(ConfigTest, TriggersArePrintedAndIgnored) {
  write("trigger first 3 second\n");
  testing::internal::CaptureStdout();
  ASSERT_EQ(parse_cfg("vlex.cfg", 2), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "trigger 'first' count '3'\n"
            "WARNING: trigger ignored: code not compiled for triggers\n"
            "trigger 'second' count ''\n"
            "WARNING: trigger ignored: code not compiled for triggers\n");
}

TEST_F(ConfigTest, ConfigurationErrorMessages) {
  ASSERT_EQ(pass(1, "maxMBpS 200\n"), 0);
  testing::internal::CaptureStderr();
  cfg_error("zvcTcpPort", 0);
  cfg_error(nullptr, 0);
  EXPECT_EQ(strip(testing::internal::GetCapturedStderr()),
            "Value '0' for configuration parameter 'zvcTcpPort' is not valid.\nCheck " + path() +
                ".\nConfiguration error: check " + path() + ".\n");
}

TEST_F(ConfigTest, AddressesAndLongNames) {
  testing::internal::CaptureStderr();
  EXPECT_EQ((parseIpAddr(" 10.1.2.3 ")).addr, (ip("10.1.2.3")).addr);
  EXPECT_EQ((parseIpAddr("10.1.2.300")).addr, INADDR_NONE);
  EXPECT_EQ((parseIpAddr(std::string(129, 'h').c_str())).addr, INADDR_NONE);
  EXPECT_EQ((parseIpAddr("")).addr, INADDR_NONE);
  err = strip(testing::internal::GetCapturedStderr());
  const std::string noFile = "Bad config file entry in , line 0.\n";
  EXPECT_EQ(err, noFile + noFile + noFile);
}

}  // namespace
