/*
 * Turns a message code or an Errno into text on a command connection. printCLEM finds the code's
 * row in a table, and the row's argument kind tells printRow which variable arguments to take and
 * how to print them. Rows that report a failed operation go on to printErrnoMsg, which explains
 * the Errno from the errno table, from the file system's recorded errors, or from the system's own
 * text. Explanations can recurse, since a panic or a failed log recovery may have a further cause
 * to print. An output error is returned to the caller, and the remaining text is not sent.
 */
#include "cfgmgr/cmdconn/CmdLineErr.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cfgmgr/cmdconn/CmdLinks.h"
#include "cfgmgr/cmdconn/CmdPrint.h"
#include "classes/basic/ErrnoText.h"
#include "classes/basic/ErrnoConv.h"
#include "classes/basic/IpAddr.h"
#include "classes/basic/SysPaths.h"
#include "logger/ErrorLog.h"

namespace {

constexpr int MsgSet = 1;

// What follows a code in printCLEM's arguments.
enum class ClemArgs : uint8_t {
  None,
  Str,          // one string
  StrStr,       // two strings
  BadArg,       // the argument; its number depends on a leading '-'
  Range32,      // value, option, int min, int max (sent as 64-bit)
  Range64,      // value, option, long long min, long long max
  RangeFloat,   // value, option, double min, double max
  Exceeds,      // name, int, name, int
  ErrnoFs,      // Errno, StripeGroup*; explained after the line
  AddrErrnoFs,  // IpAddr, Errno, StripeGroup*; explained after the line
  Choice,       // name, words ..., null
  Fstab,        // device; the fstab path is added
};

// The code is the caller's key and the number is what goes out with the text, so two codes may
// share a number: CLEM_VALUE_RANGE and CLEM_VALUE_RANGE64 both send 25 and differ only in the
// width of the limits they take.
struct ClemRow {
  CmdLineErrMsg code;
  int number;
  ClemArgs args;
  const char* text;
};

// The conversions in each text must match, in order and type, what printRow passes for the row's
// kind. The format is not a literal at the eprintf call, so a mismatch can go unnoticed by the
// compiler. Choice texts stop before the word list, which va_printCLEM appends and ends.
const ClemRow clemRows[] = {
    {CLEM_TOO_MANY_VALUES, 15, ClemArgs::Str, "Too many values specified for option '%s'.\n"},
    {CLEM_VALUE_MISSING, 16, ClemArgs::Str, "Required value for option '%s' is missing.\n"},
    {CLEM_DUP_OPT, 17, ClemArgs::Str, "Option '%s' specified more than once.\n"},
    {CLEM_BAD_ARG, 18, ClemArgs::BadArg, "Option '%s' is incorrect.\n"},
    {CLEM_BAD_VALUE, 24, ClemArgs::StrStr, "Value '%s' for option '%s' is incorrect.\n"},
    {CLEM_BAD_KEYWORD, 12, ClemArgs::None, "Keyword missing or incorrect.\n"},
    {CLEM_VALUE_RANGE, 25, ClemArgs::Range32,
     "Value '%s' for option '%s' is out of range.  Valid values are %lld through %lld.\n"},
    {CLEM_OPT_CHOICE_ERR, 11, ClemArgs::Choice,
     "Value for option '%s' is invalid.  Valid values are "},
    {CLEM_TOO_FEW_ARGS, 13, ClemArgs::None, "Too few arguments specified.\n"},
    {CLEM_TOO_MANY_ARGS, 14, ClemArgs::None, "Too many arguments specified.\n"},
    {CLEM_BAD_DEVICE, 20, ClemArgs::Str, "Device '%s' is incorrect.\n"},
    {CLEM_VALUE_EXCEEDS, 26, ClemArgs::Exceeds, "%s(%d) exceeds %s(%d).\n"},
    {CLEM_REQUIRED_OPT, 21, ClemArgs::Str, "Required option '%s' was not specified.\n"},
    {CLEM_NO_DEVICE, 22, ClemArgs::None, "Device argument is missing.\n"},
    {CLEM_BAD_DISK, 23, ClemArgs::Str, "Disk '%s' is incorrect.\n"},
    {CLEM_DUP_DISK, 27, ClemArgs::Str, "Disk %s is specified more than once.\n"},
    {CLEM_KWD_CHOICE_ERR, 61, ClemArgs::Choice, "Keyword '%s' is incorrect.  Valid values are "},
    {CLEM_DESC_READ, 28, ClemArgs::ErrnoFs, "Failed to read file system descriptor.\n"},
    {CLEM_DESC_UPDATE, 29, ClemArgs::ErrnoFs, "Failed to update file system descriptor.\n"},
    {CLEM_NO_IO_BUFFER, 30, ClemArgs::None, "Failed to allocate I/O buffer.\n"},
    {CLEM_SEND_FAILED, 31, ClemArgs::AddrErrnoFs, "Failed to send message to node %s.\n"},
    {CLEM_NO_FS_MANAGER, 7, ClemArgs::ErrnoFs, "Failed to determine file system manager.\n"},
    {CLEM_NO_FSTAB_ENTRY, 59, ClemArgs::Fstab,
     "The device %s has no corresponding entry in %s or has an incomplete entry.\n"},
    {CLEM_OPEN_FILE, 60, ClemArgs::Str, "Unable to open file %s.\n"},
    {CLEM_ATTENTION, 65, ClemArgs::None, "Attention:\n"},
    {CLEM_VALUE_RANGE64, 25, ClemArgs::Range64,
     "Value '%s' for option '%s' is out of range.  Valid values are %lld through %lld.\n"},
    {CLEM_NOT_READY, 75, ClemArgs::None, "The vlexd daemon is not ready to handle commands yet.\n"},
    {CLEM_NOT_READY_QUORUM, 151, ClemArgs::None,
     "The vlexd daemon is not ready to handle commands yet. Waiting for quorum.\n"},
    {CLEM_NOT_MOUNTED, 176, ClemArgs::Str,
     "ERROR: file system not mounted.\nMount file system %s and retry command.\n"},
    {CLEM_VALUE_RANGE_FLOAT, 190, ClemArgs::RangeFloat,
     "Value '%s' for option '%s' is out of range.  Valid values are %f through %f.\n"},
};

// Replaces the row's own number and text when a BadArg argument does not start with '-': "-x" is
// reported as option 18, "x" as parameter 19.
constexpr int BadParamNumber = 19;
constexpr const char* BadParamText = "Misplaced or incorrect parameter '%s'.\n";

// Null when the code has no row; printCLEM asserts on that before it uses the row.
const ClemRow* clemRow(CmdLineErrMsg code) {
  for (const ClemRow& r : clemRows)
    if (r.code == code) return &r;
  return nullptr;
}

// Fills both conversions in the text of E_TOO_MANY_NODES, the one errno row printed with
// arguments.
constexpr int MaxNodesText = 4096;


// The short form, for a file system whose panic reason was already marked as explained.
constexpr int PanicNotedNumber = 53;
constexpr const char* PanicNotedText = "Some file system data are inaccessible at this time.\n";
constexpr int PanicNumber = 54;
constexpr const char* PanicText =
    "Some file system data are inaccessible at this time.\nCheck error log for additional "
    "information.\n";
constexpr int PanicRemountNumber = 55;
constexpr const char* PanicRemountText =
    "Some file system data are inaccessible at this time.\nCheck error log for additional "
    "information.\nAfter correcting the problem, the file system must be unmounted and then\n"
    "mounted again to restore normal data access.\n";

// For an Errno without a row of its own. The number is mapped to the Ulmo numbering first, so both
// the looked-up text and the fallback "Error code" line use the mapped value. The looked-up text
// is freed here.
Errno printSystemText(int fd, Errno err) {
  const Errno shown = VorleToUlmoErrno(err);
  char* text = nullptr;
  if (get_strerror(fd, shown, &text) == E_OK && text != nullptr) {
    const Errno rc = eprintf(fd, 0, 0, "%s\n", text);
    free(text);
    return rc;
  }
  return eprintf(fd, MsgSet, 318, "Error code %d\n", shown);
}

// Prints the recorded reason of the panic, if there is one, and then one general message. Without
// a file system there are no records to consult, so only the general message appears.
Errno printPanic(int fd, StripeGroup* fs) {
  if (fs == nullptr) return eprintText(fd, MsgSet, PanicNumber, PanicText);
  CmdFsLink& link = cmdFsLink();
  const CmdFsErrors e = link.errors(fs);
  // Taken before noteReasonExplained below, so the call that first explains the reason still
  // prints the long advice, and a later call gets the short text.
  const bool noted = e.reasonExplained;
  // A reason of E_PANIC would lead printErrnoMsg straight back here without end. The reason is
  // marked as explained only after it was printed without error.
  if (e.panicReason != 0 && e.panicReason != E_PANIC) {
    if (Errno rc = printErrnoMsg(fd, e.panicReason, fs)) return rc;
    link.noteReasonExplained(fs);
  }
  if (noted) return eprintText(fd, MsgSet, PanicNotedNumber, PanicNotedText);
  if (e.remountAdvice) return eprintText(fd, MsgSet, PanicRemountNumber, PanicRemountText);
  return eprintText(fd, MsgSet, PanicNumber, PanicText);
}

// Takes exactly the arguments the row's kind promises. Each va_arg is a statement of its own
// because the evaluation order of function arguments is unspecified, and two of them within one
// call could swap values.
Errno printRow(int fd, const ClemRow& r, va_list ap) {
  switch (r.args) {
    case ClemArgs::None:
      return eprintText(fd, MsgSet, r.number, r.text);
    case ClemArgs::Str: {
      const char* a = va_arg(ap, const char*);
      return eprintf(fd, MsgSet, r.number, r.text, a);
    }
    case ClemArgs::StrStr: {
      const char* a = va_arg(ap, const char*);
      const char* b = va_arg(ap, const char*);
      return eprintf(fd, MsgSet, r.number, r.text, a, b);
    }
    case ClemArgs::BadArg: {
      const char* a = va_arg(ap, const char*);
      if (a != nullptr && a[0] == '-') return eprintf(fd, MsgSet, r.number, r.text, a);
      return eprintf(fd, MsgSet, BadParamNumber, BadParamText, a);
    }
    case ClemArgs::Range32: {
      const char* v = va_arg(ap, const char*);
      const char* o = va_arg(ap, const char*);
      // The caller passes plain ints, which must be read as int and then widened, since the text
      // prints them with %lld.
      const long long lo = va_arg(ap, int);
      const long long hi = va_arg(ap, int);
      return eprintf(fd, MsgSet, r.number, r.text, v, o, lo, hi);
    }
    case ClemArgs::Range64: {
      const char* v = va_arg(ap, const char*);
      const char* o = va_arg(ap, const char*);
      // Here the caller must pass long long itself; a bare int constant would not match what is
      // read.
      const long long lo = va_arg(ap, long long);
      const long long hi = va_arg(ap, long long);
      return eprintf(fd, MsgSet, r.number, r.text, v, o, lo, hi);
    }
    case ClemArgs::RangeFloat: {
      const char* v = va_arg(ap, const char*);
      const char* o = va_arg(ap, const char*);
      const double lo = va_arg(ap, double);
      const double hi = va_arg(ap, double);
      return eprintf(fd, MsgSet, r.number, r.text, v, o, lo, hi);
    }
    case ClemArgs::Exceeds: {
      const char* a = va_arg(ap, const char*);
      const int av = va_arg(ap, int);
      const char* b = va_arg(ap, const char*);
      const int bv = va_arg(ap, int);
      return eprintf(fd, MsgSet, r.number, r.text, a, av, b, bv);
    }
    case ClemArgs::ErrnoFs: {
      const Errno err = va_arg(ap, Errno);
      StripeGroup* fs = va_arg(ap, StripeGroup*);
      if (Errno rc = eprintText(fd, MsgSet, r.number, r.text)) return rc;
      return printErrnoMsg(fd, err, fs);
    }
    case ClemArgs::AddrErrnoFs: {
      // The address travels as its 32-bit word, as in route.address.addr, and becomes an IpAddr
      // again for printing.
      const IpAddr addr(va_arg(ap, uint32_t));
      const Errno err = va_arg(ap, Errno);
      StripeGroup* fs = va_arg(ap, StripeGroup*);
      char text[IPADDR_STRLEN];
      if (Errno rc = eprintf(fd, MsgSet, r.number, r.text, IpAddr::tostring(addr, text))) return rc;
      return printErrnoMsg(fd, err, fs);
    }
    case ClemArgs::Choice: {
      const char* name = va_arg(ap, const char*);
      const char* first = va_arg(ap, const char*);
      // The name and first word are already taken, so ap stands at the second word, where
      // va_printCLEM continues.
      return va_printCLEM(fd, r.code, name, first, ap);
    }
    case ClemArgs::Fstab: {
      const char* device = va_arg(ap, const char*);
      return eprintf(fd, MsgSet, r.number, r.text, device, sysPaths().fstab.c_str());
    }
  }
  return E_INVAL;
}

}  // namespace

// The arguments after code must follow the row's kind in number and type, as the compiler does not
// check them. CLEM_SEND_FAILED, for example, takes an address word, an Errno and a StripeGroup
// pointer.
Errno printCLEM(int fd, CmdLineErrMsg code, ...) {
  const ClemRow* r = clemRow(code);
  LOGASSERT_DATA(r != nullptr, "Unknown message number in printCLEM");
  va_list ap;
  va_start(ap, code);
  const Errno rc = printRow(fd, *r, ap);
  va_end(ap);
  return rc;
}

// The word list must end with a null pointer, which is the only thing that stops the reading of
// moreWords.
Errno va_printCLEM(int fd, CmdLineErrMsg code, const char* name, const char* firstWord,
                   va_list moreWords) {
  LOGASSERT((code == CLEM_OPT_CHOICE_ERR) || (code == CLEM_KWD_CHOICE_ERR));
  const ClemRow* r = clemRow(code);
  if (Errno rc = eprintf(fd, MsgSet, r->number, r->text, name)) return rc;
  const char* word = firstWord;
  while (word != nullptr) {
    // Reading one word ahead shows whether the current one is the last: "yes", "no", null prints
    // "yes, no." and a newline.
    const char* next = va_arg(moreWords, const char*);
    if (Errno rc = eprintf(fd, 0, 0, "%s%s", word, next != nullptr ? ", " : ".\n")) return rc;
    word = next;
  }
  return E_OK;
}

// Prints nothing and succeeds without a connection or without an error. E_PANIC is handled before
// the table lookup because its text depends on the state of the file system.
Errno printErrnoMsg(int fd, Errno err, StripeGroup* fs) {
  if (fd == -1 || err == 0) return E_OK;
  if (err == E_PANIC) return printPanic(fd, fs);
  if (const ErrnoTextRow* row = errnoTextRow(err)) {
    Errno rc = row->err == E_TOO_MANY_NODES
                   ? eprintf(fd, MsgSet, row->number, row->text, MaxNodesText, MaxNodesText)
                   : eprintText(fd, MsgSet, row->number, row->text);
    // Only the two log recovery errors go further, and only with a file system, whose records hold
    // the underlying error.
    if (rc != E_OK || (err != E_LOG_RECOVERY && err != E_LOG_RECOVERY2) || fs == nullptr)
      return rc;
    const Errno cause = cmdFsLink().errors(fs).logRecoveryError;
    // A recorded cause of E_LOG_RECOVERY adds nothing and would repeat the lookup, so it ends the
    // explanation, as does a cause of 0.
    return cause != 0 && cause != E_LOG_RECOVERY ? printErrnoMsg(fd, cause, fs) : E_OK;
  }
  return printSystemText(fd, err);
}
