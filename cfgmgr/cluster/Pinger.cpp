/*
 * Sends ICMP echo requests over a raw socket while one thread collects the answers. send enters
 * the address in pending and wakes the thread; a datagram from that address takes it out again,
 * and receive reports an answer once it is gone. The mutex guards pending, stop and the sequence
 * counter. Call receive only after a successful send, since an address never entered, or
 * cancelled, also reads as answered.
 */
#include "cfgmgr/cluster/Pinger.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "classes/basic/Trace.h"
#include "logger/ErrorLog.h"
#include "tasking/threads/Thread.h"

Pinger* pingerP = nullptr;

namespace {
}  // namespace

uint16_t Pinger::in_cksum(const uint16_t* data, int len) {
  uint32_t sum = 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
  for (; len > 1; len -= 2, p += 2) {
    uint16_t w;
    memcpy(&w, p, 2);
    sum += w;
  }
  if (len == 1) sum += uint32_t(*p) << 8;
  // The first fold can carry again: 0x2FFFF becomes 0x10001, and the second fold brings the low
  // half to 0x0002.
  sum = (sum >> 16) + (sum & 0xFFFF);
  sum += sum >> 16;
  return uint16_t(~sum);
}

void Pinger::encodeEcho(uint8_t* out, uint16_t ident, uint16_t sequence) {
  memset(out, 0, PING_PACKET_SIZE);
  out[0] = 8;
  memcpy(out + 4, &ident, 2);
  memcpy(out + 6, &sequence, 2);
  // The checksum field must still be zero here, as the memset left it.
  const uint16_t c = in_cksum(reinterpret_cast<const uint16_t*>(out), PING_PACKET_SIZE);
  memcpy(out + 2, &c, 2);
}

Pinger::Pinger(Errno* err) {
  *err = E_OK;
  mutex.init(MutexNamePinger);
  cond.init(&mutex, CondvarNamePinger);
  const pid_t pid = getpid();
  // Keeps the identifier nonzero: pid 0x10000 has zero low bits and gives 1.
  id = uint16_t(pid & 0xFFFF) != 0 ? uint16_t(pid & 0xFFFF)
       : uint16_t(pid >> 16) != 0  ? uint16_t(pid >> 16)
                                   : 0xFFFF;
  sock = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (sock < 0) {
    *err = errno;
    return;
  }
  // Bounds each recvfrom to 20 seconds, so the thread gets back to testing stop and pending even
  // when nothing arrives.
  timeval limit{20, 0};
  if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    *err = errno;
    return;
  }
  thread = newThread(ThNamePinger, threadBody, this, ThPoolDaemonStartup);
  if (thread == nullptr) logShutdownCalled(1, __FILE__, __LINE__, E_NOMEM, ThNamePinger, 0);
}

Pinger::~Pinger() {
  mutex.acquire();
  stop = true;
  cond.broadcast(0);
  mutex.release();
  if (sock >= 0) shutdown(sock, SHUT_RDWR);
}

int Pinger::send(IpAddr ip) {
  ThMutexHolder h(&mutex);
  // Entered before the packet leaves and under the mutex, so a quick reply cannot be handled
  // before its address is pending. Concurrent pings of one address share the entry, and one answer
  // serves them all.
  if (pending.find(ip) < 0) pending.addip(ip);
  uint8_t pkt[PING_PACKET_SIZE];
  encodeEcho(pkt, id, seq++);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = ip.addr;
  const ssize_t n = sock >= 0 ? sendto(sock, pkt, sizeof pkt, 0,
                                       reinterpret_cast<sockaddr*>(&to), sizeof to)
                              : -1;
  if (n != PING_PACKET_SIZE) {
    TRACE(TRC_DISKLEASE, 2, 0x3A127001u, ip.addr, uint32_t(n));
    return -1;
  }
  cond.broadcast(0);
  return 0;
}

void Pinger::cancel(IpAddr ip) {
  ThMutexHolder h(&mutex);
  pending.removeip(ip);
}

bool Pinger::receive(IpAddr ip) {
  ThMutexHolder h(&mutex);
  return pending.find(ip) < 0;
}

void Pinger::handleDatagram(const uint8_t* p, int n, IpAddr src) {
  if (n < 1) return;
  // A raw socket delivers the IP header too; its low nibble counts 32-bit words, so 0x45 gives 20
  // bytes and the datagram needs at least 28.
  const int ipLen = (p[0] & 0xF) * 4;
  if (n < ipLen + 8) return;
  switch (p[ipLen]) {
    // Matching is by source address alone; identifier and sequence are not compared.
    case 0: case 8: case 9: case 10: case 13: case 14: case 15: case 16: case 17: case 18:
      pending.removeip(src);
      break;
    default:
      break;
  }
}

void Pinger::threadBody(void* self) { static_cast<Pinger*>(self)->run(); }

void Pinger::run() {
  mutex.acquire();
  while (!stop) {
    if (pending.count == 0) {
      cond.wait(0, "wait for an ICMP Echo reply to receive");
      continue;
    }
    // Released so that send, receive and cancel can proceed while recvfrom blocks.
    mutex.release();
    uint8_t buf[48];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    const ssize_t n = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    mutex.acquire();
    if (stop) break;
    if (n > 0) handleDatagram(buf, int(n), IpAddr(from.sin_addr.s_addr));
  }
  mutex.release();
}
