// The program's end of a command dialogue (the client library) against a
// scripted daemon on another thread. The daemon's records are built by the
// daemon's own code, so each side is tested against the other.

#include "cfgmgr/cmdclient/CmdClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cfgmgr/cmdclient/ClientRecords.h"
#include "cfgmgr/cmdconn/CmdPrint.h"
#include "cfgmgr/cmdproto/CmdRecords.h"
#include "classes/basic/Catalog.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Plays both ends of a dialogue over a loopback socket: runDialogue works on the test's thread,
// and a function using DaemonEnd acts as the daemon on a second one. The client listens and the
// daemon connects; greeting, proof and MAC pass first, then records go one way and answers the
// other. A CmdRecDone record ends the exchange, and its value becomes runDialogue's result.
// Temporary files take the place of the program's input and output streams, so what was printed
// can be compared afterwards. What the daemon thread stores in a test's variables is read after
// that thread has been joined.
constexpr int Pid = 4242;
constexpr uint64_t Token = 0x1122334455667788ull;
constexpr uint32_t Session = 7;
constexpr int Code = 26;

// The defaults suit a plain daemon record for this client; rawRecord passes pid 0 instead.
Bytes header(uint8_t type, uint32_t value = 0, uint32_t pid = Pid) {
  CmdStreamHeader h;
  h.type = type;
  h.value = value;
  h.pid = pid;
  Bytes b(CmdStreamHeaderSize);
  encodeStreamHeader(h, b.data());
  return b;
}

Bytes greeting(uint64_t nonce, uint32_t pid = Pid) {
  Bytes b(CmdStreamHeaderSize);
  encodeStreamHeader(cmdGreeting(nonce, pid), b.data());
  return b;
}

// A print or question record as the daemon builds it.
Bytes printRecord(int type, int set, int number, int maxAnswer, const char* format, ...) {
  // remotePrintFormat fills this buffer and reports through len how much of it counts.
  char buf[CmdRecordMax];
  int len = 0;
  va_list ap;
  va_start(ap, format);
  const Errno rc = remotePrintFormat(buf, &len, type, maxAnswer, set, number, format, ap);
  va_end(ap);
  EXPECT_EQ(rc, E_OK);
  return Bytes(buf, buf + len);
}

// A record with the given parameters and raw bytes after them.
Bytes rawRecord(uint8_t type, const CmdPrintParams& p, const Bytes& rest) {
  // The order on the wire is stream header, encoded parameters, then the raw bytes. Nothing checks
  // that the parameters agree with those bytes, which is what the malformed cases need.
  Bytes b = header(type, 0, 0);
  Bytes params(CmdPrintParamsSize);
  encodePrintParams(p, params.data());
  b.insert(b.end(), params.begin(), params.end());
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

// The value is not derived from the text. For a text answer the caller must pass its length
// including the NUL, such as 7 for "hello\n".
Bytes answer(uint32_t type, uint32_t error, uint32_t value, const std::string& text = "",
             bool nul = true) {
  Bytes b(CmdAnswerHeaderSize);
  encodeAnswerHeader(CmdAnswerHeader{type, error, value}, b.data());
  b.insert(b.end(), text.begin(), text.end());
  if (nul && !text.empty()) b.push_back(0);
  return b;
}

// The scripted daemon's end of one connection.
class DaemonEnd {
 public:
  explicit DaemonEnd(uint16_t port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection leaves fd at -1. The other methods then do nothing, and a test can
    // check fd to see that nobody was listening.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~DaemonEnd() {
    if (fd >= 0) close(fd);
  }
  void send(const Bytes& b) const {
    // The program may already have closed its end. MSG_NOSIGNAL turns that into an error return in
    // place of a SIGPIPE that would kill the test process.
    if (fd >= 0) ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
  }
  // Blocks until n bytes have come or the connection ends, and then returns what there is. A short
  // result therefore means the program closed early, and asking for too much waits for that close.
  Bytes read(size_t n) const {
    Bytes b(n);
    size_t got = 0;
    // TCP keeps no record borders, so one recv may deliver part of an answer.
    while (fd >= 0 && got < n) {
      const ssize_t r = recv(fd, b.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    b.resize(got);
    return b;
  }
  // The daemon's side of the handshake with token: whether the program's
  // proof holds for it. The program's proof is kept in proof.
  bool handshake(uint64_t token = Token, uint32_t pid = Pid) {
    // The nonce goes out in the greeting and is needed again twice: to check the program's proof
    // and to compute the daemon's MAC.
    const uint64_t nonce = cmdNonce();
    send(greeting(nonce, pid));
    proof = read(CmdProofSize);
    if (proof.size() != static_cast<size_t>(CmdProofSize)) return false;
    uint64_t programNonce = 0;
    // The program's own nonce is taken out of its proof here; the MAC below covers it, so the MAC
    // fits this connection alone.
    const bool valid = programProofValid(proof.data(), token, nonce, pid, &programNonce);
    Bytes mac(CmdMacSize);
    cmdMac(CmdSide::Daemon, token, programNonce, nonce, pid, mac.data());
    // Sent even if the proof did not hold, so that a stranger with a wrong token gets as far as
    // having its own MAC judged.
    send(mac);
    return valid;
  }
  // Whether the program closed (or reset) the connection.
  bool closedByProgram() const {
    char c;
    // Blocks until the program closes or sends something. Tests also call it just to keep this end
    // open, because leaving first would look like a lost connection.
    return fd >= 0 && recv(fd, &c, 1, 0) <= 0;
  }
  int fd = -1;
  Bytes proof;
};

uint32_t sessionUnchanged() { return Session; }
uint32_t sessionChanged() { return Session + 1; }
// Counts calls of countedSession. It is a global because sessionNow takes no arguments; the
// client's own field of the same name is the limit it is compared with.
int rechecks = 0;
uint32_t countedSession() {
  rechecks++;
  return Session;
}

// Tests with several cases call TearDown and SetUp by hand between them, which gives each case a
// new listener and empty streams.
class Dialogue : public testing::Test {
 protected:
  void SetUp() override {
    // The listening socket comes first because port() reads the address it was given.
    ASSERT_EQ(setupListen(&c), 0);
    c.pid = Pid;
    c.token = Token;
    c.sessionId = Session;
    c.sessionNow = sessionUnchanged;
    c.in = tmpfile();
    c.out = tmpfile();
    c.err = tmpfile();
  }
  void TearDown() override {
    endDialogue(&c, 0);
    fclose(c.in);
    fclose(c.out);
    fclose(c.err);
    // The editor test sets this variable, and it would otherwise stay for later tests in the
    // process.
    unsetenv("EDITOR");
  }
  void input(const std::string& text) {
    fputs(text.c_str(), c.in);
    // The rewind lets the client read from the start; C also requires a repositioning between
    // writing and reading one stream.
    rewind(c.in);
  }
  // Reads the whole stream from its beginning, so calling it twice gives the same text.
  static std::string text(FILE* f) {
    fflush(f);
    rewind(f);
    std::string s;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
  }
  std::string out() { return text(c.out); }
  std::string err() { return text(c.err); }
  uint16_t port() const { return ntohs(c.listenAddr.sin_port); }

  // The dialogue on this thread while daemon plays the daemon on another,
  // from a greeted connection.
  int converse(const std::function<void(DaemonEnd&)>& daemon, std::vector<std::string> args = {"prog"},
               CmdCallbackStep callback = nullptr) {
    // The pointers lead into the strings of args, which is a by-value parameter and so lives until
    // the dialogue is over. The closing null matches the argv of main.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Read before the thread starts, because runDialogue may replace the listener in c while the
    // daemon thread runs.
    const uint16_t p = port();
    std::thread t([&daemon, p] {
      DaemonEnd d(p);
      EXPECT_TRUE(d.handshake());
      daemon(d);
    });
    const int rc = runDialogue(&c, Code, static_cast<int>(args.size()), argv.data(), callback);
    // The join comes before the return, since the thread holds a reference to daemon and to
    // whatever that captured.
    t.join();
    return rc;
  }

  CmdClient c;
};

TEST_F(Dialogue, ArgumentRecordIsTheVectorAndItsZeroBytes) {
  Bytes seen;
  const int rc = converse(
      [&](DaemonEnd& d) {
        d.send(header(CmdRecArgs));
        // 16 bytes of header and 13 of data: "prog", "a" and "bc" with their NULs take 5 + 2 + 3 =
        // 10, and three more zero bytes follow.
        seen = d.read(16 + 13);
        d.send(header(CmdRecDone, 0));
      },
      {"prog", "a", "bc"});
  EXPECT_EQ(rc, 0);
  Bytes expect(CmdDataHeaderSize);
  // The fields are the command code, the argument count 3, the data length 13 and the pid.
  encodeDataHeader(CmdDataHeader{Code, 3, 13, Pid}, expect.data());
  for (char ch : std::string("prog\0a\0bc\0\0\0\0", 13)) expect.push_back(static_cast<uint8_t>(ch));
  EXPECT_EQ(seen, expect);
}

// One input and what it must lead to. Value 1 is yes, 0 no and 2 no to all; an error of 0xFFFFFFFF
// reports the end of the input.
struct YesNoCase {
  const char* input;
  uint32_t error;
  uint32_t value;
  int incorrect;  // "Incorrect response" lines
  int asked;      // times the question shows
};

TEST_F(Dialogue, YesNoAnswers) {
  // Abbreviations count, but case matters: "Y" is refused and the question comes again. Blank
  // lines repeat the question without a complaint, so two of them before "yes" make it show three
  // times.
  const YesNoCase cases[] = {
      {"y\n", 0, 1, 0, 1},       {"ye\n", 0, 1, 0, 1},        {"yes\n", 0, 1, 0, 1},
      {"n\n", 0, 0, 0, 1},       {"no please\n", 0, 0, 0, 1}, {"noa\n", 0, 2, 0, 1},
      {"noall\n", 0, 2, 0, 1},   {"Y\ny\n", 0, 1, 1, 2},      {"yess\nno\n", 0, 0, 1, 2},
      {"\n \t\nyes\n", 0, 1, 0, 3}, {"", 0xFFFFFFFFu, 0, 0, 1},
  };
  for (const YesNoCase& k : cases) {
    SCOPED_TRACE(k.input);
    TearDown();
    SetUp();
    input(k.input);
    Bytes got;
    EXPECT_EQ(converse([&](DaemonEnd& d) {
                d.send(printRecord(CmdRecYesNo, 1, 99, 0, "Delete %s? ", "fs0"));
                got = d.read(CmdAnswerHeaderSize);
                d.send(header(CmdRecDone, 0));
              }),
              0);
    EXPECT_EQ(got, answer(CmdRecYesNo, k.error, k.value));
    const std::string e = err();
    size_t asked = 0;
    // Moving on by one character after each hit counts every showing of the question.
    for (size_t p = e.find("Delete fs0? "); p != std::string::npos; p = e.find("Delete fs0? ", p + 1))
      asked++;
    EXPECT_EQ(asked, static_cast<size_t>(k.asked)) << e;
    // Compared as present or absent: a count above zero asks for at least one such line, and zero
    // for none.
    EXPECT_EQ(e.find("Incorrect response") != std::string::npos, k.incorrect > 0) << e;
  }
}

TEST_F(Dialogue, LineAnswersKeepTheirNewline) {
  // The second line has 16 letters, more than the limit of 10 used for it below, so it must be
  // split over two answers.
  input("hello\nabcdefghijklmnop\n");
  Bytes first, second, third, fourth;
  EXPECT_EQ(converse([&](DaemonEnd& d) {
              d.send(printRecord(CmdRecLine, 1, 98, 64, "Name: "));
              first = d.read(CmdAnswerHeaderSize + 7);
              d.send(printRecord(CmdRecLine, 1, 98, 10, "Name: "));
              // A limit of 10 includes the NUL, so nine letters arrive. The remaining "jklmnop\n"
              // stays in the input and answers the next question: 8 characters and the NUL make 9.
              second = d.read(CmdAnswerHeaderSize + 10);
              d.send(printRecord(CmdRecLine, 1, 98, 10, "Name: "));
              third = d.read(CmdAnswerHeaderSize + 9);
              d.send(printRecord(CmdRecLine, 1, 98, 10, "Name: "));
              // The input is used up by now, so this answer is a bare header with the error.
              fourth = d.read(CmdAnswerHeaderSize);
              d.send(header(CmdRecDone, 0));
            }),
            0);
  EXPECT_EQ(first, answer(CmdRecLine, 0, 7, "hello\n"));
  EXPECT_EQ(second, answer(CmdRecLine, 0, 10, "abcdefghi"));
  EXPECT_EQ(third, answer(CmdRecLine, 0, 9, "jklmnop\n"));
  EXPECT_EQ(fourth, answer(CmdRecLine, 0xFFFFFFFFu, 0));
  // Line questions are shown on the output stream, while the yes/no questions above are looked for
  // on the error stream.
  EXPECT_EQ(out(), "Name: Name: Name: Name: ");
}

TEST_F(Dialogue, TextRequestsAnswerUpTo126Characters) {
  // With its NUL the first text takes 127 bytes and fits; one letter more is answered with error
  // 12 and no text.
  const std::string t126(126, 'a'), t127(127, 'b');
  std::vector<Bytes> got;
  EXPECT_EQ(converse([&](DaemonEnd& d) {
              // Each pair holds the answer's full size and the request. The size must be exact,
              // because read waits for that many bytes.
              const std::pair<int, Bytes> asks[] = {
                  {CmdAnswerHeaderSize + 127, printRecord(CmdRecCatalogText, 0, 0, 0, t126.c_str())},
                  {CmdAnswerHeaderSize, printRecord(CmdRecCatalogText, 0, 0, 0, t127.c_str())},
                  {CmdAnswerHeaderSize + 6, printRecord(CmdRecCatalogText, 1, 9999, 0, "mAgIc")},
                  {CmdAnswerHeaderSize + 4, printRecord(CmdRecLocaleText, 0, ULMO_YESSTR, 0, "\n")},
                  {CmdAnswerHeaderSize + 26, printRecord(CmdRecErrorText, 0, 2, 0, "\n")},
              };
              for (const auto& [n, rec] : asks) {
                d.send(rec);
                got.push_back(d.read(static_cast<size_t>(n)));
              }
              d.send(header(CmdRecDone, 0));
            }),
            0);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], answer(CmdRecCatalogText, 0, 127, t126));
  EXPECT_EQ(got[1], answer(CmdRecCatalogText, 12, 0));
  // The answer is the text sent along in the request, which serves as the default for message
  // 9999.
  EXPECT_EQ(got[2], answer(CmdRecCatalogText, 0, 6, "mAgIc"));
  EXPECT_EQ(got[3], answer(CmdRecLocaleText, 0, 4, "yes"));
  // The request carries error number 2, whose text has 25 characters, so the length with the NUL
  // is 26.
  EXPECT_EQ(got[4], answer(CmdRecErrorText, 0, 26, "No such file or directory"));
}

TEST_F(Dialogue, MessagesAreFormattedInTheProgram) {
  EXPECT_EQ(converse([&](DaemonEnd& d) {
              // The format and its arguments travel apart and are joined by the program, so a
              // width such as %5.1f must take effect there: 42.5 becomes " 42.5".
              d.send(printRecord(CmdRecPrintOut, 0, 0, 0, "%s has %d disks (%5.1f%%)\n", "fs1", 3, 42.5));
              // 1234567890123 does not fit in 32 bits, so it shows that %lld arguments keep their
              // full width on the way.
              d.send(printRecord(CmdRecPrintOut, 0, 0, 0, "[%-4s|%04x|%c|%lld]\n", "ab", 255, 'Z',
                                 1234567890123LL));
              d.send(printRecord(CmdRecPrintErr, 0, 0, 0, "%ld %lu\n", -1L, 5UL));
              d.send(header(CmdRecDone, 0));
            }),
            0);
  EXPECT_EQ(out(), "fs1 has 3 disks ( 42.5%)\n[ab  |00ff|Z|1234567890123]\n");
  EXPECT_EQ(err(), "-1 5\n");
}

struct MalformedCase {
  const char* what;
  Bytes record;
};

TEST_F(Dialogue, MalformedRecordsEndWith74) {
  // formatLength includes the NUL, so "%s" counts as 3. argSize covers the encoded arguments and
  // stringSize the string bytes after them.
  auto params = [](int formatLength, int argSize, int stringSize) {
    CmdPrintParams p;
    p.formatLength = formatLength;
    p.argSize = argSize;
    p.stringSize = stringSize;
    return p;
  };
  // Copies the terminating NUL as well; the cases about a missing NUL spell out their bytes
  // instead.
  auto fmt = [](const char* f) { return Bytes(f, f + strlen(f) + 1); };
  auto join = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Each record breaks one rule of the format. In "string beyond its space" the argument announces
  // 5 bytes while stringSize allows 3; in "string without NUL" the sizes agree but the last byte
  // is a letter.
  const MalformedCase cases[] = {
      {"%n conversion", rawRecord(1, params(4, 4, 0), join(fmt("%nd"), Bytes(4, 0)))},
      {"* width", rawRecord(1, params(4, 4, 0), join(fmt("%*d"), Bytes(4, 0)))},
      {"positional", rawRecord(1, params(5, 4, 0), join(fmt("%1$d"), Bytes(4, 0)))},
      {"string beyond its space", rawRecord(1, params(3, 4, 3), join(fmt("%s"), Bytes{0, 0, 0, 5, 'a', 'b', 'c', 'd', 0}))},
      {"string without NUL", rawRecord(1, params(3, 4, 2), join(fmt("%s"), Bytes{0, 0, 0, 2, 'a', 'b'}))},
      {"conversion without arguments", rawRecord(1, params(3, 0, 0), fmt("%d"))},
      {"no format", rawRecord(1, params(0, 0, 0), Bytes{})},
      {"format without NUL", rawRecord(1, params(2, 0, 0), Bytes{'h', 'i'})},
      {"format ends in %", rawRecord(2, params(3, 4, 0), join(fmt("a%"), Bytes(4, 0)))},
      {"record type 0", header(0)},
      {"record type 14", header(14)},
      {"no record mark", Bytes(16, 0)},
  };
  for (const MalformedCase& k : cases) {
    SCOPED_TRACE(k.what);
    TearDown();
    SetUp();
    EXPECT_EQ(converse([&](DaemonEnd& d) {
                d.send(k.record);
                // Holding the connection open until the program closes it makes sure that 74 is
                // the program's own verdict and not the effect of a lost daemon.
                d.closedByProgram();
              }),
              74);
    EXPECT_EQ(err(), "Unexpected message from file system daemon.\n");
    // Nothing may be printed from a bad record, not even the part before the fault, such as the
    // "a" of "a%".
    EXPECT_EQ(out(), "");
  }
}

TEST_F(Dialogue, ReconnectRecordsAndCallbackSteps) {
  // Record 13 goes to the callback; without one it is passed over.
  EXPECT_EQ(converse([](DaemonEnd& d) {
              // With no callback given, this record must not end the dialogue: the result is the 3
              // of the record after it.
              d.send(header(CmdRecCallback, 5, 0));
              d.send(header(CmdRecDone, 3));
            }),
            3);
  TearDown();
  SetUp();
  // Static storage lets the lambda below use the variable without capturing it.
  static uint32_t seenValue = 0;
  EXPECT_EQ(converse(
                [](DaemonEnd& d) {
                  // The callback returns 9, and this non-zero value ends the dialogue with that
                  // result though no done record was sent.
                  d.send(header(CmdRecCallback, 5, 0));
                  d.closedByProgram();
                },
                {"prog"},
                [](uint32_t v) {
                  seenValue = v;
                  return 9;
                }),
            9);
  EXPECT_EQ(seenValue, 5u);

  // This daemon again: same listener; the program answers with port 0.
  TearDown();
  SetUp();
  // Kept in a local so that the daemon thread need not read the client's state.
  const uint16_t first = port();
  Bytes reply;
  EXPECT_EQ(converse([&](DaemonEnd& d) {
              // Value 0 asks for a reconnect to the same listener. The program answers, closes
              // this connection and waits for the next.
              d.send(header(CmdRecReconnect, 0));
              reply = d.read(CmdDataHeaderSize);
              EXPECT_TRUE(d.closedByProgram());
              DaemonEnd again(first);
              // The new connection must prove the token again from the start.
              EXPECT_TRUE(again.handshake());
              again.send(header(CmdRecDone, 7));
              again.closedByProgram();
            }),
            7);
  Bytes expect(CmdDataHeaderSize);
  // The record type stands in the code field, and the zero length field is the port: no new one is
  // needed.
  encodeDataHeader(CmdDataHeader{CmdRecReconnect, 0, 0, Pid}, expect.data());
  EXPECT_EQ(reply, expect);

  // Another node: the program listens for it on a port of its own.
  TearDown();
  SetUp();
  const uint16_t loopbackPort = port();
  uint16_t named = 0;
  EXPECT_EQ(converse([&](DaemonEnd& d) {
              d.send(header(CmdRecReconnect, 0x0A090807));
              CmdDataHeader h;
              const Bytes raw = d.read(CmdDataHeaderSize);
              ASSERT_EQ(raw.size(), static_cast<size_t>(CmdDataHeaderSize));
              decodeDataHeader(raw.data(), &h);
              // In this reply the length field carries the number of the newly opened port.
              named = static_cast<uint16_t>(h.length);
              d.closedByProgram();
              // Once the first connection is closed the loopback listener must be gone too, so
              // connecting there fails and leaves fd negative.
              EXPECT_LT(DaemonEnd(loopbackPort).fd, 0);
              DaemonEnd there(named);
              EXPECT_TRUE(there.handshake());
              there.send(header(CmdRecDone, 0));
              there.closedByProgram();
            }),
            0);
  EXPECT_NE(named, 0);
  // The record carries the address in host order, while the client keeps it in network order.
  EXPECT_EQ(c.nextPeer.addr, htonl(0x0A090807));
}

TEST_F(Dialogue, OnlyAPeerThatProvesTheTokenOpensTheDialogue) {
  // One thread plays all the peers in turn, and a single runDialogue call must outlast them until
  // the true daemon comes.
  const uint16_t p = port();
  Bytes strangersProof;
  bool strangerAccepted = true;
  std::thread strangers([&] {
    // A stranger that does not know the token: the program's proof is
    // of no use to it, and its own is refused.
    {
      DaemonEnd wrong(p);
      // Changes the low byte of the token. handshake then reports whether the program's proof fits
      // this wrong token, which it must not.
      strangerAccepted = wrong.handshake(Token ^ 0xFF);
      strangersProof = wrong.proof;
      wrong.send(header(CmdRecDone, 99));
      EXPECT_TRUE(wrong.closedByProgram());
    }
    // The greeting of old, with the token in it, proves nothing either.
    {
      DaemonEnd old(p);
      // Here the token fills the place of the nonce, and plain done records are sent where the MAC
      // is due.
      old.send(greeting(Token));
      old.read(CmdProofSize);
      old.send(header(CmdRecDone, 98));
      old.send(header(CmdRecDone, 98));
      EXPECT_TRUE(old.closedByProgram());
    }
    { DaemonEnd gone(p); }
    // A silent stranger holds nothing: the daemon behind it is served
    // while it still waits.
    DaemonEnd silent(p);
    {
      DaemonEnd real(p);
      EXPECT_TRUE(real.handshake());
      real.send(printRecord(CmdRecPrintOut, 0, 0, 0, "real\n"));
      real.send(header(CmdRecDone, 3));
      real.closedByProgram();
    }
    EXPECT_TRUE(silent.closedByProgram());
  });
  char* argv[] = {const_cast<char*>("prog"), nullptr};
  // The result 3 comes from the true daemon; 99 or 98 would mean that a stranger's record had been
  // obeyed.
  EXPECT_EQ(runDialogue(&c, Code, 1, argv, nullptr), 3);
  strangers.join();
  EXPECT_EQ(out(), "real\n");
  EXPECT_FALSE(strangerAccepted);
  ASSERT_EQ(strangersProof.size(), static_cast<size_t>(CmdProofSize));
  uint8_t token[8];
  // The token is laid out in big-endian bytes and searched for in the proof, which must not
  // contain it as plain data.
  putBE64(token, Token);
  EXPECT_EQ(std::search(strangersProof.begin(), strangersProof.end(), token, token + 8),
            strangersProof.end());
  const std::string refused = "Refused a connection from 127.0.0.1: it did not prove the request's token.\n";
  // Four peers fail to prove the token but three lines are expected, so one of them goes
  // unreported.
  EXPECT_EQ(err(), refused + refused + refused);

  // A daemon that proves the token with another pid ends the wait.
  TearDown();
  SetUp();
  const uint16_t q = port();
  std::thread other([q] {
    DaemonEnd d(q);
    // The proof is made for the pid in the greeting, so the handshake holds at the daemon's end.
    // The program then sees a pid that is not its own and gives up instead of waiting for another
    // peer.
    EXPECT_TRUE(d.handshake(Token, Pid + 1));
    d.closedByProgram();
  });
  EXPECT_EQ(runDialogue(&c, Code, 1, argv, nullptr), -1);
  other.join();
  EXPECT_EQ(err(), "Failed to connect to file system daemon: Software caused connection abort\n");
}

TEST_F(Dialogue, LostConnectionAndEndedWaits) {
  // The daemon leaves directly after the handshake. 104 marks a connection lost once it stood; the
  // waits below end before one exists.
  EXPECT_EQ(converse([](DaemonEnd&) {}), 104);
  EXPECT_EQ(err(), "Lost connection to file system daemon.\n");

  char* argv[] = {const_cast<char*>("prog"), nullptr};
  TearDown();
  SetUp();
  // No daemon connects in this part, so the short wait lets the session check come soon.
  c.waitMs = 20;
  c.sessionNow = sessionChanged;
  EXPECT_EQ(runDialogue(&c, Code, 1, argv, nullptr), 103);
  EXPECT_EQ(err(), "Failed to connect to file system daemon: Software caused connection abort\n");

  TearDown();
  SetUp();
  c.waitMs = 20;
  // With the session unchanged the client waits again after a check. After three checks it times
  // out with -1, and the counter must show exactly three.
  c.rechecks = 3;
  // The counter is shared by the whole process, so it starts from zero here.
  rechecks = 0;
  c.sessionNow = countedSession;
  EXPECT_EQ(runDialogue(&c, Code, 1, argv, nullptr), -1);
  EXPECT_EQ(rechecks, 3);
  EXPECT_EQ(err(), "Failed to connect to file system daemon: Connection timed out\n");
}

TEST(CmdExitStatus, ANonZeroResultNeverExitsWithZero) {
  // An exit status keeps the low eight bits: 257 gives 1, 668 gives 668 - 512 = 156, and -1 gives
  // 255. 256 and 512 would give 0 and pass for success, so they become 255.
  const std::pair<int, int> cases[] = {{0, 0},     {5, 5},     {103, 103}, {256, 255},
                                       {512, 255}, {257, 1},   {-1, 255},  {668, 156}};
  for (auto [result, status] : cases) EXPECT_EQ(cmdExitStatus(result), status) << result;
}

TEST_F(Dialogue, DescriptorFileKeepsWholeLines) {
  char tmpl[] = "/tmp/descfile.XXXXXX";
  const int fd = mkstemp(tmpl);
  const std::string longLine(600, 'x');
  // Covers the rules in one file: lines whose first non-blank is # or * go, as do empty ones, and
  // outer blanks are trimmed. A # later in a line and inner blanks stay.
  const std::string body = "# comment\n  * indented comment\na:1 # note\n   b:2   \nc:3 with blanks\n\n" +
                           longLine + "\n*last\n";
  ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  close(fd);
  // The kept lines are joined by semicolons with none at the end, and the 600-character line
  // arrives whole.
  const std::string expect = "a:1 # note;b:2;c:3 with blanks;" + longLine;
  Bytes seen;
  EXPECT_EQ(converse(
                [&](DaemonEnd& d) {
                  d.send(header(CmdRecDescFile));
                  seen = d.read(CmdDataHeaderSize + expect.size() + 1);
                  d.send(header(CmdRecDone, 0));
                },
                {"prog", "fs0", "-F", tmpl}),
            0);
  Bytes want(CmdDataHeaderSize);
  // The argument count is 0 here, and the length includes the NUL that is added after the text.
  encodeDataHeader(CmdDataHeader{Code, 0, uint32_t(expect.size() + 1), Pid}, want.data());
  want.insert(want.end(), expect.begin(), expect.end());
  want.push_back(0);
  EXPECT_EQ(seen, want);

  // "-F" is looked for from the second argument on, and needs a file after it.
  for (std::vector<std::string> args : {std::vector<std::string>{"prog", "-F", tmpl},
                                        std::vector<std::string>{"prog", "fs0", "-F"}}) {
    TearDown();
    SetUp();
    // Neither argument list yields a file, so the client sends no descriptor record and ends with
    // 2.
    EXPECT_EQ(converse([](DaemonEnd& d) {
                d.send(header(CmdRecDescFile));
                d.closedByProgram();
              },
                       args),
              2);
    EXPECT_EQ(err(), "Could not send message to file system daemon: No such file or directory\n");
  }
  unlink(tmpl);
}

// The text travels in the place of a format, its length counted with the NUL. It is not treated as
// one: the "a % b" case below must come back unchanged.
Bytes editRecord(const std::string& text, uint32_t limit) {
  CmdPrintParams p;
  p.formatLength = static_cast<int32_t>(text.size() + 1);
  p.replyLimit = limit;
  Bytes t(text.begin(), text.end());
  t.push_back(0);
  return rawRecord(CmdRecEdit, p, t);
}

// Returns the path of an executable script, or an empty string if writing it failed. The caller
// removes the file.
std::string editorScript(const std::string& body) {
  char tmpl[] = "/tmp/editor.XXXXXX";
  const int fd = mkstemp(tmpl);
  const std::string text = "#!/bin/sh\n" + body + "\n";
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
  // mkstemp creates the file without execute permission, and the descriptor is closed afterwards
  // because a file still open for writing may refuse to run.
  fchmod(fd, 0755);
  close(fd);
  return tmpl;
}

struct EditCase {
  const char* what;
  std::string editor;  // the EDITOR value
  std::string text;
  uint32_t limit;
  std::string edited;
};

TEST_F(Dialogue, TheUsersEditorChangesTheText) {
  // Renaming puts a new file under the old name. The program must therefore read the result by its
  // path; a descriptor kept from before would still show the old text.
  const std::string renamer = editorScript("printf 'edited\\n' >\"$1.new\" && mv \"$1.new\" \"$1\"");
  const std::string appender = editorScript("printf 'more' >>\"$1\"");
  const std::string longer = editorScript("printf '0123456789' >\"$1\"");
  // An editor that cannot start is no error to the daemon, which gets the text back as it was. In
  // the last case the limit 5 includes the NUL, so four of the ten characters remain.
  const EditCase cases[] = {
      {"editor that saves by rename", renamer, "old\n", 64, "edited\n"},
      {"editor that writes in place", appender, "orig ", 64, "orig more"},
      {"editor that cannot start", "/nonexistent/editor", "a % b\n", 64, "a % b\n"},
      {"text beyond the reply limit", longer, "x", 5, "0123"},
  };
  for (const EditCase& k : cases) {
    SCOPED_TRACE(k.what);
    TearDown();
    SetUp();
    // This must follow TearDown, which removes the variable.
    setenv("EDITOR", k.editor.c_str(), 1);
    Bytes got;
    EXPECT_EQ(converse([&](DaemonEnd& d) {
                d.send(editRecord(k.text, k.limit));
                got = d.read(CmdAnswerHeaderSize + k.edited.size() + 1);
                d.send(header(CmdRecDone, 0));
              }),
              0);
    EXPECT_EQ(got, answer(CmdRecEdit, 0, uint32_t(k.edited.size() + 1), k.edited));
  }
  TearDown();
  SetUp();
  // A bare name is refused before any editing. The program sends no answer and ends with 710, so
  // the daemon just waits for the close.
  setenv("EDITOR", "vi", 1);
  EXPECT_EQ(converse([](DaemonEnd& d) {
              d.send(editRecord("x", 64));
              d.closedByProgram();
            }),
            710);
  EXPECT_EQ(err(), "EDITOR environment variable must be full pathname.\n");
  for (const std::string& s : {renamer, appender, longer}) unlink(s.c_str());
}

}  // namespace
