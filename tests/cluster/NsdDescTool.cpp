// Writes the NSD descriptor of an NSD id onto a disk file, as the disk
// preparation does:
//   nsddesc DEVICE NSDID
// NSDID is 16 hex digits. Exit 0, or 1 with the step code on standard error.

#include <cstdio>
#include <ctime>

#include "nsd/NsdDesc.h"

int main(int argc, char** argv) {
  NsdId id;
  if (argc != 3 || !NsdId::parse(argv[2], &id)) {
    fprintf(stderr, "usage: nsddesc DEVICE NSDID\n");
    return 2;
  }
  uint8_t desc[NSD_DESC_LEN];
  buildNsdDesc(id, argv[1], time(nullptr), desc);
  int64_t size = 0;
  int step = 0;
  const Errno rc = setDescOnDev(argv[1], desc, &size, &step);
  if (rc != E_OK) {
    fprintf(stderr, "nsddesc: %s: error %d at step %d\n", argv[1], rc, step);
    return 1;
  }
  return 0;
}
