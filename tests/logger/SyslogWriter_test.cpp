// The lines the writer makes of each entry, caught before they reach syslog.

#include "logger/SyslogWriter.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestCatalogue.h"
#include "classes/basic/Catalog.h"
#include "logger/ErrorLog.h"
#include "logger/ErrorLogMB.h"
#include "tests/support/ScratchDir.h"

namespace {

// The sink is a plain function without a context argument, so this pointer leads it to the vector
// of the running test. SetUp sets it before installing the sink.
std::vector<std::string>* caught;
void catchLine(int priority, const char* line) {
  EXPECT_EQ(priority, LOG_ERR);
  caught->push_back(line);
}

class SyslogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    caught = &lines;
    setSyslogSink(catchLine);
  }
  // The sink is taken out before lines is destroyed with the fixture; otherwise a later entry
  // would be pushed into a dead vector.
  void TearDown() override { setSyslogSink(nullptr); }
  std::vector<std::string> lines;
};

std::string prefix(const char* label, uint32_t id, int tag) {
  char p[96];
  snprintf(p, sizeof p, "Error=%s, ID=0x%X, Tag=%d:   ", label, id, tag);
  return p;
}

// Packs kernel arguments as the module does.
struct KernelArgs {
  MBELogSpecParms parms = {};
  KernelArgs(uint32_t errorId, uint32_t tag) {
    parms.errorId = errorId;
    parms.tag = tag;
  }
  KernelArgs& d(int32_t v) { return put(&v, 4); }
  // resize does both jobs: it fills a short text with blanks and cuts a long one, so the field is
  // exactly width bytes and has no terminator.
  KernelArgs& s(const char* text, size_t width) {
    std::string padded(text);
    padded.resize(width, ' ');
    return put(padded.data(), width);
  }
  KernelArgs& h(const uint8_t* bytes, size_t n) { return put(bytes, n); }
  // dataLength doubles as the write position, so items lie end to end without alignment gaps and
  // must be packed in the order the message format takes them. For example d(3).s("v", 64) leaves
  // it at 4 + 64 = 68.
  KernelArgs& put(const void* p, size_t n) {
    memcpy(parms.data + parms.dataLength, p, n);
    parms.dataLength += static_cast<uint32_t>(n);
    return *this;
  }
};

TEST_F(SyslogWriterTest, SenseDataIsDumpedEightBytesPerLine) {
  uint8_t sense[156];
  // Since 7 is odd, the 156 values are all different modulo 256, and a byte dumped in the wrong
  // place shows up.
  for (int i = 0; i < 156; i++) sense[i] = static_cast<uint8_t>(i * 7);
  LOGSPECIFIC(0, ELOG_ID_FSSTRUCT, 4711, "unused", 22, "volume0001", sense);

  std::string p = prefix("VLEX_FSSTRUCT", ELOG_ID_FSSTRUCT, 4711);
  // One line of text, 20 dump lines and an empty last one. 156 bytes at 8 a line fill 19 lines and
  // leave 4 bytes for the twentieth.
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_EQ(lines[0], p + "Invalid disk data structure.  Error code 22.   Volume volume0001" +
                          std::string(54, ' ') + ". Sense Data ");
  for (int line = 0; line < 20; line++) {
    std::string dump = " ";
    for (int i = line * 8; i < line * 8 + 8 && i < 156; i++) {
      char hex[4];
      snprintf(hex, sizeof hex, "%02X ", sense[i]);
      dump += hex;
    }
    EXPECT_EQ(lines[1 + line], p + dump) << "dump line " << line;
  }
  EXPECT_EQ(lines[21], p) << "the dump's final newline gives an empty last line";
}

TEST_F(SyslogWriterTest, WidthCutsOrPadsText) {
  // The volume field is 64 wide: 3 + 61 and 10 + 54 blanks fill it, and the 80 characters of the
  // last row lose their 16 w.
  struct Case {
    std::string volume;
    std::string printed;
  } cases[] = {
      {"fs1", "fs1" + std::string(61, ' ')},
      {"abcdefghij", "abcdefghij" + std::string(54, ' ')},
      {std::string(64, 'v') + std::string(16, 'w'), std::string(64, 'v')},
  };
  for (const Case& c : cases) {
    lines.clear();
    LOGSPECIFIC(0, ELOG_ID_SYSTEM_UNMOUNT, 9, "unused", -5, c.volume.c_str());
    ASSERT_EQ(lines.size(), 1u) << c.volume;
    EXPECT_EQ(lines[0], prefix("VLEX_SYSTEM_UNMOUNT", ELOG_ID_SYSTEM_UNMOUNT, 9) +
                            "Unrecoverable file system operation error.  Status code -5.   Volume " +
                            c.printed);
  }
}

TEST_F(SyslogWriterTest, UnknownIdentifierAndBadKinds) {
  LOGSPECIFIC(0, 0x12345678, 3, "unused", 1, 2);
  ASSERT_EQ(lines.size(), 1u);
  // The raw identifier is still printed, so an entry that has no format of its own can be told
  // from others.
  EXPECT_EQ(lines[0], prefix("VLEX_UNKNOWN", 0x12345678, 3) + "Error: Unknown error ID");

  lines.clear();
  // A kind that LogError does not handle is refused with -1 before any line goes out; 0 is what a
  // zeroed entry has.
  for (uint16_t kind : {0, 7, 100}) {
    cxiErrorLogEntry_t e = {};
    e.kind = kind;
    e.componentName = "vlex";
    EXPECT_EQ(LogError(0, &e), -1) << kind;
  }
  EXPECT_TRUE(lines.empty());
}

TEST_F(SyslogWriterTest, KernelEntryTakesFixedWidthsFromItsData) {
  // A text without width is 64 bytes of kernel data.
  KernelArgs k(ELOG_ID_DISKFAIL, 0x123456);
  // The items follow the message format: volume, return code, device. They take 64 + 4 + 64 = 132
  // bytes, and the blanks in the expected line are the padding packed here.
  k.s("vol7", 64).d(5).s("/dev/sdq", 64);
  HandleELogSpecMB(&k.parms);
  EXPECT_EQ(k.parms.result, 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], prefix("VLEX_DISKFAIL", ELOG_ID_DISKFAIL, 0x123456) + "Disk failure.  Volume vol7" +
                          std::string(60, ' ') + ". rc = 5. Physical volume /dev/sdq" +
                          std::string(56, ' '));
}

TEST_F(SyslogWriterTest, KernelEntryNeverReadsPastItsData) {
  // The first row ends after 68 bytes, so the dump is empty and only the text line remains. The
  // second leaves 20 bytes, dumped as 8, 8 and 4, which with the text line and the empty last line
  // makes 5. The third must be held to the record's own size and gives the full 22 lines.
  struct Case {
    const char* what;
    uint32_t dataLength;
    size_t lineCount;
  } cases[] = {
      {"stops after the volume", 4 + 64, 1},
      {"stops inside the dump", 4 + 64 + 20, 5},  // 20 bytes: 3 dump lines and the end
      {"claims more than the record holds", 0xFFFFFFFF, 22},
  };
  for (const Case& c : cases) {
    lines.clear();
    KernelArgs k(ELOG_ID_FSSTRUCT, 1);
    k.d(3).s("v", 64);
    // Overwrites the length that packing arrived at, so it no longer matches the 68 bytes stored.
    // Data past those is zero, since parms starts out zeroed.
    k.parms.dataLength = c.dataLength;
    HandleELogSpecMB(&k.parms);
    EXPECT_EQ(lines.size(), c.lineCount) << c.what;
    ASSERT_FALSE(lines.empty()) << c.what;
    // Comparing the position with 0 makes this a starts-with test. The rows differ only in what
    // follows the volume.
    EXPECT_EQ(lines[0].find(prefix("VLEX_FSSTRUCT", ELOG_ID_FSSTRUCT, 1) +
                            "Invalid disk data structure.  Error code 3.   Volume v "),
              0u)
        << c.what;
  }
}

TEST_F(SyslogWriterTest, MoreInformationLinesCarryTheTag) {
  // A line longer than syslog takes goes on over further lines, tag and all.
  const std::string longLine = std::string(ELOG_MESSAGE_MAX, 'x') + std::string(5, 'y');
  const std::string longText = longLine + "\nz";
  // One leading newline is dropped, a trailing one gives a last line with the tag alone, and an
  // empty text gives no line at all. In the long row the 5 y run over into a line of their own.
  struct Case {
    const char* text;
    std::vector<std::string> expected;
  } cases[] = {
      {"a\nb", {"Tag=5   a", "Tag=5   b"}},
      {"\na\nb", {"Tag=5   a", "Tag=5   b"}},
      {"a\n", {"Tag=5   a", "Tag=5   "}},
      {"", {}},
      {longText.c_str(),
       {"Tag=5   " + std::string(ELOG_MESSAGE_MAX, 'x'), "Tag=5   yyyyy", "Tag=5   z"}},
  };
  for (const Case& c : cases) {
    lines.clear();
    cxiErrorLogEntry_t e = {};
    e.kind = ELOG_MOREINFO;
    e.tag = 5;
    e.componentName = "vlex";
    e.dataText = c.text;
    EXPECT_EQ(LogError(0, &e), 0);
    EXPECT_EQ(lines, c.expected) << '"' << std::string(c.text).substr(0, 40) << '"';
  }
}

TEST(SyslogWriter, LeadingDigitsOnly) {
  // Reading stops at the first character that is not a digit, and a text without leading digits
  // counts as 0, not as an error.
  EXPECT_EQ(loc_atoi("156h"), 156);
  EXPECT_EQ(loc_atoi("h"), 0);
  EXPECT_EQ(loc_atoi(""), 0);
}

// Catalogue texts replace the built-in formats when they ask for the same arguments.
class SyslogCatalogueTest : public SyslogWriterTest {
 protected:
  // The sink goes in first. The catalogue is built before InitVorleNLS, so that it is there to be
  // opened.
  void SetUp() override {
    SyslogWriterTest::SetUp();
    catalogue_.build("logger/vlex_cat.msg");
    InitVorleNLS();
  }
  TestCatalogue catalogue_;
};

TEST_F(SyslogCatalogueTest, CatalogueTextsAndTheirWidths) {
  LOGSPECIFIC(0, ELOG_ID_TORVEN, 1, "unused", 668, "abc");
  ASSERT_EQ(lines.size(), 1u);
  // "abc" is followed by 5 blanks, which makes 8 characters where the catalogue asks for 5.
  EXPECT_EQ(lines[0], prefix("VLEX_TORVEN", ELOG_ID_TORVEN, 1) + "Code 668 why abc     .")
      << "a width of 5 acts as 8";

  lines.clear();
  LOGSPECIFIC(0, ELOG_ID_ENVIRON, 2, "unused", 12, "no memory");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], prefix("VLEX_ENVIRON", ELOG_ID_ENVIRON, 2) + "Reason Code 12,  no memory")
      << "a text asking for other arguments is not used";

  lines.clear();
  uint8_t sense[156] = {};
  LOGSPECIFIC(0, ELOG_ID_FSSTRUCT, 3, "unused", 1, "v", sense);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].find(prefix("VLEX_FSSTRUCT", ELOG_ID_FSSTRUCT, 3) + "Invalid disk data"), 0u)
      << "a text dumping another number of bytes is not used";
}

TEST_F(SyslogCatalogueTest, LeadingNewlineIsAnEmptyLineOnlyForDaemonEntries) {
  LOGSPECIFIC(0, ELOG_ID_SYSTEM_WARNING, 4, "unused", "fs1", "inodes");
  std::string p = prefix("VLEX_SYSTEM_WARNING", ELOG_ID_SYSTEM_WARNING, 4);
  // A daemon entry turns the leading newline into a line with the prefix alone, and its texts keep
  // their own length.
  EXPECT_EQ(lines, (std::vector<std::string>{p, p + "Warn fs1: inodes"}));

  lines.clear();
  KernelArgs k(ELOG_ID_SYSTEM_WARNING, 4);
  // The kernel path drops that newline, and its texts arrive as 64-byte fields: 3 + 61 and 6 + 58
  // characters.
  k.s("fs1", 64).s("inodes", 64);
  HandleELogSpecMB(&k.parms);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], p + "Warn fs1" + std::string(61, ' ') + ": inodes" + std::string(58, ' '));
}

}  // namespace
