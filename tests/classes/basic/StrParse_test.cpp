// The small string routines of the commands, as tables of cases.

#include "classes/basic/StrParse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Repeated slashes after the prefix go with it. "/dev/" alone stays whole because no name would be
// left, and /dev/nbd0 keeps its prefix.
TEST(StrParse, DevicePrefix) {
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"/dev/sdb1", "sdb1"}, {"/dev//sdc", "sdc"},   {"/dev/nbd0", "/dev/nbd0"},
      {"sdb1", "sdb1"},      {"/tmp/d1", "/tmp/d1"}, {"/dev/", "/dev/"},
      {"/dev/a", "a"},       {"", ""},
  };
  for (const auto& c : cases) EXPECT_STREQ(bypassDevPrefix(c.name), c.want) << c.name;
  // Null is passed through as null.
  EXPECT_EQ(bypassDevPrefix(static_cast<const char*>(nullptr)), nullptr);
}

std::vector<std::string> split(const std::string& text, char sep, int max) {
  // parseList takes writable text, so it works on a copy that ends in a NUL.
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  // At least one slot, so that data() points to real storage even when max is 0.
  std::vector<char*> items(size_t(max > 0 ? max : 1));
  const int n = parseList(buf.data(), sep, max, items.data());
  // Copies the items into strings before buf, which held the text, goes away.
  return std::vector<std::string>(items.begin(), items.begin() + n);
}

TEST(StrParse, Lists) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split("a:b:c", ':', 7), (V{"a", "b", "c"}));
  EXPECT_EQ(split("a::c", ':', 7), (V{"a", "", "c"}));
  EXPECT_EQ(split("a:b:", ':', 7), (V{"a", "b"}));  // a trailing separator adds no item
  // When the limit is reached, the last item takes the rest with its separators.
  EXPECT_EQ(split("a:b:c:d", ':', 2), (V{"a", "b:c:d"}));
  // Empty text is one empty item and not an empty list. ":" gives the same, since its trailing
  // separator adds nothing.
  EXPECT_EQ(split("", ':', 3), (V{""}));
  EXPECT_EQ(split(":", ':', 3), (V{""}));
  EXPECT_TRUE(split("a:b", ':', 0).empty());
}

TEST(StrParse, Options) {
  // A value of 100 characters into 64 bytes: its first 63 and the NUL.
  const std::string longValue = std::string(60, 'v') + std::string(40, 'w');
  // x starts at offset 3, after "ro,", which is where the expected item pointer in the table comes
  // from.
  const std::string longItem = "ro,x=" + longValue + ",y";
  const std::string first63 = longValue.substr(0, 63);
  // A name matches a whole item only: "disks" does not find "disksx=a", and "atime" passes over
  // "noatime". The "=" after the name may be given or left out. The returned text runs on to the
  // end of the options, while value stops at the comma.
  const struct {
    const char* options;
    const char* name;
    int capacity;
    const char* item;  // the matching item's rest, null for none
    const char* value;
  } cases[] = {
      {"rw,disks=a;b,quota", "disks=", 64, "disks=a;b,quota", "a;b"},
      {"rw,disks=a;b,quota", "disks", 64, "disks=a;b,quota", "a;b"},
      {"rw,disks=a;b,quota", "quota", 64, "quota", ""},
      {"rw,disks=a;b,quota", "rw", 64, "rw,disks=a;b,quota", ""},
      {"rw,disksx=a", "disks", 64, nullptr, ""},
      {"noatime,atime", "atime", 64, "atime", ""},
      {"atime=0", "atime", 64, "atime=0", "0"},
      {"x=abcdef", "x", 4, "x=abcdef", "abc"},
      {longItem.c_str(), "x", 64, longItem.c_str() + 3, first63.c_str()},
      {longItem.c_str(), "y", 64, "y", ""},
      {"a,", "b", 64, nullptr, ""},
      {"", "a", 64, nullptr, ""},
      {"a", "", 64, nullptr, ""},
      {"a", "=", 64, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " / " + c.name);
    // The old text shows that value is emptied when nothing matches. A capacity counts the NUL, so
    // 4 bytes hold "abc" of "abcdef".
    char value[64] = "junk";
    const char* got = parseOptions(c.options, c.name, value, c.capacity);
    if (c.item == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.item);
    }
    EXPECT_STREQ(value, c.value);
  }
  // Without options there is no match, and a null buffer of capacity 0 is accepted.
  EXPECT_EQ(parseOptions(nullptr, "a", nullptr, 0), nullptr);
}

TEST(StrParse, Tokens) {
  // An array and not a literal, since nextToken takes a cursor to writable text. The cursor
  // carries the position from call to call.
  char text[] = "  one two\tthree\n";
  char* cursor = text;
  EXPECT_STREQ(nextToken(&cursor, " \t\n"), "one");
  EXPECT_STREQ(nextToken(&cursor, " \t\n"), "two");
  EXPECT_STREQ(nextToken(&cursor, " \t\n"), "three");
  // After the last token the result is an empty string and not null, so a caller's loop has to
  // test for emptiness. The cursor then rests on the terminator.
  EXPECT_STREQ(nextToken(&cursor, " \t\n"), "");
  EXPECT_EQ(*cursor, '\0');
  char csv[] = "a,b";
  cursor = csv;
  EXPECT_STREQ(nextToken(&cursor, ","), "a");
  EXPECT_STREQ(nextToken(&cursor, ","), "b");
  EXPECT_STREQ(nextToken(&cursor, ","), "");
}

}  // namespace
