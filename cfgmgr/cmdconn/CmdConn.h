#pragma once
// The daemon's end of a command connection (records in
// cfgmgr/cmdproto/CmdRecords.h): connecting back to the program, the
// argument and descriptor-file exchanges, the records that end a
// connection, callback steps and length-prefixed blocks. The daemon always
// opens the connection; every short read or write is 74.

#include <netinet/in.h>

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/IpAddr.h"

// Connects to address (the program's listening socket) and runs the
// handshake in which the program and this daemon prove to each other that
// they know token. On failure *fd stays -1 and the system error comes back
// (74 for a short greeting, 13 for a peer that did not prove the token,
// logged).
Errno socketConnect(sockaddr_in address, int pid, uint64_t token, int* fd);

// Record 8: the argument vector, argc strings in a new block of *length
// bytes (malloc) that the caller frees.
Errno getParams(int fd, int pid, int* argc, char** block, int* length);
// Record 12: the descriptor file's text, NUL-terminated, in a new buffer.
Errno getDiskDesc(int fd, int pid, char** text);

// Sends record 9 or 11 (result: the command's Errno, sent mapped to the
// Ulmo numbering), waits for the program's answer or close, closes fd.
Errno resetConnection(int fd, int pid, int recordType, Errno result);
// Record 9 naming the node that connects next (0: this daemon again); the
// program answers with the port it then listens on (0: unchanged). Closes
// fd.
Errno announceReconnect(int fd, int pid, IpAddr next, uint16_t* port);

// Record 13 with value.
Errno CmdCallback(int fd, int value);

// Length-prefixed blocks: a big-endian u32 length and that many bytes.
Errno orvoCmdConnSendData(int fd, const char* data, int length);
// Into a new buffer (malloc); a length of 0 gives no buffer and 0.
Errno orvoCmdConnRecvData(int fd, char** data, int* length);
// Into the caller's buffer: 74 when the block is longer, 2 when it is empty.
Errno orvoCmdConnRecvData(int fd, char* buffer, int capacity, int* length);

class CommandObj {
 public:
  // Receives until length bytes are in or the stream ends: the count, or
  // -1 on an error. Interrupted receives are retried.
  static int read(int fd, char* buffer, int length);
};

// Writes all of data: 0, or 74.
Errno cmdConnWrite(int fd, const void* data, int length);
// Reads length bytes into a new buffer (malloc) with a NUL after them: 0,
// 12, or 74.
Errno cmdConnReadNew(int fd, uint32_t length, char** out);
