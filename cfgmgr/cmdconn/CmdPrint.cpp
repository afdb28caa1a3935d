/*
 * Carries printf-style output and questions to a command program as binary records, or formats
 * output locally when the descriptor is 1 or 2. remotePrintFormat walks the arguments twice:
 * planArgs measures them, fitStrings shortens the strings to the space left, and the second walk
 * encodes them. ceprintf sends a record and does not wait; ask sends one and reads an answer
 * header, whose value is either the answer or the number of bytes that the caller must read next.
 * A thread-local count tracks the output and questions meant for the user.
 */
#include "cfgmgr/cmdconn/CmdPrint.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cfgmgr/cmdconn/CmdConn.h"
#include "cfgmgr/cmdproto/CmdFormat.h"
#include "cfgmgr/cmdproto/CmdRecords.h"
#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/ErrnoConv.h"
#include "logger/ErrorLog.h"

namespace {

constexpr int ConsoleTextMax = 4096;
constexpr const char* NullText = "(null)";
// Format of the locale and error-text requests.
constexpr const char* TextRequestFormat = "\n";

// The records of output and questions this thread sent to programs.
thread_local uint64_t userRecordsSent = 0;

// One argument as the first pass saw it.
struct PlannedArg {
  CmdArgKind kind;
  const char* text;  // strings
  uint32_t room;     // bytes the string may take, its NUL included
};

// Pass one: every conversion's kind, the fixed-size bytes, the strings.
Errno planArgs(const char* format, va_list args, std::vector<PlannedArg>* plan, int* fixedBytes) {
  va_list ap;
  // The list is copied because the caller's one is walked again during encoding. Both walks must
  // fetch each kind with the same C type, or all later arguments shift.
  va_copy(ap, args);
  CmdFormatScanner scan(format);
  CmdConversion c;
  int r;
  *fixedBytes = 0;
  while ((r = scan.next(&c)) == 1) {
    PlannedArg a{c.kind, nullptr, 0};
    switch (c.kind) {
      case CmdArgKind::Int:
      case CmdArgKind::Char:
        (void)va_arg(ap, int);
        break;
      case CmdArgKind::Long:
        (void)va_arg(ap, long);
        break;
      case CmdArgKind::LongLong:
        (void)va_arg(ap, long long);
        break;
      case CmdArgKind::Double:
        (void)va_arg(ap, double);
        break;
      case CmdArgKind::String: {
        const char* s = va_arg(ap, const char*);
        a.text = s != nullptr ? s : NullText;
        a.room = static_cast<uint32_t>(strlen(a.text)) + 1;
        break;
      }
    }
    *fixedBytes += cmdArgBytes(c.kind);
    plan->push_back(a);
  }
  va_end(ap);
  return r < 0 ? E_BADMSG : E_OK;
}

// Cuts the strings, in order, so that they fit room; each keeps its NUL.
uint32_t fitStrings(std::vector<PlannedArg>* plan, uint32_t room) {
  uint32_t strings = 0;
  for (const PlannedArg& a : *plan) strings += a.kind == CmdArgKind::String ? 1 : 0;
  uint32_t used = 0;
  for (PlannedArg& a : *plan) {
    if (a.kind != CmdArgKind::String) continue;
    strings--;
    // With room 10 and strings of 8, 5 and 1 bytes, the first may take 10 - 0 - 2 = 8 and keeps
    // all of it, the second gets 10 - 8 - 1 = 1 and shrinks to its NUL, and the third takes the
    // last byte. The caller has checked that there is one byte for each string, so left is at
    // least 1.
    const uint32_t left = room - used - strings;  // one byte for each later NUL
    if (a.room > left) a.room = left;
    used += a.room;
  }
  return used;
}

// Returns the program's own error when the exchange itself worked. The answer must repeat the type
// of the question; another type means the two sides are out of step.
Errno sendRecordAndAnswer(int fd, const char* buf, int len, uint32_t type, CmdAnswerHeader* a) {
  if (Errno rc = cmdConnWrite(fd, buf, len)) return rc;
  uint8_t raw[CmdAnswerHeaderSize];
  if (CommandObj::read(fd, reinterpret_cast<char*>(raw), sizeof raw) != sizeof raw)
    return E_BADMSG;
  decodeAnswerHeader(raw, a);
  if (a->type != type) return E_BADMSG;
  return static_cast<Errno>(a->error);
}

// A question of type with its answer header.
Errno ask(int fd, int type, int maxAnswer, int set, int number, const char* format, va_list args,
          CmdAnswerHeader* a) {
  // A question needs a program to answer it, so descriptors that a print would skip or send to the
  // console are an error here.
  if (fd < 0 || isConsoleFd(fd)) return E_INVAL;
  dcflush(fd);
  char buf[CmdRecordMax];
  int len;
  if (Errno rc = remotePrintFormat(buf, &len, type, maxAnswer, set, number, format, args))
    return rc;
  // Requests for locale, catalogue and error texts show the user nothing and are not counted.
  if (type == CmdRecYesNo || type == CmdRecLine) userRecordsSent++;
  return sendRecordAndAnswer(fd, buf, len, static_cast<uint32_t>(type), a);
}

// The variable arguments exist just to obtain a va_list for ask; no caller passes any, so the
// format must have no conversions.
Errno askText(int fd, int type, int set, int number, const char* format, char** text, ...) {
  *text = nullptr;
  va_list none;
  va_start(none, text);
  CmdAnswerHeader a;
  Errno rc = ask(fd, type, 0, set, number, format, none, &a);
  va_end(none);
  if (rc != E_OK) return rc;
  // The length comes from the program, so it is bounded before a text of that size is read.
  if (a.value > CmdMaxTextBytes) return E_BADMSG;
  return cmdConnReadNew(fd, a.value, text);
}

Errno copyText(const char* from, char** text) {
  *text = strdup(from);
  return *text != nullptr ? E_OK : E_NOMEM;
}

}  // namespace

Errno remotePrintFormat(char* buffer, int* length, int type, int maxAnswer, int set, int number,
                        const char* format, va_list args) {
  *length = 0;
  std::vector<PlannedArg> plan;
  int fixed = 0;
  if (Errno rc = planArgs(format, args, &plan, &fixed)) return rc;
  const uint32_t formatLength = static_cast<uint32_t>(strlen(format)) + 1;
  const uint64_t fixedTotal = uint64_t(CmdPrintRecordFixed) + formatLength + uint64_t(fixed);
  uint32_t strings = 0;
  for (const PlannedArg& a : plan) strings += a.kind == CmdArgKind::String ? 1 : 0;
  // Each string needs at least its NUL, hence the added count. Passing this test also keeps the
  // subtraction in the next statement from wrapping below zero.
  if (fixedTotal + strings > CmdRecordMax) return E_2BIG;
  const uint32_t stringBytes = fitStrings(&plan, CmdRecordMax - static_cast<uint32_t>(fixedTotal));

  uint8_t* p = reinterpret_cast<uint8_t*>(buffer);
  CmdStreamHeader h;
  h.type = static_cast<uint8_t>(type);
  encodeStreamHeader(h, p);
  CmdPrintParams pp;
  // The record's fields are unsigned, so a negative set, number or limit goes out as 0.
  pp.set = set < 0 ? 0 : static_cast<uint32_t>(set);
  pp.number = number < 0 ? 0 : static_cast<uint32_t>(number);
  pp.formatLength = static_cast<int32_t>(formatLength);
  pp.argSize = fixed;
  pp.stringSize = static_cast<int32_t>(stringBytes);
  pp.replyLimit = maxAnswer < 0 ? 0 : static_cast<uint32_t>(maxAnswer);
  encodePrintParams(pp, p + CmdStreamHeaderSize);
  p += CmdPrintRecordFixed;
  memcpy(p, format, formatLength);
  p += formatLength;

  va_list ap;
  va_copy(ap, args);
  for (const PlannedArg& a : plan) {
    switch (a.kind) {
      case CmdArgKind::Int:
      case CmdArgKind::Char:
        putBE32(p, static_cast<uint32_t>(va_arg(ap, int)));
        break;
      // The upper half of a long is not carried: 4294967297 goes out as 1. A value that can exceed
      // 32 bits needs a long long conversion.
      case CmdArgKind::Long:
        // The value widened with its sign from 32 bits, as the peer reads it.
        putBE64(p, static_cast<uint64_t>(int64_t(static_cast<int32_t>(va_arg(ap, long)))));
        break;
      case CmdArgKind::LongLong:
        putBE64(p, static_cast<uint64_t>(va_arg(ap, long long)));
        break;
      case CmdArgKind::Double: {
        // The bit pattern is copied into an integer so that it travels in the same byte order as
        // the other 64-bit values.
        const double d = va_arg(ap, double);
        uint64_t bits;
        memcpy(&bits, &d, sizeof bits);
        putBE64(p, bits);
        break;
      }
      case CmdArgKind::String:
        (void)va_arg(ap, const char*);
        putBE32(p, a.room);
        // The room includes the NUL, so one byte less is copied and the terminator is written
        // separately, which also ends a string that was cut. For "disk1" the room is 6: five
        // characters follow the length word and the NUL lands at p[9].
        memcpy(p + 4, a.text, a.room - 1);
        p[4 + a.room - 1] = '\0';
        p += a.room;
        break;
    }
    p += cmdArgBytes(a.kind);
  }
  va_end(ap);
  *length = static_cast<int>(p - reinterpret_cast<uint8_t*>(buffer));
  return E_OK;
}

Errno cprintFormat(char* buffer, int* length, int set, int number, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const Errno rc = remotePrintFormat(buffer, length, CmdRecPrintOut, 0, set, number, format, ap);
  va_end(ap);
  return rc;
}

Errno eprintFormat(char* buffer, int* length, int set, int number, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const Errno rc = remotePrintFormat(buffer, length, CmdRecPrintErr, 0, set, number, format, ap);
  va_end(ap);
  return rc;
}

Errno ceprintf(int type, int maxAnswer, int fd, int set, int number, const char* format,
               va_list args) {
  if (fd < 0) return E_OK;
  if (isConsoleFd(fd)) {
    // Nobody answers on the console, so just the two print types are accepted.
    if (type != CmdRecPrintOut && type != CmdRecPrintErr) return E_INVAL;
    const char* text = set >= 0 && number >= 0 ? CatGets(set, number, format) : format;
    char line[ConsoleTextMax];
    // Text beyond 4095 characters is dropped here without an error.
    vsnprintf(line, sizeof line, text, args);
    // The line is already formatted; passing it through %s keeps a percent sign in it from being
    // read as a conversion.
    consprintf(type == CmdRecPrintOut ? stdout : stderr, "%s", line);
    return E_OK;
  }
  // A print with both numbers negative goes out without flushing the dump output first.
  if (set >= 0 || number >= 0) dcflush(fd);
  char buf[CmdRecordMax];
  int len;
  if (Errno rc = remotePrintFormat(buf, &len, type, maxAnswer, set, number, format, args))
    return rc;
  userRecordsSent++;
  return cmdConnWrite(fd, buf, len);
}

uint64_t cmdUserRecordsSent() { return userRecordsSent; }

Errno cprintf(int fd, int set, int number, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const Errno rc = ceprintf(CmdRecPrintOut, 0, fd, set, number, format, ap);
  va_end(ap);
  return rc;
}

Errno eprintf(int fd, int set, int number, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const Errno rc = ceprintf(CmdRecPrintErr, 0, fd, set, number, format, ap);
  va_end(ap);
  return rc;
}

namespace {

// text has no conversions, so no argument is ever read.
Errno printPlain(int type, int fd, int set, int number, const char* text, ...) {
  va_list none;
  va_start(none, text);
  const Errno rc = ceprintf(type, 0, fd, set, number, text, none);
  va_end(none);
  return rc;
}

}  // namespace

Errno cprintText(int fd, int set, int number, const char* text) {
  return printPlain(CmdRecPrintOut, fd, set, number, text);
}

Errno eprintText(int fd, int set, int number, const char* text) {
  return printPlain(CmdRecPrintErr, fd, set, number, text);
}

Errno cgetyesno(unsigned* answer, int fd, int set, int number, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  CmdAnswerHeader a;
  const Errno rc = ask(fd, CmdRecYesNo, 0, set, number, format, ap, &a);
  va_end(ap);
  // On an error the caller's variable keeps its old value.
  if (rc == E_OK) *answer = a.value;
  return rc;
}

Errno cgets(char* buffer, int capacity, int fd, int set, int number, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  CmdAnswerHeader a;
  const Errno rc = ask(fd, CmdRecLine, capacity, set, number, format, ap, &a);
  va_end(ap);
  if (rc != E_OK) return rc;
  // The negative test comes first because the cast would turn a negative capacity into a huge
  // limit. The announced length must fit before anything is read into buffer.
  if (capacity < 0 || a.value > static_cast<uint32_t>(capacity)) return E_BADMSG;
  const int n = static_cast<int>(a.value);
  return CommandObj::read(fd, buffer, n) == n ? E_OK : E_BADMSG;
}

Errno cedits(char* buffer, int capacity, int fd, const char* text) {
  if (fd < 0) return E_OK;
  if (isConsoleFd(fd)) return E_INVAL;
  const size_t textLength = strlen(text) + 1;
  // The NUL counts, so a capacity of 100 admits at most 99 characters.
  if (capacity <= 0 || textLength > static_cast<size_t>(capacity)) return E_INVAL;
  dcflush(fd);
  const size_t recordLength = CmdPrintRecordFixed + textLength;
  // The record is built by hand because the text is raw: a percent sign in it is no conversion, it
  // must not be cut, and its size is bounded by capacity rather than CmdRecordMax.
  uint8_t* rec = static_cast<uint8_t*>(malloc(static_cast<size_t>(capacity) + CmdPrintRecordFixed));
  if (rec == nullptr) return E_NOMEM;
  CmdStreamHeader h;
  h.type = CmdRecEdit;
  encodeStreamHeader(h, rec);
  CmdPrintParams pp;
  pp.formatLength = static_cast<int32_t>(textLength);
  pp.replyLimit = static_cast<uint32_t>(capacity);
  encodePrintParams(pp, rec + CmdStreamHeaderSize);
  memcpy(rec + CmdPrintRecordFixed, text, textLength);
  CmdAnswerHeader a;
  Errno rc = sendRecordAndAnswer(fd, reinterpret_cast<char*>(rec), static_cast<int>(recordLength),
                                 CmdRecEdit, &a);
  free(rec);
  if (rc != E_OK) return rc;
  if (a.value > static_cast<uint32_t>(capacity)) return E_BADMSG;
  // The bytes after a shorter answer are left as zeros.
  memset(buffer, 0, static_cast<size_t>(capacity));
  const int n = static_cast<int>(a.value);
  return CommandObj::read(fd, buffer, n) == n ? E_OK : E_BADMSG;
}

Errno get_std_nls_str(int fd, int item, char** text) {
  // Without a program the daemon's own locale answers, and item is first converted to the local
  // numbering. A program receives item unchanged.
  if (fd < 0 || isConsoleFd(fd)) return copyText(new_nl_langinfo(UlmoToLinuxNlsVal(item)), text);
  return askText(fd, CmdRecLocaleText, 0, item, TextRequestFormat, text);
}

Errno get_xlated_nls_str(int fd, int set, int number, char** text) {
  *text = nullptr;
  Errno rc;
  if (fd < 0 || isConsoleFd(fd))
    rc = copyText(CatGets(set, number, CmdCatalogProbe), text);
  else
    rc = askText(fd, CmdRecCatalogText, set, number, CmdCatalogProbe, text);
  if (rc != E_OK) return rc;
  // The probe is sent as the default text, so getting it back means that the catalogue has no such
  // message. The buffer is freed here because the caller receives null.
  if (strcmp(*text, CmdCatalogProbe) == 0) {
    free(*text);
    *text = nullptr;
  }
  return E_OK;
}

Errno get_strerror(int fd, int error, char** text) {
  if (fd >= 0 && !isConsoleFd(fd))
    return askText(fd, CmdRecErrorText, 0, LinuxToUlmoErrno(error), TextRequestFormat, text);
  // The description lookup yields null for an unknown number; 9999, for example, then gives "Error
  // code 9999" unless the catalogue has its own wording.
  if (const char* desc = strerrordesc_np(error)) return copyText(desc, text);
  char fallback[64];
  snprintf(fallback, sizeof fallback, CatGets(1, 58, "Error code %d"), error);
  return copyText(fallback, text);
}

Errno chk_for_client_term(int fd) {
  LOGASSERT(fd >= 0);
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    // A timeout of 0 makes this a check that does not wait, so a running command can call it
    // repeatedly.
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errno;
  if (r == 0) return E_OK;
  if ((p.revents & POLLIN) == 0) return E_IO;
  char byte;
  // Peeking leaves the byte for the next real read. A closed connection also polls as readable and
  // is told apart by a result of 0, so input still queued before the close makes the program look
  // present until it is read.
  const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return E_OK;
  if (n == 0) return E_NO_CONNECTION;
  return errno == EAGAIN ? E_OK : errno;
}
