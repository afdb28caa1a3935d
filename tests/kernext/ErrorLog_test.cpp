// The module's error log, its stop request, its panic and its formatter,
// with the module loaded in-process and the daemon's mailboxes beside it
// (the daemon's side of types 10, 19 and 98 a handler of the test that keeps
// what arrived).

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kernext/kxErrorLog.h"
#include "logger/ErrorLogMB.h"
#include "tasking/ipc/KernelRequestParms.h"
#include "tests/kernext/MailboxWorld.h"

namespace {

using namespace mbtest;
using namespace kext;

// Formats through the module's own _doprnt. The result is copied up to its terminator, so a
// formatter that left none would show here.
std::string fmt(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char out[ASSERT_DATA_SIZE];
  _doprnt(format, ap, out, sizeof out);
  va_end(ap);
  return out;
}

// The formatter departs from printf in places: %x prints capitals, %D is a decimal, and a lone %
// at the end is dropped. Zero padding goes behind the sign, which counts in the width: -42 in five
// places is -0042. A negative int prints as its 32 bits in hex and octal.
TEST(KernelFormatter, ConversionsPadWidthAndLengthsAsThePartSays) {
  struct Row {
    std::string got, want;
  } rows[] = {
      {fmt("%d", -5), "-5"},
      {fmt("%5d|", 42), "   42|"},
      {fmt("%05d", -42), "-0042"},
      {fmt("%*d", 4, 7), "   7"},
      {fmt("%x %X", 255, 0xABCu), "FF ABC"},
      {fmt("%x", -1), "FFFFFFFF"},
      {fmt("%o", -1), "37777777777"},
      {fmt("%o", 8), "10"},
      {fmt("%u", 4000000000u), "4000000000"},
      {fmt("%D", 12), "12"},
      {fmt("%lld", -9000000000LL), "-9000000000"},
      {fmt("%llx", 0x123456789ABCull), "123456789ABC"},
      {fmt("%ld", 77L), "77"},
      {fmt("%c%c", 'o', 'k'), "ok"},
      {fmt("[%s]", "text"), "[text]"},
      {fmt("%q%d", 3), "3"},  // another letter writes nothing, takes no argument
      {fmt("100%"), "100"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want);
  const std::string long600(600, 'x');
  EXPECT_EQ(strlen(logAssertData("%s", long600.c_str())), ASSERT_DATA_SIZE - 1) << "never past its buffer";
}

// The specific entry's data, packed as the format says.
std::vector<uint8_t> packed(const char* format, ...) {
  // Only the first dataLength bytes are returned, so comparing two results checks the packed
  // length as well as the bytes.
  MBELogSpecParms p{};
  va_list ap;
  va_start(ap, format);
  FillMailboxLogSpec(&p, format, ap);
  va_end(ap);
  return std::vector<uint8_t>(p.data, p.data + p.dataLength);
}

std::string text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Each field's width is rounded up to a multiple of 4, and text is filled with blanks: "abc" under
// %5s gives 8 bytes, three letters and five blanks. Longer text is cut at the rounded width, not
// at 5. A %s without a width takes 64 bytes, and %8h copies raw bytes.
TEST(KernelLogSpecific, FieldsArePackedInTheirWidthsRoundedUpToFourBytes) {
  const int32_t seven = 7;
  EXPECT_EQ(packed("%d", 7), std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&seven),
                                                  reinterpret_cast<const uint8_t*>(&seven) + 4));
  EXPECT_EQ(text(packed("%5s", "abc")), "abc     ") << "width 5 is an 8-byte field";
  EXPECT_EQ(text(packed("%5s", "abcdefghij")), "abcdefgh");
  EXPECT_EQ(packed("%s", "a").size(), 64u);
  const char sense[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(packed("%8h", sense), std::vector<uint8_t>(sense, sense + 8));
  // "%h" without a width takes its argument and packs nothing: the next
  // field is the one after it.
  EXPECT_EQ(packed("%h%d", sense, 7), packed("%d", 7));
  EXPECT_EQ(packed("text %z %d", 7), packed("%d", 7)) << "another letter takes no argument";
  EXPECT_EQ(packed("%2000s", "x").size(), static_cast<size_t>(ELOG_MB_DATA_SIZE)) << "cut at the area's end";
}

// The fields are joined by colons, and missing data leaves its field empty, hence the two colons
// before "e". The last case gives two texts of 5000 characters each and must still end inside the
// buffer.
TEST(KernelPanic, TheMessageNamesTheFilesLastComponentAndStaysTerminated) {
  char buf[PANIC_MSG_SIZE];
  const std::string msg = formatPanicMessage(buf, sizeof buf, "x == y", "/a/b/kernext/kxFile.C", 12, 5, 6, "d=3");
  char symbols[32];
  // The address of Symbol_table is known only at run time, so the expected text is built from it:
  // at least eight hex digits, in capitals.
  snprintf(symbols, sizeof symbols, "%08lX", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&Symbol_table)));
  EXPECT_EQ(msg, std::string("kxFile.C:12:5:6:") + symbols + ":d=3:x == y");
  const std::string noData = formatPanicMessage(buf, sizeof buf, "e", "plain.C", 1, 0, 0, nullptr);
  EXPECT_EQ(noData, std::string("plain.C:1:0:0:") + symbols + "::e");
  const std::string huge(5000, 'a');
  formatPanicMessage(buf, sizeof buf, huge.c_str(), "f", 1, 0, 0, huge.c_str());
  EXPECT_EQ(strlen(buf), PANIC_MSG_SIZE - 1);
}

// Each statement runs in a child process, so its exit does not end the test program. A failed
// assertion prints its own line with the full path and then panics with the last component only;
// the pattern allows other output between the two.
TEST(KernelPanicDeathTest, APanicStopsTheProcessWithItsMessage) {
  EXPECT_EXIT(DoPanic("x == y", "/src/kxFile.C", 12, 5, 6, "d=3"), ::testing::ExitedWithCode(CXI_PANIC_EXIT),
              "vlex: panic: kxFile.C:12:5:6:[0-9A-F]+:d=3:x == y");
  EXPECT_EXIT(kext::logAssertFailed(2, "/src/kxOther.C", 40, 0, 0, 0, nullptr, "p != nullptr"),
              ::testing::ExitedWithCode(CXI_PANIC_EXIT),
              "ORVO logAssertFailed: p != nullptr file /src/kxOther.C line 40(.|\n)*vlex: panic: kxOther.C:40:");
}

// The handlers copy the parameters here under m, and the tests take the same lock to read them.
// SetUp does not reset it, so calls adds up over the tests of one process.
struct Seen {
  std::mutex m;
  int calls[N_MAILBOX_MSG_TYPES] = {};
  MBELogGenParms gen{};
  MBELogSpecParms spec{};
  MBDaemonToDieParms die{};
} seen;

// The parameters are copied before the result is set, so seen.gen holds what arrived. E_IO is an
// answer the test can recognise as the daemon's.
void genHandler(Mailbox* mb) {
  std::lock_guard<std::mutex> g(seen.m);
  seen.calls[MB_ELOG_GEN]++;
  seen.gen = *reinterpret_cast<MBELogGenParms*>(mb->parms());
  reinterpret_cast<MBELogGenParms*>(mb->parms())->result = E_IO;
}
void specHandler(Mailbox* mb) {
  std::lock_guard<std::mutex> g(seen.m);
  seen.calls[MB_ELOG_SPEC]++;
  seen.spec = *reinterpret_cast<MBELogSpecParms*>(mb->parms());
}
// E_NOSYS marks an answer that really came from here: the second assertion gets E_OK without a
// request.
void dieHandler(Mailbox* mb) {
  std::lock_guard<std::mutex> g(seen.m);
  seen.calls[MBDaemonToDieType]++;
  seen.die = *reinterpret_cast<MBDaemonToDieParms*>(mb->parms());
  reinterpret_cast<MBDaemonToDieParms*>(mb->parms())->result = E_NOSYS;
}

class KernelErrorLog : public ModuleAndDaemon {
 protected:
  // AssertedTh must be 0 before a test, since callDaemonToDie sends its request for the first
  // assertion only. TearDown clears it again so that a recorded assertion does not silence a later
  // test.
  void SetUp() override {
    ModuleAndDaemon::SetUp();
    AssertedTh = 0;
    start(2, [] {
      Mailbox::registerHandler(MB_ELOG_GEN, MBKernelWorker, genHandler, sizeof(Mailbox) + sizeof(MBELogGenParms),
                               ThNameKernelLogGenIF, sendReply);
      Mailbox::registerHandler(MB_ELOG_SPEC, MBKernelWorker, specHandler,
                               sizeof(Mailbox) + sizeof(MBELogSpecParms), ThNameKernelLogSpecIF, sendReply);
      // The stop request is registered under a class of its own, MBKernelDaemonToDie, while the
      // two log types share the kernel worker class.
      Mailbox::registerHandler(MBDaemonToDieType, MBKernelDaemonToDie, dieHandler,
                               sizeof(Mailbox) + sizeof(MBDaemonToDieParms), ThNameTellDaemonToDie, sendReply);
    });
  }
  void TearDown() override {
    ModuleAndDaemon::TearDown();
    AssertedTh = 0;
  }
  template <typename F>
  Errno onKernel(F body) {
    Errno rc = -1;
    KernelThread k([&] { rc = body(); });
    k.join();
    return rc;
  }
};

// The path is cut at its front, so the file's name survives; the texts are cut at their end. The
// data text keeps 226 of its 300 characters, and the shorter expression text arrives whole.
TEST_F(KernelErrorLog, AGenericEntryCarriesTheLast32CharactersOfThePathAndTextsCut) {
  const std::string path = "/very/long/source/tree/of/the/module/kernext/kxSomething.C";
  const std::string t1(300, 'a'), t2 = "second";
  EXPECT_EQ(onKernel([&] { return logGenIF(1, path.c_str(), 88, 22, 9, t1.c_str(), t2.c_str(), 0xFF000005u); }),
            E_IO)
      << "the daemon's status";
  std::lock_guard<std::mutex> g(seen.m);
  EXPECT_EQ(std::string(seen.gen.fileName), path.substr(path.size() - 32));
  EXPECT_EQ(seen.gen.lineNumber, 88);
  EXPECT_EQ(seen.gen.returnCode, 22);
  EXPECT_EQ(seen.gen.reasonCode, 9);
  EXPECT_EQ(seen.gen.tag, 0xFF000005u);
  EXPECT_EQ(strlen(seen.gen.dataText), 226u);
  EXPECT_EQ(std::string(seen.gen.exprText), t2);
}

// The number takes 4 bytes and %5s takes 8, so dataLength is 12 and the text starts at offset 4.
// The blank between the two conversions packs nothing.
TEST_F(KernelErrorLog, ASpecificEntryPacksItsArgumentsBehindItsIdAndCode) {
  EXPECT_EQ(onKernel([] { return LOGSPECIFIC(0, 0x11223344u, 28, "%d %5s", 9, "vol"); }), E_OK);
  std::lock_guard<std::mutex> g(seen.m);
  EXPECT_EQ(seen.spec.errorId, 0x11223344u);
  EXPECT_EQ(seen.spec.tag, 28u);
  EXPECT_EQ(seen.spec.dataLength, 12u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(seen.spec.data + 4), 8), "vol     ");
}

// The second call returns E_OK without reaching the handler, so seen.die still holds the first
// assertion's file and line. Of the 600 characters, 511 arrive.
TEST_F(KernelErrorLog, OnlyTheFirstAssertionAsksTheDaemonToStopAndItsTextsAreCut) {
  const std::string longText(600, 'e');
  EXPECT_EQ(onKernel([&] { return callDaemonToDie("/src/kxA.C", 10, 1, 2, "data", longText.c_str()); }),
            E_NOSYS);
  EXPECT_EQ(onKernel([&] { return callDaemonToDie("/src/kxB.C", 20, 1, 2, nullptr, "again"); }), E_OK);
  std::lock_guard<std::mutex> g(seen.m);
  EXPECT_EQ(seen.calls[MBDaemonToDieType], 1) << "a second assertion sends no second stop";
  EXPECT_EQ(std::string(seen.die.file), "/src/kxA.C");
  EXPECT_EQ(seen.die.line, 10);
  EXPECT_EQ(std::string(seen.die.assertionText), longText.substr(0, 511));
  EXPECT_EQ(std::string(seen.die.dataText), "data");
  EXPECT_NE(AssertedTh, 0u);
}

// The top byte is the mark and the count runs below it. The second check needs the two calls to
// follow each other with no other tag taken between them.
TEST(KernelLogTags, TagsCountUpWithTheKernelsMark) {
  const uint32_t a = logGetTag(), b = logGetTag();
  EXPECT_EQ(a & 0xFF000000u, 0xFF000000u);
  EXPECT_EQ(b, a + 1);
}

}  // namespace
