// Gives the voter sectors of a tiebreaker disk their owners, as a disk is
// prepared for the disk-quorum election:
//   ownersectors DISK FIRSTSECTOR NODE...
// writes PAXOS_VOTERS sectors from FIRSTSECTOR, the k-th owned by the k-th
// node number given (at most PAXOS_VOTERS), the rest free; then syncs.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cfgmgr/cluster/PaxosSector.h"

int main(int argc, char** argv) {
  if (argc < 4 || argc - 3 > PAXOS_VOTERS) {
    fprintf(stderr, "usage: ownersectors DISK FIRSTSECTOR NODE... (at most %d nodes)\n",
            PAXOS_VOTERS);
    return 2;
  }
  const long long first = atoll(argv[2]);
  char data[PAXOS_DATA_SIZE];
  for (int k = 0; k < PAXOS_VOTERS; k++) {
    const int32_t nn = k + 3 < argc ? int32_t(atoi(argv[k + 3])) : -1;
    encodePaxosSector(freshPaxosSector(nn), data + k * PAXOS_SECTOR_SIZE);
  }
  const int fd = open(argv[1], O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  const bool ok = pwrite(fd, data, sizeof data, off_t(first) * PAXOS_SECTOR_SIZE) ==
                      ssize_t(sizeof data) &&
                  fsync(fd) == 0;
  if (!ok) perror(argv[1]);
  close(fd);
  return ok ? 0 : 1;
}
