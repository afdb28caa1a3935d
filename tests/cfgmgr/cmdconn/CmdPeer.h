/*
 * Plays the program on one end of a local stream socket pair while the test calls the daemon's
 * functions on the other. record() takes one record off the stream, fixed part first and then the
 * lengths it announces, and answer() sends a header with optional text. answerNext() does both on
 * a second thread, since a call that asks a question keeps the test's own thread waiting for the
 * reply. lastSeen is written by that thread, so join() has to come before reading it.
 */
#pragma once
// The program's end of a socket pair, for tests of the daemon's command
// output: reads what the daemon wrote and answers as a program would.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "cfgmgr/cmdproto/CmdRecords.h"

using Bytes = std::vector<uint8_t>;

// One print or question record as it arrived.
struct SeenRecord {
  uint8_t type = 0;
  CmdPrintParams params;
  std::string format;
  Bytes args;  // argument and string bytes, as sent
};

class CmdPeer {
 public:
  CmdPeer() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
      daemonFd = sv[0];
      programFd = sv[1];
    }
  }
  ~CmdPeer() {
    // The thread still uses programFd, and destroying a joinable std::thread ends the process, so
    // it is joined before anything is closed.
    if (answerer.joinable()) answerer.join();
    closeProgram();
    if (daemonFd >= 0) close(daemonFd);
  }
  void closeProgram() {
    if (programFd >= 0) close(programFd);
    programFd = -1;
  }

  Bytes read(size_t n) {
    Bytes b(n);
    size_t got = 0;
    while (got < n) {
      const ssize_t r = recv(programFd, b.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    b.resize(got);
    return b;
  }
  void write(const Bytes& b) { send(programFd, b.data(), b.size(), MSG_NOSIGNAL); }

  SeenRecord record() {
    SeenRecord s;
    const Bytes h = read(CmdPrintRecordFixed);
    if (h.size() != static_cast<size_t>(CmdPrintRecordFixed)) return s;
    s.type = h[1];
    decodePrintParams(h.data() + CmdStreamHeaderSize, &s.params);
    const Bytes f = read(static_cast<size_t>(s.params.formatLength));
    s.format.assign(f.begin(), f.end());
    // formatLength counts the closing NUL, which is dropped here so that tests can compare with
    // plain text: "%s" arrives as 3 bytes.
    if (!s.format.empty()) s.format.pop_back();
    s.args = read(static_cast<size_t>(s.params.argSize + s.params.stringSize));
    return s;
  }
  void answer(uint32_t type, uint32_t error, uint32_t value, const std::string& text = "",
              bool withNul = true) {
    Bytes b(CmdAnswerHeaderSize);
    // value is sent as given and not derived from text, which lets a test announce 5000 bytes and
    // send none.
    encodeAnswerHeader(CmdAnswerHeader{type, error, value}, b.data());
    b.insert(b.end(), text.begin(), text.end());
    if (withNul && !text.empty()) b.push_back(0);
    write(b);
  }
  // Reads one record on a thread of its own and answers it.
  void answerNext(uint32_t type, uint32_t error, uint32_t value, const std::string& text = "") {
    // Arguments are captured by copy because the caller's text may be a temporary. An earlier
    // thread has to be joined first: assigning over a joinable one ends the process.
    answerer = std::thread([=, this] {
      lastSeen = record();
      answer(type, error, value, text);
    });
  }
  void join() {
    if (answerer.joinable()) answerer.join();
  }

  int daemonFd = -1;
  int programFd = -1;
  SeenRecord lastSeen;
  std::thread answerer;
};

inline Bytes be32(uint32_t v) {
  Bytes b(4);
  putBE32(b.data(), v);
  return b;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes text0(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}
