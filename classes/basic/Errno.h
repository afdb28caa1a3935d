#pragma once
// Results of the runtime. 0 is success; values below 200 are the host's errno
// values, values from 200 up are the system's own codes (catalogue texts).

#include <cstdint>

using Errno = int;

// Codes that many components test for by name.
enum : Errno {
  E_OK = 0,
  E_PERM = 1,
  E_NOENT = 2,
  E_INTR = 4,
  E_IO = 5,
  E_AGAIN = 11,
  E_NOMEM = 12,
  E_FAULT = 14,
  E_BUSY = 16,
  E_EXIST = 17,
  E_INVAL = 22,
  E_NOSPC = 28,
  E_RANGE = 34,
  E_NOSYS = 38,
  E_WOULDBLOCK = 41,         // a lock or token would have to be waited for
  E_RESTART = 85,            // retry after a token server change or recovery
  E_AFNOSUPPORT = 97,
  E_TIMEDOUT = 110,
  E_STALE = 116,             // the daemon is not there, or not serving
  E_NOCONFIG = 125,
  E_OBJ_INVALID = 205,       // a cached object's contents must be revalidated
  E_VERSION = 232,           // version outside the message's window
  E_NODE_FAILED = 233,       // the node failed or the socket broke
  E_CONN_BROKEN = 304,       // connection broken, failure notice pending
  E_LATER = 303,             // handler answers later
  E_LATER2 = 306,
  E_DAEMON_DYING = 307,      // a kernel wait ended by the daemon's death
  E_PANICKED = 666,          // the file system panicked on this node
  E_NO_QUORUM = 668,
  E_CONNECT_REFUSED = 693,
};
