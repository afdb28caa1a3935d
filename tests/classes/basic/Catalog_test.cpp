/*
 * Tests message lookup in a catalogue that the gencat tool builds during the test, and the
 * translation of language-item numbers between two systems. A test that wants messages builds the
 * catalogue first and then calls InitVorleNLS, since the lookup path is already set by the
 * fixture. Without a catalogue or a matching message, CatGets must return the caller's default
 * text and leave errno alone.
 */
#include "classes/basic/Catalog.h"

#include <gtest/gtest.h>
#include <langinfo.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <string>

#include "tests/support/ScratchDir.h"

// Passed to posix_spawnp so that gencat runs with the test's own environment; POSIX leaves this
// declaration to the program.
extern char** environ;

namespace {

// Builds vlex.cat from the message source into a scratch folder and points the
// catalogue lookup there.
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In NLSPATH, %N stands for the name of the catalogue being opened.
    setenv("NLSPATH", (dir_ / "%N").c_str(), 1);
  }
  void TearDown() override {
    // Closing here keeps an opened catalogue from carrying over into the next test.
    CleanupVorleNLS();
    unsetenv("NLSPATH");
  }

  void buildCatalogue() {
    std::string out = dir_ / "vlex.cat";
    std::string src = std::string(ORVO_SOURCE_DIR) + "/tests/classes/basic/vlex_cat.msg";
    // gencat takes the output file first and the message source after it.
    const char* argv[] = {"gencat", out.c_str(), src.c_str(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawnp(&pid, "gencat", nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "gencat failed";
  }

  ScratchDir dir_{"orvo-cat"};
};

TEST_F(CatalogTest, LooksUpBySetAndNumber) {
  buildCatalogue();
  InitVorleNLS();
  EXPECT_STREQ(CatGets(1, 1, "default one\n"), "Catalogue text one\n");
  // The text comes back with its %s and %d untouched, as formatting is left to the caller.
  EXPECT_STREQ(CatGets(1, 2, "x"), "Catalogue text with %s and %d\n");
  EXPECT_STREQ(CatGets(18, 4, "all"), "every");
}

TEST_F(CatalogTest, MissingMessageGivesDefaultAndKeepsErrno) {
  buildCatalogue();
  InitVorleNLS();
  struct {
    int set, number;
  } missing[] = {{1, 3}, {2, 1}, {18, 3}, {0, 0}};
  for (auto m : missing) {
    // A failed catalogue lookup may set errno itself, so an unusual value is planted to show that
    // it is put back.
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

TEST(LangInfo, YesAndNoDefaultWhenTheLocaleHasNone) {
  // The C locale makes the answers independent of the user's settings.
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
  // The neighbours on both sides of the converted numbers must pass through unchanged, which pins
  // the conversion to exactly the two pairs.
  for (int item : {0, 0x50000, 0x50001, 0x50004, 45, 48, int{CODESET}}) {
    EXPECT_EQ(LinuxToUlmoNlsVal(item), item);
    EXPECT_EQ(UlmoToLinuxNlsVal(item), item);
  }
  // The other side's numbers are not converted again.
  EXPECT_EQ(LinuxToUlmoNlsVal(46), 46);
  EXPECT_EQ(UlmoToLinuxNlsVal(0x50002), 0x50002);
}

}  // namespace
