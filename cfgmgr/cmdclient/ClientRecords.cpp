/*
 * Serves, on the program's side, the daemon's messages, questions, requests for local texts, the
 * argument vector and the descriptor file. showMessage reads a record's parameters, format and
 * arguments completely, then prints, asks or answers with a local text. Reads go through readExact
 * and sends through sendWhole, which turn byte counts into error numbers. Those numbers steer
 * runDialogue: CmdShort and CmdLost end the dialogue, while another error from showMessage is
 * printed and the loop goes on. The record's header must have been read before any of this runs.
 */
#include "cfgmgr/cmdclient/ClientRecords.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cfgmgr/cmdclient/ClientIO.h"
#include "cfgmgr/cmdclient/SafeFormat.h"
#include "cfgmgr/cmdproto/CmdRecords.h"
#include "classes/basic/Catalog.h"
#include "classes/basic/ErrnoConv.h"

using cmdclient::readAll;
using cmdclient::sendAll;

namespace {

constexpr int MsgSet = 1;
constexpr int YesNoLineMax = 128;   // 127 characters and the NUL
constexpr int LineAnswerMax = 128;
constexpr const char* AnswerSeparators = " \t\n\r\v";

const char* couldNotSend() {
  return CatGets(MsgSet, 9, "Could not send message to file system daemon");
}

// n bytes: 0; 104 when the stream ended before any came; 74 when it ended
// inside them.
int readExact(CmdClient* c, void* buf, int n) {
  const int got = readAll(c->connSock, buf, n);
  if (got == n) return 0;
  return got == 0 ? CmdLost : CmdShort;
}

// A send that stops without an errno counts as ECONNRESET. On Linux that is 104, the value of
// CmdLost, so runDialogue ends the dialogue as a lost connection when showMessage returns it.
int sendWhole(int sock, const void* data, int n) {
  const int sent = sendAll(sock, data, n);
  if (sent == n) return 0;
  return sent < 0 && errno != 0 ? errno : ECONNRESET;
}

// Header and text go out as one buffer, the text with its NUL. A null text sends the header alone.
int sendAnswer(CmdClient* c, uint32_t type, uint32_t error, uint32_t value, const char* text) {
  std::string rec(CmdAnswerHeaderSize, '\0');
  encodeAnswerHeader(CmdAnswerHeader{type, error, value},
                     reinterpret_cast<uint8_t*>(rec.data()));
  if (text != nullptr) rec.append(text, strlen(text) + 1);
  return sendWhole(c->connSock, rec.data(), static_cast<int>(rec.size()));
}

// The limit counts the text without its NUL. A longer text is answered with ENOMEM and no text, so
// the daemon still gets a complete answer record.
int answerText(CmdClient* c, int type, const char* text) {
  const size_t n = strlen(text);
  if (n > static_cast<size_t>(CmdAnswerTextMax)) return sendAnswer(c, type, ENOMEM, 0, nullptr);
  return sendAnswer(c, type, 0, static_cast<uint32_t>(n + 1), text);
}

// fgets leaves errno alone at a plain end of file, so callers clear it first. The 0 then becomes
// 0xFFFFFFFF, which keeps the end of input apart from the error 0 of a successful answer.
uint32_t endOfInputError() { return errno != 0 ? static_cast<uint32_t>(errno) : 0xFFFFFFFFu; }

// Reads the argument of each conversion of format from the stream, within
// the announced sizes.
int readArgs(CmdClient* c, const char* format, const CmdPrintParams& p,
             std::vector<CmdArgValue>* args) {
  CmdFormatScanner scan(format);
  CmdConversion conv;
  // argBytes counts the fixed part of each argument, stringBytes the characters of the strings
  // with their NULs: "ab" and "" make 3 + 1 = 4. Each is checked before the bytes it covers are
  // read, and both must end equal to the announced sizes.
  int argBytes = 0;
  int stringBytes = 0;
  int r;
  while ((r = scan.next(&conv)) == 1) {
    argBytes += cmdArgBytes(conv.kind);
    if (!conv.plain || argBytes > p.argSize) return CmdShort;
    uint8_t raw[8];
    CmdArgValue a;
    a.kind = conv.kind;
    const int size = cmdArgBytes(conv.kind);
    if (int rc = readExact(c, raw, size)) return rc;
    switch (conv.kind) {
      case CmdArgKind::Int:
      case CmdArgKind::Char:
        a.integer = static_cast<int32_t>(getBE32(raw));
        break;
      case CmdArgKind::Long:
      case CmdArgKind::LongLong:
        a.integer = static_cast<int64_t>(getBE64(raw));
        break;
      case CmdArgKind::Double: {
        // The double travels as a 64-bit pattern; memcpy moves the bits without converting the
        // number.
        const uint64_t bits = getBE64(raw);
        memcpy(&a.real, &bits, sizeof a.real);
        break;
      }
      case CmdArgKind::String: {
        const uint32_t length = getBE32(raw);
        // length includes the NUL, so 0 is malformed, and back() below needs at least one
        // character. The subtraction cannot go negative, as stringBytes never passes stringSize.
        if (length < 1 || length > static_cast<uint32_t>(p.stringSize - stringBytes))
          return CmdShort;
        stringBytes += static_cast<int>(length);
        a.text.resize(length);
        if (int rc = readExact(c, a.text.data(), static_cast<int>(length))) return rc;
        if (a.text.back() != '\0') return CmdShort;
        a.text.pop_back();
        break;
      }
    }
    args->push_back(std::move(a));
  }
  if (r < 0 || argBytes != p.argSize || stringBytes != p.stringSize) return CmdShort;
  return 0;
}

// The token may be a shortened word: "y" and "ye" match "yes", "yess" does not, and case counts.
bool isPrefixOf(const char* token, const char* word) {
  const size_t n = strlen(token);
  return n <= strlen(word) && strncmp(token, word, n) == 0;
}

// Repeats the question until a line gives an answer: 1 for yes, 0 for no, 2 for noall. The local
// words are tried first, the English ones only when neither local word matches. With "no" and
// "noall", "n" fits both but counts as no, because noall is tried last; "noa" is longer than "no"
// and gives 2.
int askYesNo(CmdClient* c, const std::string& question) {
  for (;;) {
    fflush(c->err);
    char line[YesNoLineMax];
    errno = 0;
    if (fgets(line, sizeof line, c->in) == nullptr)
      return sendAnswer(c, CmdRecYesNo, endOfInputError(), 0, nullptr);
    char* save = nullptr;
    const char* token = strtok_r(line, AnswerSeparators, &save);
    if (token == nullptr) {
      fputs(question.c_str(), c->err);
      continue;
    }
    const char* yes = new_nl_langinfo(LINUX_YESSTR);
    const char* no = new_nl_langinfo(LINUX_NOSTR);
    bool isYes = isPrefixOf(token, yes);
    bool isNo = isPrefixOf(token, no);
    if (!isYes && !isNo) {
      isYes = isPrefixOf(token, "yes");
      isNo = isPrefixOf(token, "no");
    }
    // Equal flags mean that neither word matched or that both did, as when the two words begin
    // alike. Either way the token is then tried as noall.
    if (isYes != isNo) return sendAnswer(c, CmdRecYesNo, 0, isYes ? 1 : 0, nullptr);
    const char* noAll = CatGets(MsgSet, 203, "noall");
    if (isPrefixOf(token, noAll)) return sendAnswer(c, CmdRecYesNo, 0, 2, nullptr);
    fprintf(c->err,
            CatGets(MsgSet, 64, "Incorrect response.  Valid responses are \"%s\", \"%s\", or \"%s\"\n"),
            no, yes, noAll);
    fputs(question.c_str(), c->err);
  }
}

// fgets stores at most size - 1 characters, so a replyLimit of 10 takes 9 and the NUL. A newline
// that was read stays in the answer, and the length sent includes the NUL.
int askLine(CmdClient* c, uint32_t replyLimit) {
  fflush(c->out);
  const int size = replyLimit < 1 ? 1 : replyLimit > LineAnswerMax ? LineAnswerMax
                                                                   : static_cast<int>(replyLimit);
  char line[LineAnswerMax];
  errno = 0;
  if (fgets(line, size, c->in) == nullptr)
    return sendAnswer(c, CmdRecLine, endOfInputError(), 0, nullptr);
  return sendAnswer(c, CmdRecLine, 0, static_cast<uint32_t>(strlen(line) + 1), line);
}

int reportSendFailure(CmdClient* c, int err) {
  printWithErrno(c->err, couldNotSend(), err);
  return err;
}

// The record of a data header and its data.
int sendData(CmdClient* c, int sock, const CmdDataHeader& h, const char* data) {
  std::string rec(CmdDataHeaderSize, '\0');
  encodeDataHeader(h, reinterpret_cast<uint8_t*>(rec.data()));
  rec.append(data, h.length);
  const int rc = sendWhole(sock, rec.data(), static_cast<int>(rec.size()));
  return rc != 0 ? reportSendFailure(c, rc) : 0;
}

// Strips the blanks, tabs and line ends at both ends of a line.
std::string trimmed(const char* line, size_t n) {
  // For example "  a b \r\n" becomes "a b": blanks inside the line stay. A line of blanks alone
  // becomes empty.
  size_t start = 0;
  while (start < n && (line[start] == ' ' || line[start] == '\t')) start++;
  while (n > start && strchr(" \t\r\n", line[n - 1]) != nullptr) n--;
  return std::string(line + start, n - start);
}

}  // namespace

void printWithErrno(FILE* stream, const char* text, int err) {
  fprintf(stream, "%s: %s\n", text, strerror(err));
}

// Even a record that only wants a local text carries a format and arguments. They are read to the
// end before type is looked at, because bytes left behind would be taken for the next record's
// header.
int showMessage(CmdClient* c, int type) {
  uint8_t raw[CmdPrintParamsSize];
  if (int rc = readExact(c, raw, sizeof raw)) return rc;
  CmdPrintParams p;
  decodePrintParams(raw, &p);
  // The sizes come from the stream and are bounded before they become allocations. formatLength
  // includes the NUL, hence at least 1.
  if (p.formatLength < 1 || p.formatLength > CmdRecordMax || p.argSize < 0 ||
      p.argSize > CmdRecordMax || p.stringSize < 0 || p.stringSize > CmdRecordMax)
    return CmdShort;
  std::string format(static_cast<size_t>(p.formatLength), '\0');
  if (int rc = readExact(c, format.data(), p.formatLength)) return rc;
  if (format.back() != '\0') return CmdShort;
  format.pop_back();
  std::vector<CmdArgValue> args;
  if (int rc = readArgs(c, format.c_str(), p, &args)) return rc;

  switch (type) {
    case CmdRecLocaleText:
      return answerText(c, type, new_nl_langinfo(UlmoToLinuxNlsVal(static_cast<int>(p.number))));
    case CmdRecErrorText:
      return answerText(c, type, strerror(UlmoToLinuxErrno(static_cast<Errno>(p.number))));
    case CmdRecCatalogText:
      return answerText(c, type, CatGets(static_cast<int>(p.set), static_cast<int>(p.number),
                                         format.c_str()));
    default:
      break;
  }
  // The local catalogue's text when it takes these arguments, else the
  // daemon's own.
  std::string shown;
  const char* text = CatGets(static_cast<int>(p.set), static_cast<int>(p.number), format.c_str());
  if (!safeFormat(text, args, &shown) && !safeFormat(format.c_str(), args, &shown))
    return CmdShort;
  // A question goes to the stream that its ask function flushes: out for a line, err for yes/no.
  FILE* to = type == CmdRecPrintOut || type == CmdRecLine ? c->out : c->err;
  fputs(shown.c_str(), to);
  if (type == CmdRecYesNo) return askYesNo(c, shown);
  if (type == CmdRecLine) return askLine(c, p.replyLimit);
  return 0;
}

int sendArgv(CmdClient* c, int sock, int code, int argc, char** argv) {
  if (argc < 1) return reportSendFailure(c, EINVAL);
  std::string data;
  for (int i = 0; i < argc; i++) data.append(argv[i], strlen(argv[i]) + 1);
  // One zero byte per argument follows the strings: "a" and "bc" give 2 + 3 + 2 = 7 bytes.
  // getParams refuses a length below twice the count.
  data.append(static_cast<size_t>(argc), '\0');
  const CmdDataHeader h{static_cast<uint32_t>(code), static_cast<uint32_t>(argc),
                        static_cast<uint32_t>(data.size()), static_cast<uint32_t>(c->pid)};
  return sendData(c, sock, h, data.data());
}

int descFileText(const char* path, char** text) {
  *text = nullptr;
  FILE* f = fopen(path, "re");
  struct stat st;
  if (f == nullptr || fstat(fileno(f), &st) != 0) {
    const int e = errno != 0 ? errno : ENOENT;
    if (f != nullptr) fclose(f);
    return e;
  }
  std::string joined;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, f)) >= 0) {
    const std::string t = trimmed(line, static_cast<size_t>(n));
    // The lines "# x", "a:b", an empty one and "c" give "a:b;c". When no line is kept the result
    // is an empty string, not null, and the caller frees it.
    if (t.empty() || t[0] == '#' || t[0] == '*') continue;
    if (!joined.empty()) joined.push_back(';');
    joined += t;
  }
  free(line);
  fclose(f);
  *text = strdup(joined.c_str());
  return *text != nullptr ? 0 : ENOMEM;
}

int sendDescFile(CmdClient* c, int sock, int code, int argc, char** argv) {
  if (argc < 1) return reportSendFailure(c, EINVAL);
  const char* path = nullptr;
  // The first "-F" from argv[2] on decides, and the path is the argument after it. A "-F" in last
  // place leaves path null, which is reported as ENOENT.
  for (int i = 2; i < argc; i++) {
    if (strcmp(argv[i], "-F") == 0) {
      path = i + 1 < argc ? argv[i + 1] : nullptr;
      break;
    }
  }
  if (path == nullptr) return reportSendFailure(c, ENOENT);
  char* text = nullptr;
  if (int rc = descFileText(path, &text)) return reportSendFailure(c, rc);
  const CmdDataHeader h{static_cast<uint32_t>(code), 0, static_cast<uint32_t>(strlen(text) + 1),
                        static_cast<uint32_t>(c->pid)};
  const int rc = sendData(c, sock, h, text);
  free(text);
  return rc;
}
