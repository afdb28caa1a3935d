// The option-value checks that every command handler shares, as tables of
// cases, and the messages they print when asked.

#include "cfgmgr/cmdconn/CmdValidate.h"

#include <gtest/gtest.h>

#include "cfgmgr/cmdconn/CmdPeer.h"

namespace {

// One call of validate_and_cvt_int: the text, the two switches, the bounds and what must come
// back. The result field counts only where rc is E_OK; the 0 in the other rows is filler.
struct IntCase {
  const char* value;
  unsigned suffixes, rangeCheck;
  int min, max;
  Errno rc;
  int result;
};

TEST(CmdValidate, Integers) {
  // Suffixes scale by powers of 1024, so 4k is 4 * 1024 = 4096. The bounds count only with
  // rangeCheck set: "5" against 1 to 4 passes without it. A number too large for an int gives
  // E_RANGE when the range is checked and E_INVAL when it is not, as the two rows for 2147483648
  // show.
  const IntCase cases[] = {
      {"4k", 1, 0, 0, 0, E_OK, 4096},
      {"4K", 1, 1, 0, 8192, E_OK, 4096},
      {"4k", 0, 0, 0, 0, E_INVAL, 0},
      {"2m", 1, 0, 0, 0, E_OK, 2097152},
      {"1G", 1, 0, 0, 0, E_OK, 1073741824},
      {"2G", 1, 1, 0, 0x7FFFFFFF, E_RANGE, 0},
      {"2G", 1, 0, 0, 0, E_INVAL, 0},
      {"-0", 0, 0, 0, 0, E_INVAL, 0},
      {"+12", 0, 0, 0, 0, E_OK, 12},
      {"-12", 0, 1, -20, 0, E_OK, -12},
      {"2147483647", 0, 1, 0, 0x7FFFFFFF, E_OK, 2147483647},
      {"2147483648", 0, 1, 0, 0x7FFFFFFF, E_RANGE, 0},
      {"2147483648", 0, 0, 0, 0, E_INVAL, 0},
      {"5", 0, 1, 1, 4, E_RANGE, 0},
      {"5", 0, 0, 1, 4, E_OK, 5},
      {"", 0, 0, 0, 0, E_INVAL, 0},
      {"-", 0, 0, 0, 0, E_INVAL, 0},
      {"k", 1, 0, 0, 0, E_INVAL, 0},
      {"12x", 0, 0, 0, 0, E_INVAL, 0},
      {"1 2", 0, 0, 0, 0, E_INVAL, 0},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.value);
    int result = 0;
    // No program is connected: -1 goes in place of a descriptor although the last argument asks
    // for messages, so the table tests only the code and the result.
    EXPECT_EQ(validate_and_cvt_int(-1, "-n", c.value, &result, c.suffixes, c.rangeCheck, c.min,
                                   c.max, 1),
              c.rc);
    if (c.rc == E_OK) {
      EXPECT_EQ(result, c.result);
    }
  }
}

// Holds no bounds, because the loop passes -Max to Max for each row.
struct Int64Case {
  const char* value;
  unsigned suffixes, rangeCheck;
  Errno rc;
  long long result;
};

TEST(CmdValidate, SixtyFourBitIntegers) {
  constexpr long long Max = 0x7FFFFFFFFFFFFFFFLL;
  // 8589934592 is 2^33 and G is 2^30, so the product is 2^63, one more than Max. One less before
  // the G gives 2^63 - 2^30, which fits.
  const Int64Case cases[] = {
      {"8G", 1, 0, E_OK, 8589934592LL},
      {"9223372036854775807", 0, 1, E_OK, Max},
      {"-9223372036854775807", 0, 1, E_OK, -Max},
      {"9223372036854775808", 0, 1, E_RANGE, 0},
      {"9223372036854775808", 0, 0, E_INVAL, 0},
      {"99999999999999999999", 0, 1, E_RANGE, 0},
      {"8589934592G", 1, 1, E_RANGE, 0},
      {"8589934591G", 1, 1, E_OK, 8589934591LL * 1073741824LL},
      {"-0", 0, 0, E_INVAL, 0},
  };
  for (const Int64Case& c : cases) {
    SCOPED_TRACE(c.value);
    long long result = 0;
    EXPECT_EQ(validate_and_cvt_int64(-1, "-n", c.value, &result, c.suffixes, c.rangeCheck, -Max,
                                     Max, 1),
              c.rc);
    if (c.rc == E_OK) {
      EXPECT_EQ(result, c.result);
    }
  }
}

TEST(CmdValidate, OutOfRangePrintsTheLimits) {
  CmdPeer peer;
  int result;
  // Nobody reads while these calls run; their records wait in the connection and come out below in
  // the order of the calls.
  EXPECT_EQ(validate_and_cvt_int(peer.daemonFd, "-n", "9", &result, 0, 1, 1, 4, 1), E_RANGE);
  EXPECT_EQ(validate_and_cvt_int(peer.daemonFd, "-n", "z", &result, 0, 1, 1, 4, 1), E_INVAL);
  // The same bad value with the messages switched off by the last argument; the code stays
  // E_INVAL.
  EXPECT_EQ(validate_and_cvt_int(peer.daemonFd, "-n", "z", &result, 0, 1, 1, 4, 0), E_INVAL);
  SeenRecord r = peer.record();
  EXPECT_EQ(r.params.number, 25u);
  // A string travels as its length, the terminating zero included, and then its bytes: "9" counts
  // 2 and "-n" counts 3. The limits travel as eight-byte integers although the call took int
  // bounds.
  EXPECT_EQ(r.args, cat({be32(2), text0("9"), be32(3), text0("-n"), Bytes{0, 0, 0, 0, 0, 0, 0, 1},
                         Bytes{0, 0, 0, 0, 0, 0, 0, 4}}));
  r = peer.record();
  EXPECT_EQ(r.params.number, 24u);
  EXPECT_EQ(r.format, "Value '%s' for option '%s' is incorrect.\n");
  peer.closeProgram();
}

TEST(CmdValidate, KeywordsIgnoreCaseAndListTheChoices) {
  // Neither an index nor the -1 of a failed match, so a call that stored nothing would show.
  int index = -2;
  EXPECT_EQ(validate_and_cvt_str_choice(-1, "-m", "DATAONLY", &index, "dataAndMetadata", "dataOnly",
                                        "metaDataOnly", "descOnly", nullptr),
            E_OK);
  EXPECT_EQ(index, 1);

  CmdPeer peer;
  EXPECT_EQ(validate_and_cvt_str_choice(peer.daemonFd, "-m", "bad", &index, "a", "b", "c", nullptr),
            E_INVAL);
  EXPECT_EQ(index, -1);
  // Without an option name the message is another one, number 61, which carries only the value.
  EXPECT_EQ(validate_and_cvt_str_choice(peer.daemonFd, nullptr, "bad", &index, "a", nullptr),
            E_INVAL);
  SeenRecord r = peer.record();
  EXPECT_EQ(r.params.number, 11u);
  EXPECT_EQ(r.format, "Value for option '%s' is invalid.  Valid values are ");
  // Each choice comes in a record of its own with the separator that follows it. For "a, " the
  // separator has 2 characters and its zero, 3 bytes, which equals strlen(expect).
  for (const char* expect : {"a, ", "b, ", "c.\n"}) {
    r = peer.record();
    EXPECT_EQ(r.format, "%s%s");
    const std::string word(1, expect[0]);
    EXPECT_EQ(r.args, cat({be32(2), text0(word), be32(uint32_t(strlen(expect))), text0(expect + 1)}));
  }
  r = peer.record();
  EXPECT_EQ(r.params.number, 61u);
  EXPECT_EQ(r.args, cat({be32(4), text0("bad")}));
}

TEST(CmdValidate, YesAndNo) {
  const std::pair<const char*, int> words[] = {{"yes", 1}, {"YES", 1}, {"no", 0}, {"No", 0}};
  for (auto [word, value] : words) {
    // Starts at neither answer, so a "no" that stored nothing could not pass as 0.
    int result = -1;
    EXPECT_EQ(validate_and_cvt_no_yes(-1, "-y", word, &result), E_OK) << word;
    EXPECT_EQ(result, value) << word;
  }
  int result = -1;
  EXPECT_EQ(validate_and_cvt_no_yes(-1, "-y", "maybe", &result), E_INVAL);
}

// Shared by the whole file, so a test sets it to 0 before it counts.
int usageCalls = 0;
void usage(int, char*) { usageCalls++; }

TEST(CmdValidate, RepeatedOrValuelessOptionsCallTheUsage) {
  unsigned seen = 0;
  usageCalls = 0;
  EXPECT_EQ(dup_opt_chk(-1, &seen, "-n", usage, nullptr, 2), E_OK);
  EXPECT_EQ(dup_opt_chk(-1, &seen, "-n", usage, nullptr, 2), E_INVAL);
  EXPECT_EQ(usageCalls, 1);
  // A fresh word, so this refusal is not for a repeat: with 1 as the last argument no value
  // follows -v. The -1 for -q below passes without one.
  unsigned other = 0;
  EXPECT_EQ(dup_opt_chk(-1, &other, "-v", usage, nullptr, 1), E_INVAL);
  EXPECT_EQ(usageCalls, 2);
  unsigned flag = 0;
  EXPECT_EQ(dup_opt_chk(-1, &flag, "-q", usage, nullptr, -1), E_OK);

  CmdPeer peer;
  // Starts as already seen, so the first call is the repeat.
  unsigned twice = 1;
  dup_opt_chk(peer.daemonFd, &twice, "-n", usage, nullptr, 5);
  const SeenRecord r = peer.record();
  EXPECT_EQ(r.params.number, 17u);
  EXPECT_EQ(r.format, "Option '%s' specified more than once.\n");
}

}  // namespace
