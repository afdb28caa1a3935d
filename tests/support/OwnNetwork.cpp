/*
 * Moves the calling thread into a new network namespace and brings the loopback device up there,
 * returning false if a step fails.
 */
#include "tests/support/OwnNetwork.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

bool enterOwnNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq r{};
  snprintf(r.ifr_name, sizeof r.ifr_name, "lo");
  bool up = ioctl(s, SIOCGIFFLAGS, &r) == 0;
  // Loopback starts down in a new namespace; the flags just read are kept.
  r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
  up = up && ioctl(s, SIOCSIFFLAGS, &r) == 0;
  close(s);
  return up;
}
