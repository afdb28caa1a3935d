#include "platform/trace/TraceDevice.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "classes/basic/Trace.h"

namespace {

class TraceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/trace.XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    path_ = tmpl;
    ASSERT_EQ(traceDevOpen(path_), E_OK);
  }
  void TearDown() override {
    traceDevClose();
    unlink(path_.c_str());
  }
  off_t size() {
    struct stat st;
    return stat(path_.c_str(), &st) == 0 ? st.st_size : -1;
  }
  std::vector<TraceRecord> records() {
    std::vector<TraceRecord> r;
    EXPECT_EQ(traceDecodeFile(path_, &r), E_OK);
    return r;
  }
  std::string path_;
};

TEST_F(TraceFile, WordRecordsUpToTwentyWords) {
  _STrace(0x30600001u, 21, TRACE_NO_STRING, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
          17, 18, 19, 20, 21);
  EXPECT_EQ(size(), 0);
  _STrace(0x30600002u, 20, TRACE_NO_STRING, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
          17, 18, 19, 20);
  EXPECT_EQ(size(), 88);
  auto r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].id, 0x30600002u);
  EXPECT_EQ(r[0].words.size(), 20u);
  EXPECT_EQ(r[0].words[19], 20u);
}

TEST_F(TraceFile, StringAreaLengths) {
  struct Case {
    size_t chars;
    int words;
    off_t recordSize;
    size_t kept;
  } cases[] = {
      {10, 0, 8 + 12, 10},
      {12, 0, 8 + 16, 12},
      {600, 3, 8 + 12 + 492, 488},  // 500 - 4 x 3 characters fit
  };
  off_t at = 0;
  for (const Case& c : cases) {
    std::string s(c.chars, 'q');
    if (c.words)
      _STrace(0x30600003u, c.words, 1, 7u, s.c_str(), 8u, 9u);
    else
      _STrace(0x30600003u, 0, 0, s.c_str());
    EXPECT_EQ(size() - at, c.recordSize) << c.chars;
    at = size();
  }
  auto r = records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].text.size(), 10u);
  EXPECT_EQ(r[2].text, std::string(488, 'q'));
  EXPECT_EQ(r[2].words, (std::vector<uint32_t>{7, 8, 9}));  // one word before the string
}

TEST_F(TraceFile, TextRecordsAndSixtyFourBitValues) {
  std::string big(1000, 't');
  _XTrace(0x30600004u, "%s", big.c_str());
  EXPECT_EQ(size(), 8 + 504);
  _XTrace(0x30600005u, "n=%d", 42);
  _STrace(0x30600006u, 1, TRACE_INT64, 5u, 0x1122334455667788ull);
  auto r = records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].text.size(), 503u);
  EXPECT_EQ(r[0].stringPosition, TRACE_TEXT);
  EXPECT_EQ(r[1].text, "n=42");
  EXPECT_EQ(r[2].words, std::vector<uint32_t>{5});
  EXPECT_EQ(r[2].value64, 0x1122334455667788ull);
}

TEST_F(TraceFile, ClosedDeviceDropsRecords) {
  traceDevClose();
  _XTrace(0x30600007u, "lost");
  _STrace(0x30600008u, 0, TRACE_NO_STRING);
  EXPECT_EQ(size(), 0);
}

TEST_F(TraceFile, LevelIsTestedBeforeArgumentsAreBuilt) {
  int built = 0;
  auto arg = [&built] {
    built++;
    return 1u;
  };
  TraceFlagsP[TRC_IO] = 0;
  TRACE(TRC_IO, 3, 0x30600009u, arg());
  EXPECT_EQ(built, 0);
  TraceFlagsP[TRC_IO] = 3;
  TRACE(TRC_IO, 3, 0x30600009u, arg());
  TraceFlagsP[TRC_IO] = 0;
  EXPECT_EQ(built, 1);
  EXPECT_EQ(size(), 12);
}

TEST(TraceDecode, TruncatedRecordEndsDecodingAndKeepsWhatCameBefore) {
  unsigned char buf[8 + 4 + 8];
  TraceRecordHeader h{1, 1, TRACE_NO_STRING, 0};
  memcpy(buf, &h, 8);
  uint32_t w = 5;
  memcpy(buf + 8, &w, 4);
  TraceRecordHeader lying{2, 9, TRACE_NO_STRING, 0};  // claims 36 bytes of words
  memcpy(buf + 12, &lying, 8);
  std::vector<TraceRecord> out;
  EXPECT_EQ(traceDecode(buf, sizeof buf, &out), E_INVAL);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].words, std::vector<uint32_t>{5});
}

}  // namespace
