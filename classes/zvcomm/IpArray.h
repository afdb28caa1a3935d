#pragma once
// Small growable arrays of IPv4 addresses, and of address/netmask pairs, that
// keep their first two entries inside the object.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/IpAddr.h"

class IpArray {
 public:
  IpArray() = default;
  ~IpArray();
  IpArray(const IpArray&) = delete;
  IpArray& operator=(const IpArray&) = delete;

  int find(IpAddr a) const;
  // Nothing when present; 12 when growing fails.
  Errno addip(IpAddr a);
  // 2 when absent; the others keep their order.
  Errno removeip(IpAddr a);
  void clear();

  int32_t count = 0;
  int32_t capacity = 2;
  IpAddr* elements = room;

 private:
  IpAddr room[2];
};

struct IpAddrMask {
  IpAddr addr;
  IpAddr mask;
};

class IpArrayX {
 public:
  IpArrayX() = default;
  ~IpArrayX();
  IpArrayX(const IpArrayX&) = delete;
  IpArrayX& operator=(const IpArrayX&) = delete;

  // Index of the pair with that address, or -1.
  int find(IpAddr a) const;
  // Index of the first pair whose subnet holds the address, or -1.
  int match(IpAddr a) const;
  Errno addip(IpAddr addr, IpAddr mask);
  void dump(const char* label) const;
  void clear();

  int32_t count = 0;
  int32_t capacity = 2;
  IpAddrMask* elements = room;

 private:
  IpAddrMask room[2];
};
