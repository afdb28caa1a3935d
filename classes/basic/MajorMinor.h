#pragma once
// The name of a block device from its device number.

#include <cstdint>

#include "classes/basic/Errno.h"

class MajorMinor {
 public:
  // The first block device in "/dev" with that number: its name whole when it
  // fits, else its head, "..." and its tail. 2 none found, 5 an entry could
  // not be examined, 12 a buffer of 5 characters or less for a long name.
  static Errno toName(char* buffer, int length, uint64_t device);
  // The same search in another folder.
  static Errno toNameIn(const char* dir, char* buffer, int length, uint64_t device);
};
