#pragma once
// An IPv4 address in network byte order: the first dotted-decimal part sits
// in the lowest-addressed byte.

#include <netdb.h>

#include <cstddef>
#include <cstdint>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Errno.h"

// Room for "255.255.255.255" and its terminator.
constexpr int IPADDR_STRLEN = 16;

class IpAddr {
 public:
  constexpr IpAddr() = default;
  constexpr IpAddr(uint32_t a) : addr(a) {}
  constexpr operator uint32_t() const { return addr; }
  // The address as a number of this machine: its first part the most
  // significant byte, so that addresses compare and mask as numbers.
  constexpr uint32_t hostOrder() const { return fromBE32(addr); }
  static constexpr IpAddr ofHostOrder(uint32_t h) { return IpAddr(toBE32(h)); }

  // Dotted decimal or a host name. 22 for a bad part, for nothing to parse
  // and for a name longer than 127 characters; 2 host not found; 97 the host
  // has no IPv4 address; 12 no memory.
  Errno parse(const char* text);

  // "%u.%u.%u.%u" into buf (IPADDR_STRLEN bytes); returns buf.
  static char* tostring(IpAddr a, char* buf);

  // The re-entrant host lookup behind parse; tests replace it.
  using Resolver = int (*)(const char* name, hostent* result, char* buf, size_t buflen,
                           hostent** resultP, int* hErrno);
  static Resolver resolverP;

  uint32_t addr = 0;
};
static_assert(sizeof(IpAddr) == 4);
