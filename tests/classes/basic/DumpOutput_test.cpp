/*
 * Checks where dump text goes and when it is sent. A stream set for the thread takes everything;
 * without one, text for the connection of the top buffer collects there, and text for another
 * connection goes to the printer at once. Buffers nest: dprintfInit pushes one, and dprintfTerm
 * sends what is left and pops it. The tests replace the printer with one that records each send in
 * a shared list, so both the content and the order of sends can be compared.
 */
#include "classes/basic/DumpOutput.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

std::vector<std::pair<int, std::string>> sent;

// Copies the text, so an entry stays valid after the dump buffer is reused. Its 0 is what dcprintf
// returns for a send at once.
Errno capture(int connection, const char* text) {
  sent.emplace_back(connection, text);
  return 0;
}

class DumpOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sent.clear();
    setDumpConnPrinter(capture);
  }
  // Pops the buffers a test left behind while the recording printer is still installed, since
  // dprintfTerm may send their remaining text.
  void TearDown() override {
    while (threadDumpBuffer() != nullptr) dprintfTerm();
    setThreadDumpStream(nullptr);
    setDumpConnPrinter(nullptr);
  }
  using Sent = std::vector<std::pair<int, std::string>>;
};

TEST_F(DumpOutputTest, NowhereToGoFailsWithENOENT) {
  errno = 0;
  EXPECT_EQ(dprintf("lost %d\n", 1), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(dcprintf(-1, "lost\n"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(sent.empty());
}

TEST_F(DumpOutputTest, StreamTakesEverythingWhileSet) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  dprintfInit(7);
  setThreadDumpStream(f);
  EXPECT_EQ(dprintf("a%d", 1), 2);
  dcprintf(7, "b");
  dcprintf(9, "c");
  dcflush(7);
  dprintfFlush();
  setThreadDumpStream(nullptr);
  // Closing the memory stream brings buf and len up to date, so it has to come before the text is
  // read; buf is then the caller's to free.
  fclose(f);
  EXPECT_EQ(std::string(buf, len), "a1bc");
  free(buf);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(threadDumpBuffer()->pos, 0u);
}

TEST_F(DumpOutputTest, BufferCollectsItsConnectionAndOthersGoAtOnce) {
  dprintfInit(7);
  EXPECT_EQ(dprintf("a"), 1);
  EXPECT_EQ(dcprintf(7, "b%s", "c"), 2);
  EXPECT_EQ(dcprintf(8, "other"), 0);  // the printer's result
  EXPECT_EQ(sent, (Sent{{8, "other"}}));
  dcflush(8);  // not the buffer's connection
  EXPECT_EQ(sent.size(), 1u);
  dcflush(7);
  EXPECT_EQ(sent, (Sent{{8, "other"}, {7, "abc"}}));
  dcprintf(7, "d");
  dprintfTerm();
  EXPECT_EQ(sent.back(), (std::pair<int, std::string>{7, "d"}));
  EXPECT_EQ(threadDumpBuffer(), nullptr);
}

TEST_F(DumpOutputTest, WithoutBufferAConnectionIsSentAtOnce) {
  EXPECT_EQ(dcprintf(5, "now %d", 3), 0);
  EXPECT_EQ(dcprintf(5, "%s", ""), 0);  // empty text sends nothing
  dcflush(5);
  EXPECT_EQ(sent, (Sent{{5, "now 3"}}));
  // What a send at once gives is the call's result.
  setDumpConnPrinter([](int, const char*) -> Errno { return 74; });
  EXPECT_EQ(dcprintf(5, "lost %d", 4), 74);
}

TEST_F(DumpOutputTest, FlushesBeforeTheTextWouldReach3991Bytes) {
  dprintfInit(7);
  std::string half(1995, 'h');
  dprintf("%s", half.c_str());
  dprintf("%s", half.c_str());  // 3990 bytes: still fits
  EXPECT_TRUE(sent.empty());
  // One more byte would make 3991, so the 3990 bytes are sent first and the buffer then holds only
  // the new text.
  dprintf("x");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second, half + half);
  EXPECT_STREQ(threadDumpBuffer()->text, "x");
}

TEST_F(DumpOutputTest, OneCallIsCutTo2047Characters) {
  dprintfInit(7);
  std::string big(3000, 'b');
  EXPECT_EQ(dprintf("%s", big.c_str()), 2047);
  EXPECT_EQ(dcprintf(8, "%s", big.c_str()), 0);
  dprintfTerm();
  ASSERT_EQ(sent.size(), 2u);
  // The direct send to 8 comes first; the buffer's text follows only at dprintfTerm.
  EXPECT_EQ(sent[0].second.size(), 2047u);
  EXPECT_EQ(sent[1].second.size(), 2047u);
}

TEST_F(DumpOutputTest, BufferWithoutConnectionNeverOverflows) {
  dprintfInit(-1);
  std::string piece(1000, 'p');
  // 20000 bytes go in, far more than the buffer holds. With no connection to send to, old text is
  // dropped, yet each call still returns its full length.
  for (int i = 0; i < 20; i++) EXPECT_EQ(dprintf("%s", piece.c_str()), 1000);
  EXPECT_LT(threadDumpBuffer()->pos, 3991u);
  dprintfTerm();
  EXPECT_TRUE(sent.empty());
}

TEST_F(DumpOutputTest, NestedDumpsUseTheTopBuffer) {
  dprintfInit(7);
  dprintf("outer ");
  dprintfInit(9);
  dprintf("inner");
  dcprintf(7, "direct");  // 7's buffer is not on top
  dprintfTerm();
  dprintf("again");
  dprintfTerm();
  // Text for 7 overtakes "outer " because 9's buffer is on top at that moment; once that is
  // popped, "again" joins the text already waiting for 7.
  EXPECT_EQ(sent, (Sent{{7, "direct"}, {9, "inner"}, {7, "outer again"}}));
}

}  // namespace
