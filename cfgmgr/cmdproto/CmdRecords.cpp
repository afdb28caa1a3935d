/*
 * Turns the fixed-size headers of the command dialogue into big-endian bytes and back, and makes
 * and checks the MACs of the opening handshake. An encode function and its decode twin use the
 * same offsets, so the two have to change together. The decoders copy out what the bytes hold: the
 * stream header's mark is tested, but no length or count is compared with its bound here. Both
 * sides' MACs go through cmdMac, which takes the nonces from the sender's point of view.
 */
#include "cfgmgr/cmdproto/CmdRecords.h"

#include <sys/random.h>

#include <cstring>

#include "classes/basic/Hmac.h"

static_assert(sizeof(sockaddr_in::sin_zero) == 8, "the token fills the address's spare bytes");

void encodeStreamHeader(const CmdStreamHeader& h, uint8_t out[CmdStreamHeaderSize]) {
  // Bytes 2 and 3 are not assigned below; the memset is what puts zeros there.
  memset(out, 0, CmdStreamHeaderSize);
  out[0] = CmdRecordMark;
  out[1] = h.type;
  putBE32(out + 4, h.word1);
  putBE32(out + 8, h.value);
  putBE32(out + 12, h.pid);
}

bool decodeStreamHeader(const uint8_t in[CmdStreamHeaderSize], CmdStreamHeader* h) {
  // The fields are filled in even when the mark is wrong, so the result has to be looked at before
  // *h is used.
  h->type = in[1];
  h->word1 = getBE32(in + 4);
  h->value = getBE32(in + 8);
  h->pid = getBE32(in + 12);
  return in[0] == CmdRecordMark;
}

void encodePrintParams(const CmdPrintParams& p, uint8_t out[CmdPrintParamsSize]) {
  putBE32(out, p.set);
  putBE32(out + 4, p.number);
  putBE32(out + 8, static_cast<uint32_t>(p.formatLength));
  putBE32(out + 12, static_cast<uint32_t>(p.argSize));
  putBE32(out + 16, static_cast<uint32_t>(p.stringSize));
  putBE32(out + 20, p.replyLimit);
}

void decodePrintParams(const uint8_t in[CmdPrintParamsSize], CmdPrintParams* p) {
  p->set = getBE32(in);
  p->number = getBE32(in + 4);
  // The lengths come back signed: a word of 0xFFFFFFFF reads as -1, so a receiver has to test for
  // negative values too.
  p->formatLength = static_cast<int32_t>(getBE32(in + 8));
  p->argSize = static_cast<int32_t>(getBE32(in + 12));
  p->stringSize = static_cast<int32_t>(getBE32(in + 16));
  p->replyLimit = getBE32(in + 20);
}

void encodeAnswerHeader(const CmdAnswerHeader& a, uint8_t out[CmdAnswerHeaderSize]) {
  putBE32(out, a.type);
  putBE32(out + 4, a.error);
  putBE32(out + 8, a.value);
}

void decodeAnswerHeader(const uint8_t in[CmdAnswerHeaderSize], CmdAnswerHeader* a) {
  a->type = getBE32(in);
  a->error = getBE32(in + 4);
  a->value = getBE32(in + 8);
}

void encodeDataHeader(const CmdDataHeader& d, uint8_t out[CmdDataHeaderSize]) {
  putBE32(out, d.code);
  putBE32(out + 4, d.count);
  putBE32(out + 8, d.length);
  putBE32(out + 12, d.pid);
}

void decodeDataHeader(const uint8_t in[CmdDataHeaderSize], CmdDataHeader* d) {
  d->code = getBE32(in);
  d->count = getBE32(in + 4);
  d->length = getBE32(in + 8);
  d->pid = getBE32(in + 12);
}

CmdStreamHeader cmdGreeting(uint64_t nonce, uint32_t pid) {
  CmdStreamHeader h;
  h.type = CmdRecGreeting;
  // A nonce of 0x1122334455667788 goes out as word1 0x11223344 and value 0x55667788.
  h.word1 = static_cast<uint32_t>(nonce >> 32);
  h.value = static_cast<uint32_t>(nonce);
  h.pid = pid;
  return h;
}

uint64_t cmdGreetingNonce(const CmdStreamHeader& h) {
  // Widened before the shift, since a 32-bit value cannot be shifted by 32.
  return (uint64_t(h.word1) << 32) | h.value;
}

uint64_t cmdNonce() {
  uint64_t n = 0;
  // A short or failed getrandom leaves n at 0 and is tried again, as is a draw of eight zero
  // bytes.
  while (n == 0) {
    uint8_t raw[8];
    if (getrandom(raw, sizeof raw, 0) == static_cast<ssize_t>(sizeof raw)) n = getBE64(raw);
  }
  return n;
}

void cmdMac(CmdSide side, uint64_t token, uint64_t otherNonce, uint64_t ownNonce, uint32_t pid,
            uint8_t out[CmdMacSize]) {
  static_assert(CmdMacSize == Sha256Size);
  uint8_t key[8];
  putBE64(key, token);
  // 1 byte of side, 8 and 8 of nonces and 4 of pid make 21.
  uint8_t data[21];
  // The side byte keeps one side's MAC from being sent back as the other's.
  data[0] = static_cast<uint8_t>(side);
  putBE64(data + 1, otherNonce);
  putBE64(data + 9, ownNonce);
  putBE32(data + 17, pid);
  hmacSha256(key, sizeof key, data, sizeof data, out);
}

void encodeProgramProof(uint64_t token, uint64_t daemonNonce, uint64_t programNonce, uint32_t pid,
                        uint8_t out[CmdProofSize]) {
  putBE64(out, programNonce);
  cmdMac(CmdSide::Program, token, daemonNonce, programNonce, pid, out + 8);
}

// The program's nonce is stored before the MAC is checked, so *programNonce is unproven when the
// result is false.
bool programProofValid(const uint8_t in[CmdProofSize], uint64_t token, uint64_t daemonNonce,
                       uint32_t pid, uint64_t* programNonce) {
  *programNonce = getBE64(in);
  uint8_t mac[CmdMacSize];
  cmdMac(CmdSide::Program, token, daemonNonce, *programNonce, pid, mac);
  return equalDigests(mac, in + 8);
}

bool daemonMacValid(const uint8_t in[CmdMacSize], uint64_t token, uint64_t daemonNonce,
                    uint64_t programNonce, uint32_t pid) {
  uint8_t mac[CmdMacSize];
  // Seen from the daemon, the program's nonce is the other side's and comes first.
  cmdMac(CmdSide::Daemon, token, programNonce, daemonNonce, pid, mac);
  return equalDigests(mac, in);
}

uint64_t cmdRequestToken(const sockaddr_in& addr) {
  return getBE64(reinterpret_cast<const uint8_t*>(addr.sin_zero));
}

void setCmdRequestToken(sockaddr_in* addr, uint64_t token) {
  putBE64(reinterpret_cast<uint8_t*>(addr->sin_zero), token);
}
