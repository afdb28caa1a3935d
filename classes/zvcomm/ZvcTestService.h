#pragma once
// Service 0: echo and case-changing messages, a large-data pull, a null
// message for throughput measurement and a trace-synchronisation message,
// with the senders that the debug console runs. Output goes to the daemon's
// standard output.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"

class NodeDirectory;

constexpr uint16_t TESTSVC_SERVICE = 0;

// The message types, in the one table ZvcTestService.cpp registers (MsgTable.h).
enum TestSvcMsgType : uint8_t {
  TESTSVC_ECHO = 0,
  TESTSVC_TOUPPER = 1,
  TESTSVC_TOLOWER = 2,
  TESTSVC_BAD = 3,
  TESTSVC_DATA = 4,
  TESTSVC_PERF = 5,
  TESTSVC_SYNCH = 6,
  TESTSVC_NTYPES = 7,
};

constexpr int TESTSVC_BUF = 1024;           // receive buffer of text and data tests
constexpr int ZVCPERF_MAX_DATA = 16000000;  // largest throughput message

Errno testsvc_initialize();
int testsvc_send(int type, char* text, NodeAddr* dest);
void testsvc_send_cb(int type, char* text, NodeAddr* dest);
int MeasureZVCPerf(int nThreads, int nMsgs, int dataLen, NodeDirectory* cc,
                   NodeAddr* dest, int nDests);
void SynchronizeTraces();

// The broadcast set: every other node of cc that is up, in node order.
int testsvcBcastDests(NodeDirectory* cc, NodeAddr* out, int max);
