#pragma once
// The client end of one command dialogue: the program listens on a port of
// the loopback address, puts its request on the daemon's message queue and
// serves the records the daemon sends on the connection it makes back (the
// records in cfgmgr/cmdproto/CmdRecords.h) until the done record, whose
// value is the command's result.
//
// Only the daemon that took the request may connect: the request carries a
// random token that the daemon proves it knows in the connection's
// handshake, as the program proves it to the daemon (neither sends it);
// while the local daemon is the peer the program listens on the loopback
// address alone; after a
// reconnect record that names another node it listens on all addresses
// and admits that node or this host. A connection that fails either check,
// or whose handshake does not end within CmdHandshakeMs, is closed and
// reported on the error stream, and the wait goes on; handshakes run side by
// side, so a silent peer never holds the daemon's connection back.

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>

#include "classes/basic/IpAddr.h"

class CmdClient {
 public:
  CmdClient();

  sockaddr_in listenAddr{};
  int connSock = -1;
  int listenSock = -1;
  int pid = 0;
  uint32_t sessionId = 0xFFFFFFFFu;
  int requestSent = 0;
  uint64_t token = 0;
  IpAddr nextPeer;  // named by the last reconnect record; 0: none

  // The program's standard streams.
  FILE* in = stdin;
  FILE* out = stdout;
  FILE* err = stderr;
  // A wait for a connection: polls of waitMs, re-checking the daemon's
  // session after each of the first `rechecks` that time out.
  int waitMs = 30000;
  int rechecks = 10;
  uint32_t (*sessionNow)() = nullptr;  // null: attach and read the segment
};

using CmdCallbackStep = int (*)(uint32_t value);

// The whole dialogue: listen, send the request, detach, serve the records.
// The result of the done record, or a local error (103 a changed session,
// -1 no connection, 74, 104, 127, ...).
int runCommand(CmdClient* c, int code, const char* name, int argc, char** argv,
               CmdCallbackStep callback);

// Its steps.
int setupListen(CmdClient* c);
int sendRequest(CmdClient* c, int code, const char* name);
// 0 connected; else the errno that ended the wait, *result 103 or -1.
int waitForConnect(CmdClient* c, int* result);
int runDialogue(CmdClient* c, int code, int argc, char** argv, CmdCallbackStep callback);
int endDialogue(CmdClient* c, int result);

// A program's exit status for a result: its low 8 bits, except that a
// result that is not 0 never exits with 0.
int cmdExitStatus(int result);
