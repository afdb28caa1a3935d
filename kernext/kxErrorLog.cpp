// The module's error-log requests, its assertion path, the stop request to
// the daemon, the panic, and the small formatter of assertion data texts.
//
// Lock order: no lock of its own. AssertedTh is claimed with one
// compare-and-swap, so that of two threads failing at once one sends the
// stop request.

#include "kernext/kxErrorLog.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "classes/basic/HiResTime.h"
#include "classes/basic/LogAssert.h"
#include "classes/basic/Trace.h"
#include "kernext/KernelMailbox.h"
#include "kernext/SegmentHold.h"
#include "kernext/kxDaemonCalls.h"
#include "kernext/kxDiskIO.h"
#include "kernext/kxGlobals.h"
#include "kernext/vlexModule.h"
#include "logger/ErrorLogMB.h"
#include "platform/cxi/cxiKernel.h"
#include "tasking/ipc/KernelRequestParms.h"

namespace kext {

// Zero means unclaimed. callDaemonToDie stores the failing thread's id here, or 1 if that id is 0,
// and while the word is nonzero its other callers return E_OK without sending a request.
uint32_t AssertedTh = 0;

namespace {

constexpr int ElogFileChars = ELOG_MB_FILENAME_SIZE - 4;  // the last 32 characters
constexpr int ElogTextChars = ELOG_MB_TEXT_SIZE - 1;      // 226
constexpr int DefaultStringField = 64;
// ORed into every tag that logGetTag returns, so only the low 24 bits of the counter show. When
// the count passes 0x00FFFFFF, the carry disappears under these bits and the visible part starts
// again at 0.
constexpr uint32_t KernelTagBits = 0xFF000000u;
constexpr int DaemonReactMs = 10000;

char PanicMsgBuf[PANIC_MSG_SIZE];
char buf[ASSERT_DATA_SIZE];
std::atomic<uint32_t> logRecCounter{0};
std::atomic<bool> tagSeeded{false};

// The last n characters of s.
const char* tail(const char* s, size_t n) {
  // The end of a path is kept because the file's own name is there: with n = 32, a path of 40
  // characters yields s + 8. The result points into s and is no copy.
  const size_t len = strlen(s);
  return len > n ? s + (len - n) : s;
}

// A text into a field of size bytes: cut to size - 1 and terminated; the
// rest of the field zero.
void putText(char* field, size_t size, const char* text) {
  // The zeroing also supplies the terminator, since strncpy writes none when it cuts a text. A
  // null text leaves the whole field zero.
  memset(field, 0, size);
  if (text) strncpy(field, text, size - 1);
}

// Appends text at *pos, never past the end of buf, which stays terminated.
void append(char* out, size_t size, size_t* pos, const char* text) {
  while (text && *text && *pos + 1 < size) out[(*pos)++] = *text++;
  // The loop keeps one byte back for this terminator. With size 8 and *pos 5, "abc" puts two
  // characters at 5 and 6 and the zero at 7. A null text adds nothing, but the buffer is still
  // terminated.
  out[*pos < size ? *pos : size - 1] = 0;
}

// The class-4 mailbox of an error-log request, the send and the reply,
// with the daemon's segment held: the mailbox lies in it.
template <typename Parms>
Errno sendLog(MailboxMsgType type, void (*fill)(Parms*, void*), void* arg) {
  // fill runs before the send, inside this call, so arg may point at the caller's stack.
  SegMapStatus st = SegNotMapped;
  int cookie = 0;
  if (Errno rc = HoldDaemonSeg(&st, &cookie)) return rc;
  KernelMailbox* mb = nullptr;
  Errno rc = KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &mb, type);
  if (rc == E_OK) {
    mb->msgType = type;
    auto* p = reinterpret_cast<Parms*>(mb->parms());
    memset(p, 0, sizeof *p);
    fill(p, arg);
    rc = mb->sendToDaemonWithReply();
    // A failed send takes precedence over the record's own result. The fill functions preset that
    // result to E_OK, so it reports a failure only if it was changed after the send. It has to be
    // read before kFree gives the mailbox back.
    if (rc == E_OK) rc = p->result;
    mb->kFree();
  }
  ReleaseDaemonSeg(st, cookie);
  return rc;
}

// ---- printn: digits of a number, padded to the width.
void printn(char* out, size_t size, size_t* pos, uint64_t magnitude, bool negative, int base, char pad,
            int width) {
  // Enough for 64 bits in the smallest base used: octal needs 22 digits, decimal 20. Digits come
  // out lowest first and are appended in reverse, and the do loop makes zero print as "0".
  char digits[24];
  int n = 0;
  do {
    digits[n++] = "0123456789ABCDEF"[magnitude % base];
    magnitude /= base;
  } while (magnitude && n < static_cast<int>(sizeof digits));
  // The sign counts towards the width and goes before zeros but after spaces: -42 in width 6 gives
  // "-00042" or "   -42". A number longer than the width is printed in full.
  const int len = n + (negative ? 1 : 0);
  char one[2] = {0, 0};
  if (negative && pad == '0') append(out, size, pos, "-");
  for (int i = len; i < width; i++) {
    one[0] = pad;
    append(out, size, pos, one);
  }
  if (negative && pad != '0') append(out, size, pos, "-");
  while (n > 0) {
    one[0] = digits[--n];
    append(out, size, pos, one);
  }
}

}  // namespace

// Formats into out and cuts the text at size - 1 characters. Once the buffer is full the loop
// ends, and the remaining arguments are not fetched.
void _doprnt(const char* format, va_list ap, char* out, size_t size) {
  size_t pos = 0;
  out[0] = 0;
  for (const char* f = format; *f && pos + 1 < size; f++) {
    if (*f != '%') {
      const char one[2] = {*f, 0};
      append(out, size, &pos, one);
      continue;
    }
    f++;
    char pad = ' ';
    if (*f == ' ' || *f == '0') pad = *f++;
    int width = 0;
    if (*f == '*') {
      // The width is an argument of its own, taken before the value. A negative one pads nothing,
      // because printn's padding loop then never runs.
      width = va_arg(ap, int);
      f++;
    } else {
      while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
    }
    int longs = 0;
    while (*f == 'l' && longs < 2) longs++, f++;
    const bool wide = longs == 2;
    switch (*f) {
      case 'd':
      case 'D': {
        const int64_t v = wide ? va_arg(ap, long long) : longs ? va_arg(ap, long) : va_arg(ap, int);
        // The negation is done on the unsigned value, so the lowest 64-bit number gives 2^63
        // without a signed overflow.
        printn(out, size, &pos, v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v), v < 0,
               10, pad, width);
        break;
      }
      case 'u': {
        const uint64_t v = wide ? va_arg(ap, unsigned long long)
                                : longs ? va_arg(ap, unsigned long) : va_arg(ap, unsigned int);
        printn(out, size, &pos, v, false, 10, pad, width);
        break;
      }
      case 'o':
      case 'x':
      case 'X': {
        // A negative 32-bit number prints all the digits of its two's
        // complement, as the unsigned word it is.
        const uint64_t v = wide ? va_arg(ap, unsigned long long)
                                : longs ? va_arg(ap, unsigned long) : va_arg(ap, unsigned int);
        printn(out, size, &pos, v, false, *f == 'o' ? 8 : 16, pad, width);
        break;
      }
      case 'c': {
        const char one[2] = {static_cast<char>(va_arg(ap, int)), 0};
        append(out, size, &pos, one);
        break;
      }
      case 's':
        // Width and pad are parsed but not applied to strings, and a null string adds nothing.
        append(out, size, &pos, va_arg(ap, const char*));
        break;
      case 0:
        // The format ended right after a '%'. Going on would let the loop step past its
        // terminator.
        return;
      default:
        break;  // writes nothing, takes no argument
    }
  }
}

// The text lives in the static buf, so the returned pointer shows it only until the next call
// formats over it.
const char* vlogAssertData(const char* format, va_list ap) {
  _doprnt(format, ap, buf, sizeof buf);
  return buf;
}

const char* logAssertData(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vlogAssertData(format, ap);
  va_end(ap);
  return buf;
}

uint32_t logGetTag() {
  if (!tagSeeded.exchange(true)) {
    HiResTime now;
    cxiGetTOD(&now);
    uint32_t expected = 0;
    // The seed goes in only if the counter is still 0. Another thread may have found tagSeeded set
    // and already taken a number, and a plain store would discard that count.
    logRecCounter.compare_exchange_strong(expected, now.seconds & 0x00FFFFFFu);
  }
  return (logRecCounter.fetch_add(1) + 1) | KernelTagBits;
}

namespace {

struct GenArgs {
  uint32_t flags;
  const char* file;
  int line, returnCode, reasonCode;
  const char* text1;
  const char* text2;
  uint32_t tag;
};

void fillGen(MBELogGenParms* p, void* arg) {
  const GenArgs& a = *static_cast<GenArgs*>(arg);
  p->flags = a.flags;
  putText(p->fileName, sizeof p->fileName, tail(a.file ? a.file : "", ElogFileChars));
  p->lineNumber = a.line;
  p->returnCode = a.returnCode;
  p->reasonCode = a.reasonCode;
  p->tag = a.tag;
  putText(p->dataText, ElogTextChars + 1, a.text1);
  putText(p->exprText, ElogTextChars + 1, a.text2);
  p->result = E_OK;
}

// Carries LOGSPECIFIC's arguments through sendLog's untyped pointer. The argument list is passed
// by address, stays owned by LOGSPECIFIC, and is ended there after the send.
struct SpecArgs {
  uint32_t flags, errorId;
  int returnCode;
  const char* format;
  va_list* ap;
};

void fillSpec(MBELogSpecParms* p, void* arg) {
  const SpecArgs& a = *static_cast<SpecArgs*>(arg);
  p->flags = a.flags;
  p->errorId = a.errorId;
  // This record carries the return code in its tag field.
  p->tag = static_cast<uint32_t>(a.returnCode);
  FillMailboxLogSpec(p, a.format, *a.ap);
  p->result = E_OK;
}

}  // namespace

Errno logGenIF(uint32_t flags, const char* file, int line, int returnCode, int reasonCode,
               const char* text1, const char* text2, uint32_t tag) {
  GenArgs a{flags, file, line, returnCode, reasonCode, text1, text2, tag};
  return sendLog<MBELogGenParms>(MB_ELOG_GEN, fillGen, &a);
}

Errno LOGSPECIFIC(uint32_t flags, uint32_t errorId, int returnCode, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  SpecArgs a{flags, errorId, returnCode, format, &ap};
  const Errno rc = sendLog<MBELogSpecParms>(MB_ELOG_SPEC, fillSpec, &a);
  va_end(ap);
  return rc;
}

// Packs the argument values one after another; the literal text of the format is not copied. For
// "%d %6s" with 7 and "abc" the data is 4 bytes of integer, then "abc" and five spaces, so
// dataLength is 12.
void FillMailboxLogSpec(MBELogSpecParms* p, const char* format, va_list ap) {
  uint32_t len = 0;
  const uint32_t room = sizeof p->data;
  for (const char* f = format; *f; f++) {
    if (*f != '%') continue;
    f++;
    int width = -1;
    if (*f >= '0' && *f <= '9') {
      width = 0;
      while (*f >= '0' && *f <= '9' && width < int(room)) width = width * 10 + (*f++ - '0');
      while (*f >= '0' && *f <= '9') f++;
      // Rounded up to a multiple of 4, so 6 becomes 8. The digit loop stops once the width reaches
      // the room, which keeps a long number from overflowing, and the next loop skips its
      // remaining digits.
      width = (width + 3) & ~3;
    }
    if (*f == 0) break;
    // A field that would run past the data area is cut at its end.
    const auto field = [&](uint32_t n) { return n < room - len ? n : room - len; };
    switch (*f) {
      case 'd': {
        const int32_t v = va_arg(ap, int);
        const uint32_t n = field(sizeof v);
        memcpy(p->data + len, &v, n);
        len += n;
        break;
      }
      case 's': {
        const char* s = va_arg(ap, const char*);
        const uint32_t n = field(width < 0 ? DefaultStringField : static_cast<uint32_t>(width));
        // Looks at no more than n bytes, so a text that fills its field needs no terminator.
        const size_t have = s ? strnlen(s, n) : 0;
        memcpy(p->data + len, s, have);
        memset(p->data + len + have, ' ', n - have);
        len += n;
        break;
      }
      case 'h': {
        const void* from = va_arg(ap, const void*);
        // Without a width the pointer argument is consumed but nothing is written. With a width
        // and a null pointer the space is still counted, and its bytes keep what the record held,
        // zeros when sendLog prepared it.
        if (width <= 0) break;
        const uint32_t n = field(static_cast<uint32_t>(width));
        if (from) memcpy(p->data + len, from, n);
        len += n;
        break;
      }
      default:
        break;
    }
  }
  p->dataLength = len;
}

Errno callDaemonToDie(const char* file, unsigned int line, int returnCode, int reasonCode,
                      const char* dataText, const char* exprText) {
  // Tested before the claim, so a call that ends here leaves AssertedTh free for a later failure.
  if (cxiGetCallerPid() == -1) return E_OK;
  uint32_t none = 0;
  const uint32_t me = cxiGetThreadId();
  if (!__atomic_compare_exchange_n(&AssertedTh, &none, me ? me : 1, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE))
    return E_OK;
  SegMapStatus st = SegNotMapped;
  int cookie = 0;
  if (Errno rc = HoldDaemonSeg(&st, &cookie)) return rc;
  KernelMailbox* mb = nullptr;
  Errno rc = KernelMailbox::getFree(nullptr, MBKernelDaemonToDie, 0, &mb, MBDaemonToDieType);
  // Only E_WOULDBLOCK leads to the second request, with 1 in place of 0; another error ends the
  // attempt.
  if (rc == E_WOULDBLOCK) rc = KernelMailbox::getFree(nullptr, MBKernelDaemonToDie, 1, &mb, MBDaemonToDieType);
  if (rc == E_OK) {
    mb->msgType = MBDaemonToDieType;
    auto* p = reinterpret_cast<MBDaemonToDieParms*>(mb->parms());
    memset(p, 0, sizeof *p);
    p->threadId = me;
    putText(p->file, sizeof p->file, file);
    p->line = static_cast<int32_t>(line);
    p->returnCode = returnCode;
    p->reasonCode = reasonCode;
    putText(p->dataText, sizeof p->dataText, dataText);
    putText(p->assertionText, sizeof p->assertionText, exprText);
    p->result = E_OK;
    rc = mb->sendToDaemonWithReply();
    if (rc == E_OK) rc = p->result;
    mb->kFree();
  }
  ReleaseDaemonSeg(st, cookie);
  return rc;
}

const char* formatPanicMessage(char* out, size_t size, const char* exprText, const char* file,
                               int line, int returnCode, int reasonCode, const char* dataText) {
  const char* slash = file ? strrchr(file, '/') : nullptr;
  const char* base = slash ? slash + 1 : file ? file : "";
  int n = snprintf(out, size, "%s:%d:%d:%d:%08lX:", base, line, returnCode, reasonCode,
                   static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&Symbol_table)));
  // snprintf returns the length it wanted, which can exceed the buffer. With size 16 and a wanted
  // length of 20, pos becomes 15, the terminator's place, and the appends add nothing.
  size_t pos = n < 0 ? 0 : static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
  append(out, size, &pos, dataText);
  append(out, size, &pos, ":");
  append(out, size, &pos, exprText);
  return out;
}

void DoPanic(const char* exprText, const char* file, int line, int returnCode, int reasonCode,
             const char* dataText) {
  formatPanicMessage(PanicMsgBuf, sizeof PanicMsgBuf, exprText, file, line, returnCode, reasonCode,
                     dataText);
  // A panicking kernel stops the node's I/O: no transfer of the daemon
  // reaches a disk any more, and the daemon goes, as at an expired
  // dead-man timer.
  kxStopNodeIO("panic");
  trc_fsync();
  cxiPanic(PanicMsgBuf);
}

void logAssertFailed(uint32_t flags, const char* file, uint32_t line, int32_t returnCode,
                     int32_t reasonCode, uint32_t tag, const char* dataText, const char* exprText) {
  fprintf(stderr, "ORVO logAssertFailed: %s file %s line %d\n\n", exprText ? exprText : "",
          file ? file : "", static_cast<int>(line));
  TRACE(TRC_KERNEL, 0, TRC_KX_ASSERT, line, static_cast<uint32_t>(returnCode));
  // The log request waits for its reply and so must precede the stop request, after which the
  // daemon may be gone. Flags of 2 skip only this record. Neither call's result is checked: the
  // path goes on to DoPanic even if both fail.
  if (flags != 2) logGenIF(flags, file, static_cast<int>(line), returnCode, reasonCode, dataText, exprText, tag);
  callDaemonToDie(file, line, returnCode, reasonCode, dataText, exprText);
  trc_fsync();
  // Time for the daemon to act on the stop request; no longer than it
  // takes to go.
  for (int waited = 0; waited < DaemonReactMs && DaemonPID.load() > 0; waited += 10) cxiSleep(10);
  DoPanic(exprText, file, static_cast<int>(line), returnCode, reasonCode, dataText);
}

void kxUseModuleAssertions() {
  // The lambda captures nothing, so it converts to the plain function pointer that the handler
  // variable holds.
  logAssertHandlerP = [](uint32_t flags, const char* file, uint32_t line, int32_t rc, int32_t reason,
                         uint32_t tag, const char* data, const char* expr) {
    logAssertFailed(flags, file, line, rc, reason, tag, data, expr);
  };
  logAssertFormatterP = vlogAssertData;
}

}  // namespace kext
