/*
 * Turns one error-log entry into syslog lines. LogError opens syslog on its first call in the
 * process, then picks the writer for the entry's kind from a table indexed by that kind. Specific
 * and kernel entries share one path: the error id selects a template, SpecArgs supplies the values
 * in the template's order, Message collects the bounded text and writePieces cuts it into lines.
 * The other kinds print fixed wording or the entry's data text. Output leaves through doSyslog,
 * which hands it to the sink if one is set and to syslog otherwise.
 */
#include "logger/SyslogWriter.h"

#include <pthread.h>
#include <signal.h>
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "classes/basic/Catalog.h"
#include "classes/basic/Trace.h"
#include "logger/ErrorLog.h"

namespace {

constexpr int ELogCatalogueSet = 12;
constexpr int DefaultTextWidth = 64;  // kernel text of an s conversion without width

struct ErrorIdRow {
  uint32_t errorId;
  const char* label;
  int number;  // in catalogue set 12
  const char* defaultFormat;
};

const char UnknownIdText[] = "Error: Unknown error ID";

// The conversions of a format also fix how kernel bytes are unpacked. With the VLEX_DISKFAIL text
// below, the volume takes bytes 0 to 63, rc bytes 64 to 67 and the physical volume bytes 68 to
// 131. A format must fit ELOG_FORMAT_SIZE with its terminator, or GetDefFormatStr cuts it.
const ErrorIdRow ErrorIdTable[] = {
    {ELOG_ID_FSSTRUCT, "VLEX_FSSTRUCT", 2,
     "Invalid disk data structure.  Error code %d.   Volume %64s. Sense Data %156h"},
    {ELOG_ID_LONGDISKIO, "VLEX_LONGDISKIO", 3,
     "Unusually long disk I/O warning. command %8s. time %24s. device %64s."},
    {ELOG_ID_SYSTEM_UNMOUNT, "VLEX_SYSTEM_UNMOUNT", 4,
     "Unrecoverable file system operation error.  Status code %d.   Volume %64s"},
    {ELOG_ID_DISKFAIL, "VLEX_DISKFAIL", 5, "Disk failure.  Volume %s. rc = %d. Physical volume %s"},
    {ELOG_ID_TORVEN, "VLEX_TORVEN", 6, "Reason code %d Failure Reason %s"},
    {ELOG_ID_QUOTA, "VLEX_QUOTA", 7,
     "Quota server initialization failed.  Error code %d.  Volume %64s.  Sense Data %s"},
    {ELOG_ID_ENVIRON, "VLEX_ENVIRON", 8, "Reason Code %d,  %s"},
    {ELOG_ID_SYSTEM_WARNING, "VLEX_SYSTEM_WARNING", 9, "File system warning. Volume %s. Reason: %s"},
    // Raised by nothing; written with the text of an unknown identifier.
    {ELOG_ID_RECOVERY, "VLEX_RECOVERY", 0, UnknownIdText},
};
const ErrorIdRow UnknownIdRow = {0, "VLEX_UNKNOWN", 0, UnknownIdText};

std::once_flag syslogOpened;
// openlog keeps the pointer it is given instead of copying the text, so the identifier needs
// storage that outlives the call.
char syslogIdent[32];
SyslogSink syslogSink = nullptr;

const char* programName() {
  return ErrLogHdrP != nullptr ? ErrLogHdrP->programName : "";
}

// Rounds up to a multiple of 4: 10 becomes 12, 64 stays 64, and 0 stays 0, so a missing width can
// still be told apart.
int roundWidth(int w) { return (w + 3) & ~3; }

// Reads the width and letter of the conversion that starts after a '%';
// returns the position after the letter (at the terminator when there is none).
const char* readConversion(const char* p, int* width, char* letter) {
  *width = roundWidth(loc_atoi(p));
  while (*p >= '0' && *p <= '9') p++;
  *letter = *p;
  return *p != '\0' ? p + 1 : p;
}

// One conversion as the writer reads it, for the catalogue's check: d and s
// take an argument, h dumps as many bytes as its width says.
const char* elogConversion(const char* p, char* sig) {
  // "%64s" gives "s" and "%156h" gives "h156": the width matters only for h, where it decides how
  // many bytes are read. Other letters give an empty signature, since formatSpecific takes no
  // argument for them.
  int width;
  char letter;
  p = readConversion(p, &width, &letter);
  sig[0] = '\0';
  if (letter == 'd' || letter == 's')
    snprintf(sig, FormatSigSize, "%c", letter);
  else if (letter == 'h')
    snprintf(sig, FormatSigSize, "h%d", width);
  return p;
}

// The arguments of one specific entry: the caller's variable arguments
// (kind 1) or the kernel's packed bytes (kind 6), which are never read past
// their length.
class SpecArgs {
 public:
  explicit SpecArgs(va_list* args) : args_(args) {}
  SpecArgs(const unsigned char* data, uint32_t length) : data_(data), left_(length) {}

  // With fewer than four kernel bytes left the value is 0 and the remainder is skipped, so later
  // fields find nothing. The copy goes through memcpy because data_ need not be aligned for an
  // integer.
  int32_t takeInt() {
    if (args_ != nullptr) return va_arg(*args_, int32_t);
    int32_t v = 0;
    if (left_ >= sizeof v) memcpy(&v, data_, sizeof v);
    advance(sizeof v);
    return v;
  }

  // The text of an s conversion and the number of its characters to print.
  const char* takeText(int width, size_t* length) {
    if (args_ != nullptr) {
      const char* s = va_arg(*args_, const char*);
      if (s == nullptr) s = "";
      *length = strlen(s);
      return s;
    }
    // A kernel text field fills its whole width however short the text is, so the position moves
    // by n while the length stops at a null byte or the end of the data. With 10 bytes left and
    // width 64, at most 10 characters are taken.
    uint32_t n = width > 0 ? static_cast<uint32_t>(width) : DefaultTextWidth;
    const char* s = reinterpret_cast<const char*>(data_);
    uint32_t have = n < left_ ? n : left_;
    *length = strnlen(s, have);
    advance(n);
    return s;
  }

  const unsigned char* takeBytes(int width, size_t* length) {
    // The length is the rounded width, so the caller's buffer must hold that many bytes: "%10h"
    // reads 12.
    if (args_ != nullptr) {
      *length = static_cast<size_t>(width);
      return va_arg(*args_, const unsigned char*);
    }
    const unsigned char* p = data_;
    uint32_t n = static_cast<uint32_t>(width);
    *length = n < left_ ? n : left_;
    advance(n);
    return p;
  }

 private:
  void advance(uint32_t n) {
    uint32_t step = n < left_ ? n : left_;
    data_ += step;
    left_ -= step;
  }

  // A non-null args_ makes the take methods read the caller's arguments; otherwise data_ and left_
  // describe the unread rest of the kernel's bytes. It is a pointer so that each va_arg moves the
  // caller's own list forward.
  va_list* args_ = nullptr;
  const unsigned char* data_ = nullptr;
  uint32_t left_ = 0;
};

// A message of at most ELOG_MESSAGE_MAX characters; appends past that are cut.
class Message {
 public:
  bool full() const { return len_ == ELOG_MESSAGE_MAX; }
  bool fits(size_t n) const { return len_ + n <= ELOG_MESSAGE_MAX; }
  // Cuts n to the room left and terminates after each append, so text() is a complete string at
  // any moment. text_ has one byte beyond the limit for that terminator.
  void put(const char* s, size_t n) {
    if (n > ELOG_MESSAGE_MAX - len_) n = ELOG_MESSAGE_MAX - len_;
    memcpy(text_ + len_, s, n);
    len_ += n;
    text_[len_] = '\0';
  }
  void put(const char* s) { put(s, strlen(s)); }
  void pad(size_t n) {
    while (n-- > 0 && !full()) put(" ", 1);
  }
  const char* text() const { return text_; }

 private:
  char text_[ELOG_MESSAGE_MAX + 1] = "";
  size_t len_ = 0;
};

// Starts a new line every 8 bytes and ends with a newline, which writePieces later turns into
// separate syslog lines. 156 bytes make 20 rows, the last with 4 bytes, or 509 characters in all.
void putHexDump(Message& msg, const unsigned char* bytes, size_t n) {
  if (n == 0) return;
  for (size_t i = 0; i < n && !msg.full(); i++) {
    if (i % 8 == 0) msg.put("\n ");
    char hex[4];
    snprintf(hex, sizeof hex, "%02X ", bytes[i]);
    msg.put(hex);
  }
  msg.put("\n");
}

// Supports only d, s and h. Any other letter, "%%" included, prints nothing and consumes no
// argument. The loop stops once the message is full, leaving the remaining arguments unread.
void formatSpecific(const char* tmpl, SpecArgs& args, Message& msg) {
  for (const char* p = tmpl; *p != '\0' && !msg.full();) {
    if (*p != '%') {
      msg.put(p++, 1);
      continue;
    }
    int width;
    char letter;
    p = readConversion(p + 1, &width, &letter);
    if (letter == 'd') {
      char digits[16];
      int n = snprintf(digits, sizeof digits, "%d", args.takeInt());
      // A number that does not fit whole ends the message, because a cut number would read as a
      // different value.
      if (!msg.fits(static_cast<size_t>(n))) return;
      msg.put(digits);
    } else if (letter == 's') {
      size_t n;
      const char* s = args.takeText(width, &n);
      // A width is both maximum and minimum: "%8s" prints "read" with four blanks after it and
      // cuts a longer text to 8 characters.
      if (width > 0 && n > static_cast<size_t>(width)) n = static_cast<size_t>(width);
      msg.put(s, n);
      if (width > 0) msg.pad(static_cast<size_t>(width) - n);
    } else if (letter == 'h') {
      size_t n;
      const unsigned char* bytes = args.takeBytes(width, &n);
      if (bytes != nullptr) putHexDump(msg, bytes, n);
    }
  }
}

// Writes each newline-separated piece of text through line(piece); an empty
// text writes nothing, a final newline gives a last empty piece. A piece
// longer than a line goes on over as many further lines as it needs.
template <typename LineFn>
void writePieces(const char* text, bool skipLeadingNewline, LineFn line) {
  if (text == nullptr || *text == '\0') return;
  if (skipLeadingNewline && *text == '\n') text++;
  char piece[ELOG_MESSAGE_MAX + 1];
  for (;;) {
    const char* nl = strchr(text, '\n');
    size_t left = nl != nullptr ? static_cast<size_t>(nl - text) : strlen(text);
    // The body runs once even for an empty piece, so blank lines are kept. A piece of 2500
    // characters goes out as 1023, 1023 and 454.
    do {
      const size_t n = left < sizeof piece - 1 ? left : sizeof piece - 1;
      memcpy(piece, text, n);
      piece[n] = '\0';
      line(piece);
      text += n;
      left -= n;
    } while (left > 0);
    if (nl == nullptr) return;
    text = nl + 1;
  }
}

const ErrorIdRow& errorIdRow(uint32_t errorId) {
  for (const ErrorIdRow& row : ErrorIdTable)
    if (row.errorId == errorId) return row;
  return UnknownIdRow;
}

// The template comes from the error id; entry->format is not consulted. Its conversions decide
// which types are pulled from the arguments, so these must have been passed or packed in that
// order.
int32_t writeSpecific(cxiErrorLogEntry_t* entry, SpecArgs& args, bool skipLeadingNewline) {
  char defFormat[ELOG_FORMAT_SIZE];
  char label[ELOG_LABEL_SIZE];
  int number = GetDefFormatStr(defFormat, static_cast<int>(entry->errorId), label);
  const char* tmpl = CatGets(ELogCatalogueSet, number, defFormat, elogConversion);
  Message msg;
  formatSpecific(tmpl, args, msg);
  writePieces(msg.text(), skipLeadingNewline, [&](const char* piece) {
    doSyslog(LOG_ERR, "Error=%s, ID=0x%X, Tag=%d:   %s", label, entry->errorId,
             static_cast<int>(entry->tag), piece);
  });
  return 0;
}

// Carries the label, id and tag ahead of a detail line that does not repeat them.
void writeHeader(const char* label, uint32_t id, uint32_t tag) {
  doSyslog(LOG_ERR, "%.64s: Error=%s, ID=0x%X, Tag=%d", programName(), label, id,
           static_cast<int>(tag));
}

using KindWriter = int32_t (*)(uint32_t flags, cxiErrorLogEntry_t* entry);
// Indexed by ErrorLogKind, so the order must follow the enum values. Slot 0 is no kind, and
// LogError turns it away before the call.
const KindWriter KindWriters[] = {
    nullptr,         LogErrorSpecific,  LogErrorGeneric, LogErrorMoreInfo,
    LogErrorShutdown, LogErrorTraceback, LogErrorKernel,
};
constexpr unsigned KindCount = sizeof KindWriters / sizeof KindWriters[0];

}  // namespace

// Growth stops at nine digits, so "12345678901" gives 123456789 and roundWidth cannot overflow.
// The remaining digits are passed over.
int loc_atoi(const char* text) {
  int v = 0;
  // Widths are small; stop growing well before the value could overflow.
  for (; *text >= '0' && *text <= '9'; text++)
    if (v < 100000000) v = v * 10 + (*text - '0');
  return v;
}

// An unknown id gets the VLEX_UNKNOWN row and number 0. The array references make the compiler
// hold callers to the exact buffer sizes.
int GetDefFormatStr(char (&format)[ELOG_FORMAT_SIZE], int errorId, char (&label)[ELOG_LABEL_SIZE]) {
  const ErrorIdRow& row = errorIdRow(static_cast<uint32_t>(errorId));
  snprintf(format, sizeof format, "%s", row.defaultFormat);
  snprintf(label, sizeof label, "%s", row.label);
  return row.number;
}

void setSyslogSink(SyslogSink sink) { syslogSink = sink; }

void doSyslog(int priority, const char* format, ...) {
  // 2046 bytes leave room for a full 1023-character piece and its label, id and tag; longer output
  // is cut.
  char line[2 * ELOG_MESSAGE_MAX];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);

  // The mask applies to the calling thread only. Restoring the old mask, not just unblocking,
  // keeps SIGUSR1 blocked for a caller that had it blocked already.
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old);
  if (syslogSink != nullptr)
    syslogSink(priority, line);
  else
    syslog(priority, "%s", line);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

int32_t LogError(uint32_t flags, cxiErrorLogEntry_t* entry) {
  TRACE(TRC_ERRLOG, 1, 0x3070C001, entry->kind, entry->tag);
  // The first entry to arrive names the identifier for the whole process, cut to 31 characters;
  // component names of later entries do not change it.
  std::call_once(syslogOpened, [entry] {
    snprintf(syslogIdent, sizeof syslogIdent, "%s",
             entry->componentName != nullptr ? entry->componentName : ELogComponentName);
    openlog(syslogIdent, 0, LOG_USER);
  });
  if (entry->kind == 0 || entry->kind >= KindCount) return -1;
  return KindWriters[entry->kind](flags, entry);
}

int32_t LogErrorSpecific(uint32_t, cxiErrorLogEntry_t* entry) {
  SpecArgs args(entry->args);
  return writeSpecific(entry, args, false);
}

// Drops one leading newline, which in LogErrorSpecific would give an empty first line. A null
// kernelData counts as zero bytes, whatever length the entry states.
int32_t LogErrorKernel(uint32_t, cxiErrorLogEntry_t* entry) {
  SpecArgs args(entry->kernelData, entry->kernelData != nullptr ? entry->kernelDataLength : 0);
  return writeSpecific(entry, args, true);
}

// Prints only the place and the codes; dataText and exprText of the entry are not part of the
// output.
int32_t LogErrorGeneric(uint32_t, cxiErrorLogEntry_t* entry) {
  writeHeader("VLEX_GENERIC", ELOG_ID_GENERIC, entry->tag);
  doSyslog(LOG_ERR, "Generic error in %s line %d  retCode %d, reasonCode %d",
           entry->fileName != nullptr ? entry->fileName : "", static_cast<int>(entry->lineNumber),
           entry->returnCode, entry->reasonCode);
  return 0;
}

int32_t LogErrorShutdown(uint32_t, cxiErrorLogEntry_t* entry) {
  writeHeader("VLEX_ABNORMAL_SHUTDOWN", ELOG_ID_ABNORMAL_SHUTDOWN, entry->tag);
  doSyslog(LOG_ERR, "Shutting down abnormally due to error in %s line %d  retCode %d, reasonCode %d",
           entry->fileName != nullptr ? entry->fileName : "", static_cast<int>(entry->lineNumber),
           entry->returnCode, entry->reasonCode);
  return 0;
}

int32_t LogErrorTraceback(uint32_t, cxiErrorLogEntry_t* entry) {
  writeHeader("VLEX_TRACEBACK", ELOG_ID_TRACEBACK, entry->tag);
  doSyslog(LOG_ERR, "LogTraceback() called. Not currently implemented in Linux\n");
  return 0;
}

// Null or empty data text writes no line and still returns 0. The text is passed as an argument,
// so percent signs in it are printed as they are.
int32_t LogErrorMoreInfo(uint32_t, cxiErrorLogEntry_t* entry) {
  writePieces(entry->dataText, true, [&](const char* piece) {
    doSyslog(LOG_ERR, "Tag=%d   %s", static_cast<int>(entry->tag), piece);
  });
  return 0;
}
