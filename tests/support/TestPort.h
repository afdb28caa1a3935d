// A loopback TCP port that no other test of this machine holds.
#pragma once

// Reserves a port for the life of the calling process: a lock file per
// port keeps tests that run at once from picking the same one between their
// check and the daemon's bind, and the port is free of listeners when
// chosen. It lies below the kernel's ephemeral range, so no connection of
// another process takes it as its source port first. Zero if none is free.
int reserveTestPort();
