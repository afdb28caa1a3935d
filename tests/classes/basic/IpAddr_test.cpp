/*
 * Checks how text becomes an IPv4 address and how an address is printed. The fixture points the
 * static IpAddr::resolverP at fakeResolver, which takes its answers from script and records the
 * names and buffer sizes it was given, so a test can also tell that the resolver was not asked.
 * The script and the records are shared globals, cleared before each fixture test. The localhost
 * test stands outside the fixture and uses the system resolver.
 */
#include "classes/basic/IpAddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A resolver that answers from the test's script instead of the network.
struct FakeAnswer {
  int rc = 0;             // the resolver's return value
  int family = AF_INET;
  int length = 4;
  bool found = true;
};
std::vector<FakeAnswer> script;
std::vector<size_t> bufLensSeen;
std::vector<std::string> namesSeen;
// Sixteen bytes, so that an answer with a length of 16 still describes memory that exists.
char fakeAddress[16] = {10, 9, 8, 7};
char* fakeList[2] = {fakeAddress, nullptr};

// Has the signature of gethostbyname_r and reports in the same way: a nonzero return is an error,
// and "not found" is a return of 0 with a null result.
int fakeResolver(const char* name, hostent* result, char*, size_t buflen, hostent** resultP,
                 int* hErrno) {
  namesSeen.push_back(name);
  bufLensSeen.push_back(buflen);
  // Each call uses up one scripted answer. With an empty script the host is not found.
  FakeAnswer a = script.empty() ? FakeAnswer{0, AF_INET, 4, false} : script.front();
  if (!script.empty()) script.erase(script.begin());
  *resultP = nullptr;
  if (a.rc != 0) {
    *hErrno = NETDB_INTERNAL;
    return a.rc;
  }
  if (!a.found) {
    *hErrno = HOST_NOT_FOUND;
    return 0;
  }
  // The result borrows the caller's name and the global address list instead of filling the
  // buffer, so it is valid only as long as the name is.
  result->h_name = const_cast<char*>(name);
  result->h_aliases = nullptr;
  result->h_addrtype = a.family;
  result->h_length = a.length;
  result->h_addr_list = fakeList;
  *resultP = result;
  return 0;
}

class IpAddrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script.clear();
    bufLensSeen.clear();
    namesSeen.clear();
    IpAddr::resolverP = fakeResolver;
  }
  // The pointer is static and outlives the fixture. Left in place, the fake would also answer the
  // localhost test.
  void TearDown() override { IpAddr::resolverP = gethostbyname_r; }
};

std::string dotted(IpAddr a) {
  char buf[IPADDR_STRLEN];
  return IpAddr::tostring(a, buf);
}

TEST_F(IpAddrTest, DottedFormNeedsNoResolver) {
  struct Case {
    const char* text;
    Errno err;
    const char* want;
  } cases[] = {
      {"10.1.2.3", 0, "10.1.2.3"},
      {"  192.168.0.255", 0, "192.168.0.255"},
      {"0.0.0.0", 0, "0.0.0.0"},
      {"1.2.3.4 and more", 0, "1.2.3.4"},
      {"1.2.300.4", E_INVAL, nullptr},
      {"256.0.0.1", E_INVAL, nullptr},
      {"-1.2.3.4", E_INVAL, nullptr},
      {"1.2.3.99999999999", E_INVAL, nullptr},
      {"1.2.3.4294967297", E_INVAL, nullptr},
  };
  // Blanks in front and text after the fourth part are accepted. 4294967297 is 2^32 + 1 and would
  // look like a valid 1 if the part were cut to 32 bits.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    IpAddr a(0x12345678);
    EXPECT_EQ(a.parse(c.text), c.err);
    if (c.want != nullptr) {
      EXPECT_EQ(dotted(a), c.want);
    }
  }
  // Numbers out of range are refused at once and not tried as host names.
  EXPECT_TRUE(namesSeen.empty());
}

TEST_F(IpAddrTest, FirstPartSitsInTheLowestAddressedByte) {
  IpAddr a;
  ASSERT_EQ(a.parse("10.1.2.3"), 0);
  // inet_addr returns network byte order, so the first part lies first in memory whatever the
  // host's byte order.
  EXPECT_EQ(a.addr, inet_addr("10.1.2.3"));
  uint8_t b[4];
  memcpy(b, &a.addr, 4);
  EXPECT_EQ(b[0], 10);
  EXPECT_EQ(b[3], 3);
}

TEST_F(IpAddrTest, NothingToParseIsInvalid) {
  IpAddr a;
  EXPECT_EQ(a.parse(""), E_INVAL);
  EXPECT_EQ(a.parse(" \t\n"), E_INVAL);
  EXPECT_EQ(a.parse(nullptr), E_INVAL);
  EXPECT_TRUE(namesSeen.empty());
}

TEST_F(IpAddrTest, HostNameErrors) {
  struct Case {
    const char* what;
    FakeAnswer answer;
    Errno err;
  } cases[] = {
      {"not found", {0, AF_INET, 4, false}, E_NOENT},
      {"resolver error", {EAGAIN, AF_INET, 4, true}, E_NOENT},
      {"IPv6 only", {0, AF_INET6, 16, true}, E_AFNOSUPPORT},
      {"odd address length", {0, AF_INET, 16, true}, E_AFNOSUPPORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The assignment replaces the whole script, so each case has exactly one answer.
    script = {c.answer};
    IpAddr a(0x12345678);
    EXPECT_EQ(a.parse("somehost"), c.err);
    // A failed parse leaves the old address in place.
    EXPECT_EQ(a.addr, 0x12345678u);
  }
}

TEST_F(IpAddrTest, HostNameTakesFirstAddressAndGrowsTheBufferOnERANGE) {
  // Two calls report a buffer that is too small before the third succeeds. The size doubles each
  // time: 1024, 2048, 4096.
  script = {{ERANGE, 0, 0, false}, {ERANGE, 0, 0, false}, {0, AF_INET, 4, true}};
  IpAddr a;
  EXPECT_EQ(a.parse("  node7 trailing"), 0);
  EXPECT_EQ(dotted(a), "10.9.8.7");
  EXPECT_EQ(bufLensSeen, (std::vector<size_t>{1024, 2048, 4096}));
  EXPECT_EQ(namesSeen.back(), "node7");
}

TEST_F(IpAddrTest, NameLongerThan127CharactersIsRefused) {
  IpAddr a;
  std::string name(127, 'h');
  // The script is empty, so E_NOENT shows that the name of 127 characters did reach the resolver.
  // One character more gives E_INVAL, and the count of calls stays at 1.
  EXPECT_EQ(a.parse(name.c_str()), E_NOENT);
  ASSERT_EQ(namesSeen.size(), 1u);
  EXPECT_EQ(namesSeen[0], name);
  EXPECT_EQ(a.parse((name + "h").c_str()), E_INVAL);
  EXPECT_EQ(namesSeen.size(), 1u);
}

TEST(IpAddrResolver, LocalhostResolvesThroughTheSystemResolver) {
  IpAddr a;
  ASSERT_EQ(a.parse("localhost"), 0);
  char buf[IPADDR_STRLEN];
  EXPECT_STREQ(IpAddr::tostring(a, buf), "127.0.0.1");
}

TEST(IpAddrText, PrintsFourDecimalParts) {
  // Copied as bytes, so the expected text does not depend on the host's byte order.
  uint8_t b[4] = {255, 0, 17, 1};
  IpAddr a;
  memcpy(&a.addr, b, 4);
  EXPECT_EQ(dotted(a), "255.0.17.1");
  EXPECT_EQ(dotted(IpAddr(0xFFFFFFFFu)), "255.255.255.255");
}

}  // namespace
