/*
 * Turns text into an IPv4 address and back. parse first tries four dotted numbers and asks the
 * resolver only when the text does not have that shape; addr changes only on success. Both
 * directions copy bytes in memory order, so no byte swapping is needed.
 */
#include "classes/basic/IpAddr.h"

#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr size_t RESOLVER_BUF_LEN = 1024;
constexpr size_t HOST_NAME_MAX_LEN = 127;

struct FreeDeleter {
  void operator()(char* p) const { free(p); }
};

// The four numbers of " %d.%d.%d.%d"; what follows them is ignored. Values
// saturate instead of overflowing, so a long digit string stays out of range.
bool scanDotted(const char* p, long parts[4]) {
  for (int i = 0; i < 4; i++) {
    // A text such as 1.2.3 fails here and is then tried as a host name.
    if (i > 0 && *p++ != '.') return false;
    while (isspace(static_cast<unsigned char>(*p))) p++;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    long v = 0;
    // v stays below a million: 1234567 ends as 123456, still over 255.
    for (; isdigit(static_cast<unsigned char>(*p)); p++)
      if (v < 100000) v = v * 10 + (*p - '0');
    parts[i] = negative ? -v : v;
  }
  return true;
}

// The first word of text into name (HOST_NAME_MAX_LEN + 1 bytes).
Errno scanWord(const char* p, char* name) {
  while (isspace(static_cast<unsigned char>(*p))) p++;
  size_t n = 0;
  while (p[n] != '\0' && !isspace(static_cast<unsigned char>(p[n]))) n++;
  if (n == 0) return E_INVAL;
  // Refused rather than cut: a truncated name could resolve to another host.
  if (n > HOST_NAME_MAX_LEN) return E_INVAL;
  memcpy(name, p, n);
  name[n] = '\0';
  return E_OK;
}

}  // namespace

IpAddr::Resolver IpAddr::resolverP = gethostbyname_r;

Errno IpAddr::parse(const char* text) {
  size_t bufLen = RESOLVER_BUF_LEN;
  std::unique_ptr<char, FreeDeleter> buf(static_cast<char*>(malloc(bufLen)));
  if (!buf) return E_NOMEM;
  if (text == nullptr) return E_INVAL;

  long parts[4];
  if (scanDotted(text, parts)) {
    for (long v : parts)
      if (v < 0 || v > 255) return E_INVAL;
    uint8_t bytes[4] = {uint8_t(parts[0]), uint8_t(parts[1]), uint8_t(parts[2]),
                        uint8_t(parts[3])};
    memcpy(&addr, bytes, 4);
    return E_OK;
  }

  char name[HOST_NAME_MAX_LEN + 1];
  Errno err = scanWord(text, name);
  if (err != E_OK) return err;

  hostent he;
  hostent* found = nullptr;
  int hErrno = 0;
  int rc;
  while ((rc = resolverP(name, &he, buf.get(), bufLen, &found, &hErrno)) == ERANGE) {
    // If realloc fails, buf still owns the old block and frees it; if it succeeds, the old pointer
    // is dead and must be released, not freed.
    char* bigger = static_cast<char*>(realloc(buf.get(), bufLen * 2));
    if (bigger == nullptr) return E_NOMEM;
    (void)buf.release();
    buf.reset(bigger);
    bufLen *= 2;
  }
  // The resolver may return 0 and still find nothing, leaving found null.
  if (rc != 0 || found == nullptr) return E_NOENT;
  if (found->h_addrtype != AF_INET || found->h_length != 4) return E_AFNOSUPPORT;
  if (found->h_addr_list == nullptr || found->h_addr_list[0] == nullptr) return E_NOENT;
  // The address list may lie in buf, which is freed on return, so the bytes are copied.
  memcpy(&addr, found->h_addr_list[0], 4);
  return E_OK;
}

char* IpAddr::tostring(IpAddr a, char* buf) {
  uint8_t b[4];
  memcpy(b, &a.addr, 4);
  snprintf(buf, IPADDR_STRLEN, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}
