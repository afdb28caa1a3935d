#pragma once
// Exact byte counts on a command connection, and the length-prefixed blocks
// that callback steps exchange, on the program's side.

#include <cstddef>

namespace cmdclient {

// Until n bytes are in, the stream ends or an error other than EINTR
// comes: the count read (never -1).
int readAll(int fd, void* buffer, int n);
// Until n bytes are out (EINTR retried, a send of 0 stops): the count sent,
// or -1 on another error.
int sendAll(int fd, const void* data, int n);
// Until n bytes are in or the stream ends: the count, or -1 on an error.
int recvAll(int fd, void* buffer, int n);

// 0, or the short count of the failing send (-1 on error).
int orvoCmdConnSendData(int fd, const char* data, int length);
// Into a new buffer (malloc): 0; 74 short read; 2 length 0 (no buffer);
// 12 no memory.
int orvoCmdConnRecvData(int fd, char** data, int* length);
// Into the caller's buffer: 0; 74 short read or longer than the buffer; 2
// length 0.
int orvoCmdConnRecvData(int fd, char* buffer, int capacity, int* length);

}  // namespace cmdclient
