/*
 * Issues disk identifiers and converts them to and from text. Both words stay big-endian in
 * memory, so each numeric use goes through a byte-order conversion, while info reads the address
 * bytes as they lie. The last number issued is shared by the process and changes only under
 * UIDLock once DiskUIDInit has set both up.
 */
#include "classes/basic/DiskUID.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/Trace.h"

namespace {

uint32_t systemHostId() { return static_cast<uint32_t>(gethostid()); }

// One hexadecimal number of 32 bits at most; *end is what follows it.
bool readHexWord(const char* p, uint32_t* value, const char** end) {
  char* stop;
  errno = 0;
  unsigned long v = strtoul(p, &stop, 16);
  // Refuses text without digits and values over 32 bits, which a 64-bit unsigned long would accept
  // without ERANGE.
  if (stop == p || errno == ERANGE || v > 0xFFFFFFFFul) return false;
  *value = static_cast<uint32_t>(v);
  *end = stop;
  return true;
}
}  // namespace

uint32_t DiskUID::lastSeqNum;
RankedMutex<RankDiskUID> DiskUID::UIDLock;
uint32_t (*DiskUID::hostIdSourceP)() = systemHostId;

void DiskUID::DiskUIDInit() {
  lastSeqNum = 0;
  UIDLock.init(MutexNameDiskUID);
}

Errno DiskUID::generate(DiskUID* out) {
  {
    ThMutexHolder hold(&UIDLock);
    const HiResTime now = HiResTime::now();
    // If the last number was 100 and the clock still says 100, or has gone back to 90, the next is
    // 101.
    uint32_t seq = now.seconds > lastSeqNum ? now.seconds : lastSeqNum + 1;
    lastSeqNum = seq;
    out->words[1] = toBE32(seq);
    // The host id holds the address with its 16-bit halves exchanged.
    uint32_t hostId = hostIdSourceP();
    // On a little-endian machine, host id 0x007F0100 becomes 0x0100007F, whose bytes in memory are
    // 127, 0, 0, 1.
    out->words[0] = (hostId << 16) | (hostId >> 16);
  }
  TRACE(TRC_BASIC, 3, TRC_DISKUID_GENERATE, fromBE32(out->words[0]), fromBE32(out->words[1]));
  return E_OK;
}

int DiskUID::asString(char* buf, int len) const {
  if (len < 27) return 1;
  snprintf(buf, len, "%08X:%08X", fromBE32(words[0]), fromBE32(words[1]));
  return 0;
}

int DiskUID::info(char* buf, int len) const {
  // The longest text is 22 characters of node address and 24 of time, 47 bytes with the
  // terminator.
  if (len < 50) return 1;
  uint8_t b[4];
  memcpy(b, &words[0], 4);
  time_t when = fromBE32(words[1]);
  char timeText[26];
  if (ctime_r(&when, timeText) == nullptr) timeText[0] = '\0';
  timeText[24] = '\0';
  snprintf(buf, len, "node %u.%u.%u.%u, %s", b[0], b[1], b[2], b[3], timeText);
  return 0;
}

DiskUID DiskUID::parse(const char* text, int* err) {
  DiskUID uid;
  *err = 1;
  uint32_t w0, w1;
  const char* end;
  if (text == nullptr || strchr(text, ':') == nullptr) return uid;
  // The first number must end exactly at the colon and the second at the end of the text;
  // otherwise the all-zero uid is returned.
  if (!readHexWord(text, &w0, &end) || *end != ':') return uid;
  if (!readHexWord(end + 1, &w1, &end) || *end != '\0') return uid;
  uid.words[0] = toBE32(w0);
  uid.words[1] = toBE32(w1);
  *err = 0;
  return uid;
}
