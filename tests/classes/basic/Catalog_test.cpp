#include "classes/basic/Catalog.h"

#include <gtest/gtest.h>
#include <langinfo.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <string>

#include "TestCatalogue.h"
#include "classes/basic/TraceCommand.h"

namespace {

// The catalogue is built by the tests that need it.
class CatalogTest : public ::testing::Test {
 protected:
  void buildCatalogue() { catalogue_.build("classes/basic/vlex_cat.msg"); }
  TestCatalogue catalogue_;
};

TEST_F(CatalogTest, LooksUpBySetAndNumber) {
  buildCatalogue();
  InitVorleNLS();
  EXPECT_STREQ(CatGets(1, 1, "default one\n"), "Catalogue text one\n");
  EXPECT_STREQ(CatGets(1, 2, "x %s %d"), "Catalogue text with %s and %d\n");
  EXPECT_STREQ(CatGets(18, 4, "all"), "every");
}

TEST_F(CatalogTest, MissingMessageGivesDefaultAndKeepsErrno) {
  buildCatalogue();
  InitVorleNLS();
  struct {
    int set, number;
  } missing[] = {{1, 4}, {2, 1}, {18, 5}, {0, 0}};
  for (auto m : missing) {
    errno = 1234;
    EXPECT_STREQ(CatGets(m.set, m.number, "built-in text"), "built-in text");
    EXPECT_EQ(errno, 1234) << m.set << "/" << m.number;
  }
}

TEST_F(CatalogTest, MissingCatalogueGivesDefaultAndKeepsErrno) {
  InitVorleNLS();  // the folder holds no catalogue
  errno = 4321;
  EXPECT_STREQ(CatGets(1, 1, "default one\n"), "default one\n");
  EXPECT_EQ(errno, 4321);
}

TEST_F(CatalogTest, AfterCleanupDefaultsAgain) {
  buildCatalogue();
  InitVorleNLS();
  ASSERT_STREQ(CatGets(1, 1, "d"), "Catalogue text one\n");
  CleanupVorleNLS();
  EXPECT_STREQ(CatGets(1, 1, "d"), "d");
}

// A catalogue text is a format: one that would take other arguments than
// the built-in text is never handed out.
TEST_F(CatalogTest, TextWithOtherConversionsGivesTheDefault) {
  buildCatalogue();
  InitVorleNLS();
  EXPECT_STREQ(CatGets(1, 2, "Built-in %s and %d\n"), "Catalogue text with %s and %d\n");
  EXPECT_STREQ(CatGets(1, 3, "Built-in %s and %d\n"), "Built-in %s and %d\n");
  // A word that is no format at all is compared as such.
  EXPECT_STREQ(CatGets(18, 4, "all"), "every");
}

TEST(FormatArguments, SameTypesInTheSameOrder) {
  struct Case {
    const char* text;
    const char* reference;
    bool same;
  } cases[] = {
      {"Klasse %s", "Unknown class '%s'.\n", true},
      {"%-12s: %5d%%", "%s %d", true},   // flags, widths and literal percents take nothing
      {"%d %s", "%s %d", false},         // order
      {"%s %s", "%s", false},            // count
      {"%s", "%s %d", false},
      {"%ld", "%d", false},              // size of the argument
      {"%hd", "%d", true},               // passed as an int all the same
      {"%*d", "%d", false},              // a width taken from the arguments
      {"%.*s", "%*s", true},
      {"%f", "%Lf", false},
      {"%n", "%d", false},
      {"%p", "%s", false},
      {"%c", "%d", true},
      {"%2$s %1$s", "%1$s %2$s", false},  // positions must be the same
      {"%m: %s", "%s", true},
      {"100%", "100", false},            // a conversion without its letter
      {"no conversions", "none either", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(formatTakesSameArguments(c.text, c.reference), c.same)
        << "'" << c.text << "' against '" << c.reference << "'";
}

// The trace command prints its messages with catalogue texts as formats.
TEST_F(CatalogTest, TraceCommandMessagesUseOnlyMatchingTexts) {
  buildCatalogue();
  InitVorleNLS();
  testing::internal::CaptureStderr();
  EXPECT_EQ(traceCommand("bogus 1"), -1);
  EXPECT_EQ(traceCommand("io x"), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Klasse 'bogus' unbekannt.\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Non-numeric trace value 'x' after class 'io'.\n"), std::string::npos) << err;
}

TEST(LangInfo, YesAndNoDefaultWhenTheLocaleHasNone) {
  setlocale(LC_ALL, "C");
  EXPECT_STREQ(new_nl_langinfo(LINUX_YESSTR), "yes");
  EXPECT_STREQ(new_nl_langinfo(LINUX_NOSTR), "no");
  // Other items are the locale's own.
  EXPECT_STREQ(new_nl_langinfo(0x50000), "^[yY]");  // YESEXPR
  EXPECT_STREQ(new_nl_langinfo(CODESET), nl_langinfo(CODESET));
}

TEST(LangInfo, ItemNumbersBetweenLinuxAndUlmo) {
  struct {
    int linuxItem, ulmoItem;
  } pairs[] = {{0x50002, 46}, {0x50003, 47}};
  for (auto p : pairs) {
    EXPECT_EQ(LinuxToUlmoNlsVal(p.linuxItem), p.ulmoItem);
    EXPECT_EQ(UlmoToLinuxNlsVal(p.ulmoItem), p.linuxItem);
  }
  for (int item : {0, 0x50000, 0x50001, 0x50004, 45, 48, int{CODESET}}) {
    EXPECT_EQ(LinuxToUlmoNlsVal(item), item);
    EXPECT_EQ(UlmoToLinuxNlsVal(item), item);
  }
  // The other side's numbers are not converted again.
  EXPECT_EQ(LinuxToUlmoNlsVal(46), 46);
  EXPECT_EQ(UlmoToLinuxNlsVal(0x50002), 0x50002);
}

}  // namespace
