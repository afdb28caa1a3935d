#pragma once
// ICMP echo requests to other nodes' hosts, and a note of every host that
// answered. Users decide how often to ping and when to give up.
//
// Echo request on the wire, 28 bytes: u8 type 8, u8 code 0, u16 checksum,
// u16 identifier, u16 sequence (host order), 20 bytes of zeros.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/IpAddr.h"
#include "classes/zvcomm/IpArray.h"
#include "tasking/sync/ThCond.h"
#include "cfgmgr/ClusterLocks.h"
#include "tasking/sync/ThMutex.h"

class Thread;

constexpr int PING_PACKET_SIZE = 28;

class Pinger {
 public:
  explicit Pinger(Errno* err);
  ~Pinger();
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

  // 0 sent, -1 not (the address stays pending).
  int send(IpAddr ip);
  void cancel(IpAddr ip);
  // true when no answer is outstanding from ip.
  bool receive(IpAddr ip);
  // One received datagram of n bytes from src; what the receiver thread does.
  void handleDatagram(const uint8_t* p, int n, IpAddr src);

  static uint16_t in_cksum(const uint16_t* data, int len);
  static void encodeEcho(uint8_t* out, uint16_t id, uint16_t seq);

 private:
  static void threadBody(void* self);
  void run();

  int sock = -1;
  uint16_t seq = 0;
  uint16_t id = 0xFFFF;
  bool stop = false;
  bool threadDone = false;
  IpArray pending;
  PingerMutex mutex;
  StaticThCond cond;
  Thread* thread = nullptr;
};

extern Pinger* pingerP;
