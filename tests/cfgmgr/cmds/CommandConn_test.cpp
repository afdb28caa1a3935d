// The daemon's side of the command connection, byte for byte: the test is
// the command program (its request goes on the real daemon's queue through
// cmdfake post) and checks every record the daemon sends.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cfgmgr/cmdproto/CmdRecords.h"
#include "cfgmgr/cmds/CmdRun.h"
#include "vlexd/VlexdNode.h"

namespace {

constexpr uint32_t ProgramPid = 0x00ABCDEF;
constexpr uint64_t Token = 0x0123456789ABCDEFull;

using Bytes = std::vector<uint8_t>;

Bytes streamRecord(uint8_t type, uint32_t word1, uint32_t value, uint32_t pid) {
  Bytes b(CmdStreamHeaderSize, 0);
  b[0] = 3;
  b[1] = type;
  putBE32(&b[4], word1);
  putBE32(&b[8], value);
  putBE32(&b[12], pid);
  return b;
}

class ScriptedProgram : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.startKernel());
    node.startDaemon();
    ASSERT_TRUE(node.waitForLog("vlexd ready", ProcessStartMs)) << node.log();
    listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ASSERT_EQ(listen(listenFd, 4), 0);
    port = ntohs(a.sin_port);
  }
  void TearDown() override {
    if (conn >= 0) close(conn);
    close(listenFd);
  }

  void post(int code, const std::string& name, uint16_t toPort = 0, bool stale = false) {
    char token[24];
    snprintf(token, sizeof token, "%llx", static_cast<unsigned long long>(Token));
    std::vector<std::string> args{"post", std::to_string(code),
                                  std::to_string(toPort != 0 ? toPort : port), token,
                                  std::to_string(ProgramPid), name};
    if (stale) args.push_back("stale");
    ProgramOptions o;
    o.ipcOf = node.daemon();
    const ProgramRun r =
        runProgram(std::string(ORVO_BUILD_DIR) + "/tests/cfgmgr/cmds/cmdfake", args, node.root(), o);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  bool accepted() {
    pollfd p{listenFd, POLLIN, 0};
    if (poll(&p, 1, ProcessStartMs) != 1) return false;
    conn = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    return conn >= 0;
  }
  Bytes read(size_t n) {
    Bytes b(n);
    size_t got = 0;
    while (got < n) {
      pollfd p{conn, POLLIN, 0};
      if (poll(&p, 1, ProcessStartMs) != 1) break;
      const ssize_t r = recv(conn, b.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    b.resize(got);
    return b;
  }
  void write(const Bytes& b) { ASSERT_EQ(send(conn, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
  void sendArgs(const std::vector<std::string>& argv, uint32_t pid = ProgramPid) {
    Bytes data;
    for (const std::string& a : argv) data.insert(data.end(), a.c_str(), a.c_str() + a.size() + 1);
    data.insert(data.end(), argv.size(), 0);
    Bytes h(CmdDataHeaderSize);
    encodeDataHeader(CmdDataHeader{26, uint32_t(argv.size()), uint32_t(data.size()), pid}, h.data());
    h.insert(h.end(), data.begin(), data.end());
    write(h);
  }
  // The handshake as the program runs it: the greeting with the daemon's
  // nonce, this program's proof, the daemon's proof.
  void handshake() {
    ASSERT_TRUE(accepted());
    const Bytes greeting = read(CmdStreamHeaderSize);
    ASSERT_EQ(greeting.size(), static_cast<size_t>(CmdStreamHeaderSize));
    CmdStreamHeader h;
    ASSERT_TRUE(decodeStreamHeader(greeting.data(), &h));
    EXPECT_EQ(h.type, CmdRecGreeting);
    EXPECT_EQ(h.pid, ProgramPid);
    const uint64_t nonce = cmdGreetingNonce(h);
    EXPECT_NE(nonce, Token);
    Bytes proof(CmdProofSize);
    const uint64_t programNonce = 0x5555AAAA5555AAAAull;
    encodeProgramProof(Token, nonce, programNonce, ProgramPid, proof.data());
    write(proof);
    const Bytes mac = read(CmdMacSize);
    ASSERT_EQ(mac.size(), static_cast<size_t>(CmdMacSize));
    EXPECT_TRUE(daemonMacValid(mac.data(), Token, nonce, programNonce, ProgramPid));
  }
  // The handshake and the argument request; then the dialogue is the test's.
  void expectOpening() {
    handshake();
    EXPECT_EQ(read(16), streamRecord(8, 0, 0, ProgramPid));
  }

  // The daemon's console shows n refused connections.
  bool waitForRefusals(int n) {
    const std::string line =
        "Command connection to 127.0.0.1 port " + std::to_string(port) +
        " refused: the peer did not prove the request's token.\n";
    auto count = [&] {
      const std::string log = node.log();
      int found = 0;
      for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) found++;
      return found;
    };
    for (int waited = 0; count() < n; waited += 10) {
      if (waited > ProcessStartMs) return false;
      usleep(10000);
    }
    return true;
  }
  void expectServing() {
    ProgramOptions o;
    o.ipcOf = node.daemon();
    const ProgramRun r =
        runProgram(thinProgram("zvctl"), {"showCfgValue", "maxMBpS"}, node.root(), o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "150\n");
  }

  VlexdNode node;
  int listenFd = -1;
  int conn = -1;
  uint16_t port = 0;
};

TEST_F(ScriptedProgram, GreetingArgumentsOutputAndDoneRecordsByteForByte) {
  post(26, "");
  expectOpening();
  sendArgs({"/usr/lvq/vlex/bin/zvctl", "showCfgValue", "maxMBpS"});
  // The value comes through the dump output: a type 1 record, set and
  // number 0, format "%s", one string argument.
  Bytes expect = streamRecord(1, 0, 0, 0);
  Bytes params(CmdPrintParamsSize);
  CmdPrintParams pp;
  pp.formatLength = 3;
  pp.argSize = 4;
  pp.stringSize = 5;
  encodePrintParams(pp, params.data());
  expect.insert(expect.end(), params.begin(), params.end());
  const Bytes tail{'%', 's', 0, 0, 0, 0, 5, '1', '5', '0', '\n', 0};
  expect.insert(expect.end(), tail.begin(), tail.end());
  EXPECT_EQ(read(expect.size()), expect);
  EXPECT_EQ(read(16), streamRecord(11, 0, 0, ProgramPid));
}

struct AnswerCase {
  const char* what;
  CmdDataHeader header;  // the program's answer to record 8
  Bytes data;
  bool halfClose;        // the program stops sending after data
  uint32_t done;
};

TEST_F(ScriptedProgram, BadArgumentAnswersEndTheCommand) {
  const Bytes shortData(10, 'x');
  const AnswerCase cases[] = {
      {"another pid", {26, 1, 8, ProgramPid + 1}, Bytes{'z', 'v', 'c', 't', 'l', 0, 0, 0}, false, 104},
      {"short transfer", {26, 1, 100, ProgramPid}, shortData, true, 74},
      {"no strings", {26, 0, 2, ProgramPid}, Bytes{0, 0}, false, 74},
      {"strings without room", {26, 2, 3, ProgramPid}, Bytes{'a', 0, 0}, false, 74},
      {"block beyond the bound", {26, 1, 1u << 30, ProgramPid}, Bytes{}, false, 74},
      {"string runs off the block", {26, 2, 4, ProgramPid}, Bytes{'a', 'b', 'c', 'd'}, false, 74},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.what);
    post(26, "");
    expectOpening();
    Bytes h(CmdDataHeaderSize);
    encodeDataHeader(c.header, h.data());
    h.insert(h.end(), c.data.begin(), c.data.end());
    write(h);
    if (c.halfClose) shutdown(conn, SHUT_WR);
    EXPECT_EQ(read(16), streamRecord(11, 0, c.done, ProgramPid));
    close(conn);
    conn = -1;
  }
}

// A code without a row says so on the program's error stream (a type 2
// record with the program's name as its one string) and ends with 22.
TEST_F(ScriptedProgram, CodesWithoutRowEndWith22) {
  const int codes[] = {0, 2, 12, 25, 49, 200};
  const std::string format = "The %s command is not available on this system.\n";
  for (int code : codes) {
    SCOPED_TRACE(code);
    post(code, "");
    expectOpening();
    const std::string prog = "cmd" + std::to_string(code);
    sendArgs({prog, "-x"});
    EXPECT_EQ(read(16), streamRecord(2, 0, 0, 0));
    CmdPrintParams pp;
    const Bytes params = read(CmdPrintParamsSize);
    decodePrintParams(params.data(), &pp);
    EXPECT_EQ(pp.set, 1u);
    ASSERT_EQ(pp.formatLength, int32_t(format.size() + 1));
    ASSERT_EQ(pp.argSize, 4);
    ASSERT_EQ(pp.stringSize, int32_t(prog.size() + 1));
    const Bytes text = read(size_t(pp.formatLength + pp.argSize + pp.stringSize));
    EXPECT_EQ(std::string(text.begin(), text.begin() + pp.formatLength - 1), format);
    EXPECT_EQ(std::string(text.end() - pp.stringSize, text.end() - 1), prog);
    EXPECT_EQ(read(16), streamRecord(11, 0, 22, ProgramPid));
    close(conn);
    conn = -1;
  }
  ASSERT_TRUE(node.waitForLog("Command: err 22: cmd200 -x \n", ProcessStartMs)) << node.log();
  const std::string log = node.log();
  for (int code : {0, 2, 12, 49, 200}) {
    const std::string name = "cmd" + std::to_string(code) + " -x \n";
    EXPECT_NE(log.find("Command: " + name), std::string::npos) << name;
    EXPECT_NE(log.find("Command: err 22: " + name), std::string::npos) << name;
  }
  // Code 25 logs nothing.
  EXPECT_EQ(log.find("cmd25"), std::string::npos) << log;
}

TEST_F(ScriptedProgram, StaleRequestIsRefusedWith12) {
  post(26, "", 0, true);
  handshake();
  EXPECT_EQ(read(16), streamRecord(11, 0, 12, ProgramPid));
}

TEST_F(ScriptedProgram, AProgramGoneLeavesTheDaemonServing) {
  // Nobody listens: the connect-back fails and nothing else is sent.
  const int gone = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(gone, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(gone, reinterpret_cast<sockaddr*>(&a), &len);
  close(gone);
  post(26, "", ntohs(a.sin_port));
  // A program that leaves after the greeting.
  post(26, "");
  ASSERT_TRUE(accepted());
  EXPECT_EQ(read(16).size(), 16u);
  close(conn);
  conn = -1;
  // The daemon still serves the next program.
  expectServing();
}

// The program that sent the request is gone and another local process has
// bound its port: it learns nothing of the token and nothing it sends runs.
TEST_F(ScriptedProgram, AStrangerOnADeadProgramsPortGetsNothingAndRunsNothing) {
  struct StrangerCase {
    const char* what;
    Bytes answer;  // what the stranger sends on the greeting
  };
  Bytes args(CmdDataHeaderSize);
  const std::string vector("zvctl\0setCfgValue\0maxMBpS\0" "999\0\0\0\0\0", 34);
  encodeDataHeader(CmdDataHeader{26, 4, uint32_t(vector.size()), ProgramPid}, args.data());
  args.insert(args.end(), vector.begin(), vector.end());
  Bytes replayed(CmdProofSize, 0);
  const StrangerCase cases[] = {
      {"answers as a program that was shown the token", args},
      {"sends a proof made without the token", replayed},
      {"stays silent", Bytes{}},
  };
  int refusals = 0;
  for (const StrangerCase& c : cases) {
    SCOPED_TRACE(c.what);
    post(26, "");
    ASSERT_TRUE(accepted());
    const Bytes greeting = read(CmdStreamHeaderSize);
    ASSERT_EQ(greeting.size(), static_cast<size_t>(CmdStreamHeaderSize));
    uint8_t token[8];
    putBE64(token, Token);
    EXPECT_EQ(std::search(greeting.begin(), greeting.end(), token, token + 4), greeting.end());
    EXPECT_EQ(std::search(greeting.begin(), greeting.end(), token + 4, token + 8), greeting.end());
    if (!c.answer.empty()) write(c.answer);
    // Nothing more comes: the daemon closes the connection.
    EXPECT_EQ(read(1).size(), 0u);
    close(conn);
    conn = -1;
    refusals++;
    ASSERT_TRUE(waitForRefusals(refusals)) << node.log();
  }
  // The value the strangers' arguments would have set is unchanged.
  expectServing();
  EXPECT_EQ(node.log().find("setCfgValue"), std::string::npos) << node.log();
}

}  // namespace
