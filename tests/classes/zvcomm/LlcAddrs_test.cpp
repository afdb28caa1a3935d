/*
 * Tests how a host chooses the addresses it talks over: the two address arrays, the translation of
 * cluster name patterns into regular expressions, and the selection itself. Selection has two
 * steps joined by globals. llc_set_my_addr holds the subnets setting against llc_my_interfaces and
 * fills llc_my_addr_list, with llc_my_clpatterns beside it; llc_pick_dest_addr then pairs a local
 * with a remote address. Interfaces and setting must therefore be in place before the first step,
 * which the fixture and its setAddr see to.
 */
#include "classes/zvcomm/LlcAddrs.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "tasking/config/ConfigKeys.h"

namespace {

IpAddr ip(const char* dotted) { return IpAddr(inet_addr(dotted)); }

std::string text(IpAddr a) {
  char buf[16];
  return IpAddr::tostring(a, buf);
}

TEST(IpArray, AddFindRemoveKeepOrderAcrossGrowth) {
  IpArray a;
  for (int i = 1; i <= 40; i++) {
    std::string s = "10.0.0." + std::to_string(i);
    ASSERT_EQ(a.addip(ip(s.c_str())), 0);
  }
  // Adding an address that is present succeeds and changes nothing, so count stays 40.
  EXPECT_EQ(a.addip(ip("10.0.0.7")), 0);
  EXPECT_EQ(a.count, 40);
  EXPECT_EQ(a.capacity, 50);  // 2 inside, then 16 at a time
  EXPECT_EQ(a.find(ip("10.0.0.40")), 39);
  EXPECT_EQ(a.removeip(ip("10.0.0.2")), 0);
  EXPECT_EQ(a.removeip(ip("10.0.0.2")), E_NOENT);
  EXPECT_EQ(a.count, 39);
  EXPECT_EQ(text(a.elements[0]), "10.0.0.1");
  EXPECT_EQ(text(a.elements[1]), "10.0.0.3");
  EXPECT_EQ(a.find(ip("10.0.0.40")), 38);
  EXPECT_EQ(a.find(ip("10.0.0.99")), -1);
}

TEST(IpArrayX, MatchUsesEachPairsMask) {
  IpArrayX x;
  x.addip(ip("10.1.0.5"), ip("255.255.0.0"));
  x.addip(ip("192.168.7.5"), ip("255.255.255.0"));
  x.addip(ip("10.1.0.5"), ip("255.0.0.0"));  // present: no second pair
  x.addip(ip("10.0.0.1"), ip("255.0.0.0"));
  EXPECT_EQ(x.count, 3);
  EXPECT_EQ(x.find(ip("192.168.7.5")), 1);
  // Pairs 0 and 2 both cover this address; the earlier one wins.
  EXPECT_EQ(x.match(ip("10.1.200.1")), 0);
  EXPECT_EQ(x.match(ip("10.2.0.1")), 2);
  EXPECT_EQ(x.match(ip("192.168.7.200")), 1);
  EXPECT_EQ(x.match(ip("192.168.8.1")), -1);
}

TEST(IpArrayX, DumpLayout) {
  // Two pairs fit behind the title, while five are laid out in indented lines of three.
  struct Case {
    int pairs;
    std::string out;
  } cases[] = {
      {2, "ifs  10.0.0.1/255.0.0.0  10.0.0.2/255.0.0.0\n"},
      {5,
       "ifs\n    10.0.0.1/255.0.0.0  10.0.0.2/255.0.0.0  10.0.0.3/255.0.0.0\n"
       "    10.0.0.4/255.0.0.0  10.0.0.5/255.0.0.0\n"},
  };
  for (const Case& c : cases) {
    IpArrayX x;
    for (int i = 1; i <= c.pairs; i++)
      x.addip(ip(("10.0.0." + std::to_string(i)).c_str()), ip("255.0.0.0"));
    FILE* f = tmpfile();
    // dump writes to the thread's dump stream. It is reset before fclose, or a later dump on this
    // thread would write to a closed FILE.
    setThreadDumpStream(f);
    x.dump("ifs");
    setThreadDumpStream(nullptr);
    rewind(f);
    char buf[1024] = {};
    fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    EXPECT_EQ(std::string(buf), c.out) << c.pairs;
  }
}

// A leading + passes the rest through as a regular expression. Otherwise a comma becomes |,
// special characters are escaped and bracket sets are copied, with a ] right after [ or [^
// counting as a member. A backslash stays only where it is needed: \*x keeps it, \qx and a
// trailing one lose it.
TEST(PatternToRegex, Conversions) {
  struct Case {
    const char* pattern;
    const char* regex;
  } cases[] = {
      {"a.b*", "^a\\.b.*$"},
      {"east,west", "^east|west$"},
      {"node?", "^node.$"},
      {"+foo(bar)?", "^foo(bar)?$"},
      {"[]a]x", "^[]a]x$"},
      {"[^]a]x", "^[^]a]x$"},
      {"[ab", "^[ab$"},
      {"[", "^[$"},
      {"\\*x", "^\\*x$"},
      {"\\qx", "^qx$"},
      {"ab\\", "^ab$"},
      {"$(){}+^|", "^\\$\\(\\)\\{}\\+\\^\\|$"},
      {"", "^$"},
  };
  for (const Case& c : cases) {
    // One pattern character can become two, as a dot does, and ^, $ and the NUL come on top. The X
    // fill would show up behind the result if the NUL were not written.
    std::string out(2 * strlen(c.pattern) + 4, 'X');
    pattern2regex(c.pattern, out.data());
    EXPECT_STREQ(out.c_str(), c.regex) << c.pattern;
  }
}

// This host as the tests see it: two private interfaces and a public one.
class LlcAddrsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configReset();
    llc_my_interfaces.clear();
    llc_my_interfaces.addip(ip("10.1.0.5"), ip("255.255.0.0"));
    llc_my_interfaces.addip(ip("9.20.0.5"), ip("255.255.255.0"));
    llc_my_interfaces.addip(ip("192.168.7.5"), ip("255.255.255.0"));
  }
  void TearDown() override {
    llc_my_interfaces.clear();
    configReset();
  }
  // The setting is stored first because llc_set_my_addr works from it. What it prints to stderr is
  // kept in err for the test to compare.
  Errno setAddr(const char* subnets, const char* mine = "192.168.7.5") {
    cfgValues.subnets = subnets;
    testing::internal::CaptureStderr();
    Errno rc = llc_set_my_addr(ip(mine));
    err = testing::internal::GetCapturedStderr();
    return rc;
  }
  std::vector<std::string> list() const {
    std::vector<std::string> v;
    for (int i = 0; i < llc_my_addr_list.count; i++)
      v.push_back(text(llc_my_addr_list.elements[i].addr) + "/" +
                  text(llc_my_addr_list.elements[i].mask));
    return v;
  }
  std::string err;
};

TEST_F(LlcAddrsTest, PreferredListFromSubnets) {
  using V = std::vector<std::string>;
  struct Case {
    const char* subnets;
    Errno rc;
    V list;
    std::string message;
  } cases[] = {
      {"", 0, V{"192.168.7.5/255.255.255.0"}, ""},
      {"10.1.0.0/clusterA*", 0, V{"10.1.0.5/255.255.0.0", "192.168.7.5/255.255.255.0"}, ""},
      {"172.30.0.0", 0, V{"192.168.7.5/255.255.255.0"}, ""},
      {"9.20.0.0", E_INVAL, V{"9.20.0.5/255.255.255.0", "192.168.7.5/255.255.255.0"},
       "Bad \"subnets\" configuration: primary IP address 192.168.7.5 is on a private "
       "subnet.\nUse a public IP address instead.\n"},
      {"300.1.1.1 \t10.1.0.0", E_INVAL, V{"10.1.0.5/255.255.0.0", "192.168.7.5/255.255.255.0"},
       "Bad \"subnets\" configuration: invalid subnet \"300.1.1.1\".\n"},
      {"10.1.0.0/+(\n192.168.7.0", E_INVAL, V{"192.168.7.5/255.255.255.0"},
       "Bad \"subnets\" configuration: invalid cluster name pattern \"+(\".\n"},
  };
  for (const Case& c : cases) {
    // Each call builds the list anew: no address from an earlier case shows up in a later one.
    EXPECT_EQ(setAddr(c.subnets), c.rc) << c.subnets;
    EXPECT_EQ(list(), c.list) << c.subnets;
    EXPECT_EQ(err, c.message) << c.subnets;
  }
  EXPECT_EQ(llc_my_addr.addr, (ip("192.168.7.5")).addr);
}

TEST_F(LlcAddrsTest, PatternStoredBesideItsAddress) {
  ASSERT_EQ(setAddr("192.168.7.0 10.1.0.0/east*"), 0);
  ASSERT_EQ(llc_my_addr_list.count, 2);
  // The two arrays share their index, and a null text marks an address without a pattern.
  EXPECT_EQ(llc_my_clpatterns[0].text, nullptr);
  ASSERT_NE(llc_my_clpatterns[1].text, nullptr);
  EXPECT_STREQ(llc_my_clpatterns[1].text, "east*");
}

TEST_F(LlcAddrsTest, ChoiceOfAddressPair) {
  ASSERT_EQ(setAddr("10.1.0.0/clusterA* 9.20.0.0", "9.20.0.5"), 0);
  IpAddr onSubnet[] = {ip("172.16.1.1"), ip("10.1.0.9")};
  IpAddr onPublic[] = {ip("9.20.0.77")};
  struct Case {
    const char* what;
    LlcDestNode node;
    const char* local;
    const char* remote;
  } cases[] = {
      {"pattern ignores case", {ip("8.8.8.8"), onSubnet, 2, false, "CLUSTERA.east"}, "10.1.0.5",
       "10.1.0.9"},
      {"other cluster name", {ip("8.8.8.8"), onSubnet, 2, false, "b"}, "9.20.0.5", "8.8.8.8"},
      {"same cluster on private subnet", {ip("8.8.8.8"), onSubnet, 2, true, ""}, "10.1.0.5",
       "10.1.0.9"},
      {"public subnet for anyone", {ip("8.8.8.8"), onPublic, 1, false, "b"}, "9.20.0.5",
       "9.20.0.77"},
      {"no extra addresses", {ip("8.8.8.8"), nullptr, 0, true, ""}, "9.20.0.5", "8.8.8.8"},
  };
  for (const Case& c : cases) {
    IpAddr local, remote;
    llc_pick_dest_addr(c.node, &local, &remote);
    EXPECT_EQ(text(local), c.local) << c.what;
    EXPECT_EQ(text(remote), c.remote) << c.what;
  }
}

TEST_F(LlcAddrsTest, NoSubnetsMeansPrimaryAddresses) {
  ASSERT_EQ(setAddr(""), 0);
  IpAddr x[] = {ip("192.168.7.9")};
  IpAddr local, remote;
  llc_pick_dest_addr({ip("192.168.7.8"), x, 1, false, "b"}, &local, &remote);
  EXPECT_EQ(text(local), "192.168.7.5");
  EXPECT_EQ(text(remote), "192.168.7.8");
}

TEST(LlcInterfaces, ReadsThisHostsIPv4Interfaces) {
  llc_my_interfaces.clear();
  ASSERT_EQ(llc_init_interfaces(), 0);
  int lo = llc_my_interfaces.find(ip("127.0.0.1"));
  // A miss gives -1, which must not become the index below.
  ASSERT_GE(lo, 0);
  EXPECT_EQ(text(llc_my_interfaces.elements[lo].mask), "255.0.0.0");
  llc_my_interfaces.clear();
}

}  // namespace
