#include "classes/basic/Catalog.h"

#include <langinfo.h>
#include <nl_types.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>

#include "classes/basic/SysPaths.h"

namespace {

const nl_catd noCatalogue = reinterpret_cast<nl_catd>(-1);
std::atomic<nl_catd> catd{noCatalogue};

}  // namespace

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

const char* CatGets(int set, int number, const char* defaultText) {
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
