#include "classes/basic/Catalog.h"

#include <langinfo.h>
#include <nl_types.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "classes/basic/SysPaths.h"

namespace {

const nl_catd noCatalogue = reinterpret_cast<nl_catd>(-1);
std::atomic<nl_catd> catd{noCatalogue};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

const char* skipDigits(const char* p) {
  while (isDigit(*p)) p++;
  return p;
}

// Appends c to sig, kept terminated; a signature that overflows ends in '+'
// and then matches only one that overflows the same way.
void sigPut(char* sig, char c) {
  size_t n = strlen(sig);
  if (n + 1 < FormatSigSize) {
    sig[n] = c;
    sig[n + 1] = '\0';
  } else {
    sig[FormatSigSize - 2] = '+';
  }
}

// A "n$" argument position, copied into sig as "$n" so that only the same
// positions match.
const char* position(const char* p, char* sig) {
  const char* q = skipDigits(p);
  if (q == p || *q != '$') return p;
  sigPut(sig, '$');
  for (; p < q; p++) sigPut(sig, *p);
  return q + 1;
}

// The next conversion of text that takes arguments; false at the end.
bool nextTaking(const char** text, FormatConversionReader read, char* sig) {
  for (const char* p = *text; *p != '\0';) {
    if (*p++ != '%') continue;
    sig[0] = '\0';
    p = read(p, sig);
    if (sig[0] != '\0') {
      *text = p;
      return true;
    }
  }
  return false;
}

}  // namespace

const char* printfConversion(const char* p, char* sig) {
  sig[0] = '\0';
  if (*p == '%') return p + 1;
  p = position(p, sig);
  while (*p != '\0' && strchr("-+ #0'I", *p) != nullptr) p++;
  // A width or precision of "*" takes an int of its own.
  for (int part = 0; part < 2; part++) {
    if (part == 1) {
      if (*p != '.') break;
      p++;
    }
    if (*p == '*') {
      p = position(p + 1, sig);
      sigPut(sig, 'i');
    } else {
      p = skipDigits(p);
    }
  }
  // 'l': a long (or a wide character string); 'L': long double.
  char length = 0;
  while (*p != '\0' && strchr("hlLqjzZt", *p) != nullptr) {
    if (*p != 'h') length = *p == 'L' ? 'L' : 'l';
    p++;
  }
  const char c = *p;
  if (c == '\0') {
    sigPut(sig, '?');
    return p;
  }
  p++;
  switch (c) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
      sigPut(sig, length != 0 ? 'l' : 'i');
      break;
    case 'c': case 'C':
      sigPut(sig, 'i');
      break;
    case 's':
      sigPut(sig, length != 0 ? 'w' : 's');
      break;
    case 'S':
      sigPut(sig, 'w');
      break;
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
      sigPut(sig, length == 'L' ? 'D' : 'f');
      break;
    case 'p':
      sigPut(sig, 'p');
      break;
    case 'n':
      sigPut(sig, 'n');
      break;
    case 'm':
      break;
    default:
      // Not a conversion the formatter knows: only the very same matches.
      sigPut(sig, '?');
      sigPut(sig, c);
      break;
  }
  return p;
}

bool formatTakesSameArguments(const char* text, const char* reference,
                              FormatConversionReader read) {
  char a[FormatSigSize], b[FormatSigSize];
  for (;;) {
    const bool ha = nextTaking(&text, read, a);
    const bool hb = nextTaking(&reference, read, b);
    if (ha != hb) return false;
    if (!ha) return true;
    if (strcmp(a, b) != 0) return false;
  }
}

void InitVorleNLS() {
  setlocale(LC_ALL, "");
  catd.store(catopen(sysPaths().catalogue.c_str(), NL_CAT_LOCALE));
  setvbuf(stdout, nullptr, _IOLBF, 0);
  setvbuf(stderr, nullptr, _IOLBF, 0);
}

void CleanupVorleNLS() {
  nl_catd old = catd.exchange(noCatalogue);
  if (old != noCatalogue) catclose(old);
}

const char* CatGets(int set, int number, const char* defaultText, FormatConversionReader read) {
  nl_catd cd = catd.load();
  if (cd == noCatalogue) return defaultText;
  int savedErrno = errno;
  // SIGUSR1 interrupts threads; it must not land inside the library's lookup.
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old);
  const char* text = catgets(cd, set, number, defaultText);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (text != defaultText && !formatTakesSameArguments(text, defaultText, read)) text = defaultText;
  errno = savedErrno;
  return text;
}

const char* new_nl_langinfo(int item) {
  const char* s = nl_langinfo(static_cast<nl_item>(item));
  if (item == LINUX_YESSTR && (s == nullptr || *s == '\0')) return "yes";
  if (item == LINUX_NOSTR && (s == nullptr || *s == '\0')) return "no";
  return s;
}

int LinuxToUlmoNlsVal(int item) {
  if (item == LINUX_YESSTR) return ULMO_YESSTR;
  if (item == LINUX_NOSTR) return ULMO_NOSTR;
  return item;
}

int UlmoToLinuxNlsVal(int item) {
  if (item == ULMO_YESSTR) return LINUX_YESSTR;
  if (item == ULMO_NOSTR) return LINUX_NOSTR;
  return item;
}
