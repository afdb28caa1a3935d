// Command output, questions and locale strings on the daemon's side: the
// record bytes the handlers' calls produce, their bounds, and the answers
// they accept.

#include "cfgmgr/cmdconn/CmdPrint.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "cfgmgr/cmdconn/CmdLineErr.h"
#include "cfgmgr/cmdconn/CmdPeer.h"

namespace {

struct Built {
  Errno rc;
  Bytes bytes;
};

// A record of format with the arguments given, built as the senders do.
Errno buildRecord(char* buf, int* len, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // The result is held in rc because va_end has to run in this function before it returns.
  const Errno rc = remotePrintFormat(buf, len, CmdRecPrintOut, 0, 0, 0, format, ap);
  va_end(ap);
  return rc;
}

// Runs f on a local buffer and copies out the len bytes it reports. len starts at 0, so a maker
// that fails without setting it yields empty bytes.
Built build(const std::function<Errno(char*, int*)>& f) {
  char buf[CmdRecordMax];
  int len = 0;
  const Errno rc = f(buf, &len);
  return Built{rc, Bytes(buf, buf + len)};
}

CmdPrintParams paramsOf(const Bytes& rec) {
  CmdPrintParams p;
  decodePrintParams(rec.data() + CmdStreamHeaderSize, &p);
  return p;
}

// Everything after the fixed part and the format, whose length includes its NUL. With "%s" the
// arguments start 3 bytes past the fixed part.
Bytes argsOf(const Bytes& rec) {
  const CmdPrintParams p = paramsOf(rec);
  return Bytes(rec.begin() + CmdPrintRecordFixed + p.formatLength, rec.end());
}

// argSize counts the fixed-width bytes, including a 4-byte length for each string, and stringSize
// counts the string bytes with their NULs. For "abc" and "-N" that is 4 + 4 = 8 and 4 + 3 = 7,
// although lengths and strings alternate in args.
struct EncodingCase {
  const char* what;
  std::function<Errno(char*, int*)> make;
  Bytes args;
  int argSize;
  int stringSize;
};

// Numbers travel in big-endian order: %d and %c take 4 bytes, %ld, %lld and %f take 8. A double
// goes as its IEEE 754 bits, so 1.5 starts with 3F F8.
TEST(CmdPrintRecords, ArgumentsTravelAsTheFormatSays) {
  const EncodingCase cases[] = {
      {"two strings",
       [](char* b, int* l) {
         return eprintFormat(b, l, 1, 24, "Value '%s' for option '%s' is incorrect.\n", "abc", "-N");
       },
       cat({be32(4), text0("abc"), be32(3), text0("-N")}), 8, 7},
      {"%ld -1", [](char* b, int* l) { return cprintFormat(b, l, 0, 0, "%ld", -1L); },
       Bytes(8, 0xFF), 8, 0},
      {"%lld", [](char* b, int* l) { return cprintFormat(b, l, 0, 0, "%lld", 0x0102030405060708LL); },
       Bytes{1, 2, 3, 4, 5, 6, 7, 8}, 8, 0},
      {"%d and %c", [](char* b, int* l) { return cprintFormat(b, l, 0, 0, "%5d %c", 7, 'A'); },
       cat({be32(7), be32('A')}), 8, 0},
      {"%f", [](char* b, int* l) { return cprintFormat(b, l, 0, 0, "%.2f", 1.5); },
       Bytes{0x3F, 0xF8, 0, 0, 0, 0, 0, 0}, 8, 0},
      {"%% takes nothing", [](char* b, int* l) { return cprintFormat(b, l, 0, 0, "100%% done\n"); },
       Bytes{}, 0, 0},
  };
  for (const EncodingCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Built r = build(c.make);
    // This has to stop the test on failure, because paramsOf() reads the fixed part without
    // checking that the bytes are there.
    ASSERT_EQ(r.rc, E_OK);
    const CmdPrintParams p = paramsOf(r.bytes);
    EXPECT_EQ(p.argSize, c.argSize);
    EXPECT_EQ(p.stringSize, c.stringSize);
    EXPECT_EQ(argsOf(r.bytes), c.args);
  }
  // Pins the fixed part byte by byte: 2 + 14 + 6 * 4 = 40 bytes. The second byte is the type that
  // record() picks out. After the zeros come set 1, number 24, format length 3 for "%s", argSize 4
  // and stringSize 2 for "x".
  const Built e = build([](char* b, int* l) { return eprintFormat(b, l, 1, 24, "%s", "x"); });
  const Bytes head(e.bytes.begin(), e.bytes.begin() + CmdPrintRecordFixed);
  EXPECT_EQ(head, cat({Bytes{3, 2}, Bytes(14, 0), be32(1), be32(24), be32(3), be32(4), be32(2),
                       be32(0)}));
}

TEST(CmdPrintRecords, ARecordNeverPassesItsBound) {
  // Uncut, the record would need 40 + 6 + 2 * 4 + 2 * 3001 = 6056 bytes, more than CmdRecordMax.
  // The first string still fits whole, so only the second is shortened, and the call succeeds all
  // the same.
  const std::string big(3000, 'x');
  const Built r = build([&](char* b, int* l) {
    return cprintFormat(b, l, 0, 0, "%s|%s", big.c_str(), big.c_str());
  });
  ASSERT_EQ(r.rc, E_OK);
  EXPECT_EQ(r.bytes.size(), static_cast<size_t>(CmdRecordMax));
  const CmdPrintParams p = paramsOf(r.bytes);
  EXPECT_EQ(CmdPrintRecordFixed + p.formatLength + p.argSize + p.stringSize, CmdRecordMax);
  // Each cut string keeps its NUL inside its announced length.
  const Bytes args = argsOf(r.bytes);
  const uint32_t first = getBE32(args.data());
  EXPECT_EQ(first, 3001u);
  // The second length follows the first string directly, at 4 + 3001 = 3005, and the NUL of the
  // first string sits just before it.
  const uint32_t second = getBE32(args.data() + 4 + first);
  EXPECT_EQ(args[4 + first - 1], 0);
  EXPECT_EQ(args.size(), 4 + first + 4 + second);
  EXPECT_EQ(args.back(), 0);

  // A format that does not fit by itself is refused.
  const std::string longFormat(CmdRecordMax, 'y');
  char buf[CmdRecordMax];
  int len;
  EXPECT_EQ(buildRecord(buf, &len, longFormat.c_str()), 7);
}

TEST(CmdPrintRecords, MalformedFormatsAreRefused) {
  // Two of these end right after the percent sign. In "%5%" a width stands before the second
  // percent, which is refused although a plain "%%" is accepted. No arguments are passed, so the
  // refusal must not depend on fetching one.
  for (const char* f : {"%", "abc %", "%5%"}) {
    SCOPED_TRACE(f);
    char buf[CmdRecordMax];
    int len;
    EXPECT_EQ(buildRecord(buf, &len, f), 74);
  }
}

// Descriptors 1 and 2 are refused for questions, whereas -1 stands for no receiver: cedits() and
// cprintf() then report success.
TEST(CmdQuestions, ConsoleDescriptorsTakeNoQuestions) {
  unsigned answer = 9;
  char line[16];
  EXPECT_EQ(cgetyesno(&answer, 1, 1, 1, "ok?"), E_INVAL);
  EXPECT_EQ(cgets(line, sizeof line, 2, 1, 1, "line?"), E_INVAL);
  EXPECT_EQ(cedits(line, sizeof line, 1, "text"), E_INVAL);
  EXPECT_EQ(cedits(line, sizeof line, -1, "text"), E_OK);
  EXPECT_EQ(cprintf(-1, 1, 1, "nothing %d", 1), E_OK);
}

// type, error and value fill the answer header. value announces the length of the text with its
// NUL, so "Hello" goes with 6.
struct TextAnswerCase {
  const char* what;
  uint32_t type, error, value;
  std::string text;
  Errno rc;
  const char* expect;  // null: no text
};

TEST(CmdQuestions, CatalogueTextAnswersAreCheckedAndBounded) {
  const TextAnswerCase cases[] = {
      {"catalogue lacks the message", 6, 0, 6, "mAgIc", E_OK, nullptr},
      {"catalogue text", 6, 0, 6, "Hello", E_OK, "Hello"},
      {"another record type", 5, 0, 6, "Hello", 74, nullptr},
      {"error in the answer", 6, 13, 0, "", 13, nullptr},
      {"text beyond the bound", 6, 0, 5000, "", 74, nullptr},
  };
  for (const TextAnswerCase& c : cases) {
    SCOPED_TRACE(c.what);
    CmdPeer peer;
    peer.answerNext(c.type, c.error, c.value, c.text);
    // Starts as a non-null junk pointer, so the null checks below pass only if the call itself
    // stores null, on its error paths too.
    char* text = reinterpret_cast<char*>(1);
    const Errno rc = get_xlated_nls_str(peer.daemonFd, 1, 203, &text);
    peer.join();
    EXPECT_EQ(peer.lastSeen.type, CmdRecCatalogText);
    EXPECT_EQ(peer.lastSeen.format, "mAgIc");
    EXPECT_EQ(peer.lastSeen.params.number, 203u);
    EXPECT_EQ(rc, c.rc);
    if (c.expect == nullptr) {
      EXPECT_EQ(text, nullptr);
    } else {
      ASSERT_NE(text, nullptr);
      EXPECT_STREQ(text, c.expect);
    }
    // On success the caller owns the text. It may be null when the catalogue lacks the message,
    // which free() accepts.
    if (rc == E_OK) free(text);
  }
}

TEST(CmdQuestions, LinesAndEditsStayWithinTheCallersBuffer) {
  {
    CmdPeer peer;
    // 19 letters and a NUL make 20 bytes for a 10-byte buffer. The reply is refused rather than
    // cut, even though the request had announced a replyLimit of 10.
    peer.answerNext(4, 0, 20, std::string(19, 'a'));
    char line[10];
    EXPECT_EQ(cgets(line, sizeof line, peer.daemonFd, 1, 2, "name? "), 74);
    peer.join();
    EXPECT_EQ(peer.lastSeen.params.replyLimit, 10u);
  }
  {
    CmdPeer peer;
    peer.answerNext(4, 0, 4, "ok\n");
    char line[10];
    EXPECT_EQ(cgets(line, sizeof line, peer.daemonFd, 1, 2, "name? "), E_OK);
    EXPECT_STREQ(line, "ok\n");
  }
  {
    CmdPeer peer;
    peer.answerNext(10, 0, 30, std::string(29, 'e'));
    char buf[16];
    // The text to edit is sent as it stands and not parsed as a format: its trailing percent sign
    // would otherwise be refused, as in "abc %".
    EXPECT_EQ(cedits(buf, sizeof buf, peer.daemonFd, "limits 1%"), 74);
    peer.join();
    EXPECT_EQ(peer.lastSeen.format, "limits 1%");
    EXPECT_EQ(peer.lastSeen.params.replyLimit, 16u);
  }
  {
    CmdPeer peer;
    peer.answerNext(10, 0, 5, "new!");
    char buf[16];
    EXPECT_EQ(cedits(buf, sizeof buf, peer.daemonFd, "old"), E_OK);
    EXPECT_STREQ(buf, "new!");
  }
  // The text to edit has to fit the caller's buffer as well: "too long" needs 9 bytes with its NUL
  // and there are 4.
  char small[4];
  EXPECT_EQ(cedits(small, sizeof small, 99, "too long"), E_INVAL);
}

TEST(CmdQuestions, ClientTermSeesAProgramThatLeft) {
  CmdPeer peer;
  EXPECT_EQ(chk_for_client_term(peer.daemonFd), E_OK);
  // Unread input must not be taken for a program that left, and the check must leave the byte in
  // the stream.
  peer.write(Bytes{1});
  EXPECT_EQ(chk_for_client_term(peer.daemonFd), E_OK);
  peer.closeProgram();
  char b;
  // Pending data comes before the end of a stream, so the byte is drained first. Receiving it also
  // shows that the two checks above did not consume it.
  EXPECT_EQ(recv(peer.daemonFd, &b, 1, 0), 1);
  EXPECT_EQ(chk_for_client_term(peer.daemonFd), 127);
}

struct ErrnoCase {
  Errno err;
  int number;
  const char* text;
};

TEST(CmdLineErrors, ErrnoExplanationsUseTheirCatalogueNumbers) {
  const ErrnoCase cases[] = {
      {217, 48, "Too many disks are unavailable.\n"},
      {218, 48, "Too many disks are unavailable.\n"},
      {12, 50, "Not enough memory to allocate internal data structure.\n"},
      {74, 67, "Error in communications between vlexd daemon and client program.\n"},
      {247, 170, "Too many nodes in cluster (max %d) or file system (max %d).\n"},
      {666, 54, "Some file system data are inaccessible at this time.\nCheck error log for "
                "additional information.\n"},
  };
  for (const ErrnoCase& c : cases) {
    SCOPED_TRACE(c.err);
    CmdPeer peer;
    // Needs no answering thread: the record waits in the socket buffer until record() reads it
    // below.
    EXPECT_EQ(printErrnoMsg(peer.daemonFd, c.err, nullptr), E_OK);
    const SeenRecord r = peer.record();
    EXPECT_EQ(r.type, CmdRecPrintErr);
    EXPECT_EQ(r.params.set, 1u);
    EXPECT_EQ(r.params.number, static_cast<uint32_t>(c.number));
    // The format is compared before any expansion, so the two %d of number 170 are still in it.
    EXPECT_EQ(r.format, c.text);
  }
  // An error without an entry is the program's own text for it.
  CmdPeer peer;
  // Two records follow here. The thread answers the request for the text, in which 219 is asked
  // for as number 28, and the printed record is read only after join(), so that two readers never
  // share the stream. 24 is the 23 letters and the NUL.
  peer.answerNext(7, 0, 24, "No space left on device");
  EXPECT_EQ(printErrnoMsg(peer.daemonFd, 219, nullptr), E_OK);
  peer.join();
  EXPECT_EQ(peer.lastSeen.type, CmdRecErrorText);
  EXPECT_EQ(peer.lastSeen.params.number, 28u);
  const SeenRecord r = peer.record();
  // The program's text travels as an argument of "%s\n", so a percent sign in it is not taken for
  // a conversion.
  EXPECT_EQ(r.format, "%s\n");
  EXPECT_EQ(r.args, cat({be32(24), text0("No space left on device")}));
  EXPECT_EQ(printErrnoMsg(-1, 217, nullptr), E_OK);
}

TEST(CmdLineErrors, MessagesTakeTheirArguments) {
  CmdPeer peer;
  // One code gives two messages: an argument with a leading dash is reported as an option, number
  // 18, and any other as a parameter, number 19. The records queue up in the socket and are read
  // back in the order of the calls.
  printCLEM(peer.daemonFd, CLEM_BAD_ARG, "-x");
  printCLEM(peer.daemonFd, CLEM_BAD_ARG, "x");
  printCLEM(peer.daemonFd, CLEM_VALUE_RANGE, "9", "-n", -1, 5);
  printCLEM(peer.daemonFd, CLEM_TOO_FEW_ARGS);
  SeenRecord r = peer.record();
  EXPECT_EQ(r.params.number, 18u);
  EXPECT_EQ(r.format, "Option '%s' is incorrect.\n");
  r = peer.record();
  EXPECT_EQ(r.params.number, 19u);
  EXPECT_EQ(r.format, "Misplaced or incorrect parameter '%s'.\n");
  r = peer.record();
  EXPECT_EQ(r.params.number, 25u);
  // The bounds are passed as plain ints but travel as 8 bytes each, so -1 becomes eight FF bytes.
  // The strings keep their 4-byte lengths: 2 for "9" and 3 for "-n".
  EXPECT_EQ(r.args, cat({be32(2), text0("9"), be32(3), text0("-n"), Bytes(8, 0xFF),
                         Bytes{0, 0, 0, 0, 0, 0, 0, 5}}));
  r = peer.record();
  EXPECT_EQ(r.params.number, 13u);
  EXPECT_EQ(r.params.argSize, 0);
  EXPECT_EQ(r.format, "Too few arguments specified.\n");
}

}  // namespace
