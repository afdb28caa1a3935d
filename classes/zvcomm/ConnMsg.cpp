/*
 * Converts the connect handshake between structs and wire bytes and judges the versions and format
 * word a peer announced. The encoders write a fixed part and then chained records, each announcing
 * its successor's length. A request is decoded by walking that chain in one buffer; a reply is
 * decoded header first, then one record per call, with the length the previous step gave. No state
 * is kept here: the caller's struct collects the fields.
 */
#include "classes/zvcomm/ConnMsg.h"

#include <cstring>

#include "classes/zvcomm/ZvcMsgHeader.h"

// 0x02000020 on a little-endian node, 0x82000020 on a big-endian one; the Ulmo bit is never set
// here.
uint32_t connMyFormatWord() {
  return ZVC_FORMAT_BASE | (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? ZVC_FORMAT_BIG_ENDIAN : 0);
}

namespace {

// IPv4 addresses stay in network order: their bytes go out as they are.
void putAddr(uint8_t* p, IpAddr a) { memcpy(p, &a.addr, 4); }
IpAddr getAddr(const uint8_t* p) {
  IpAddr a;
  memcpy(&a.addr, p, 4);
  return a;
}

constexpr size_t HeadType = offsetof(ConnRecordHead, type);
constexpr size_t HeadNext = offsetof(ConnRecordHead, next_len);

void putVersionRecord(uint8_t* p, uint32_t nextLen) {
  putBE32(p + HeadType, CONN_EXT_VERSIONS);
  putBE32(p + HeadNext, nextLen);
  putBE32(p + offsetof(ConnVersionsRecord, max_version), MAX_COMPATIBLE_DAEMON_VERSION_NO);
  putBE32(p + offsetof(ConnVersionsRecord, compat_version), COMPATIBLE_DAEMON_VERSION_NO);
}

// A record of n announced bytes holds the word at off.
bool covers(int n, size_t off) { return n >= int(off + 4); }

// The fields of a node record that both decoders read.
template <class Out>
void getNodeRecord(const uint8_t* p, int n, Out* out) {
  // Each field is tested on its own, so a shorter record still yields its leading fields: format
  // at offset 16 needs n of at least 20.
  if (covers(n, offsetof(ConnNodeRecord, format)))
    out->format = getBE32(p + offsetof(ConnNodeRecord, format));
  // Testing the low word, which lies behind the high one, covers both: the id is taken whole (n at
  // least 32) or not at all.
  if (covers(n, offsetof(ConnNodeRecord, clusterIdLow)))
    out->clusterId = uint64_t(getBE32(p + offsetof(ConnNodeRecord, clusterIdHigh))) << 32 |
                     getBE32(p + offsetof(ConnNodeRecord, clusterIdLow));
  if (covers(n, offsetof(ConnNodeRecord, incarnation)))
    out->incarnation = getBE32(p + offsetof(ConnNodeRecord, incarnation));
}

template <class Out>
void getVersionsRecord(const uint8_t* p, int n, Out* out) {
  if (covers(n, offsetof(ConnVersionsRecord, max_version)))
    out->max_version = int32_t(getBE32(p + offsetof(ConnVersionsRecord, max_version)));
  if (covers(n, offsetof(ConnVersionsRecord, compat_version)))
    out->compat_version = int32_t(getBE32(p + offsetof(ConnVersionsRecord, compat_version)));
}

void putNodeRecord(uint8_t* p, uint32_t flags, uint32_t format, uint64_t clusterId,
                   const uint32_t gid[2], uint32_t incarnation) {
  // The reserved words are not written below and would otherwise carry whatever the buffer held.
  memset(p, 0, CONN_NODE_REC_SIZE);
  putBE32(p + HeadType, CONN_EXT_NODE);
  // Fixed at 16, so the caller must put a versions record right behind this one, as both encoders
  // do.
  putBE32(p + HeadNext, CONN_VERSION_REC_SIZE);
  putBE32(p + offsetof(ConnNodeRecord, flags), flags);
  putBE32(p + offsetof(ConnNodeRecord, format), format);
  putBE32(p + offsetof(ConnNodeRecord, clusterIdHigh), uint32_t(clusterId >> 32));
  putBE32(p + offsetof(ConnNodeRecord, clusterIdLow), uint32_t(clusterId));
  putBE32(p + offsetof(ConnNodeRecord, gid), gid[0]);
  putBE32(p + offsetof(ConnNodeRecord, gid) + 4, gid[1]);
  putBE32(p + offsetof(ConnNodeRecord, incarnation), incarnation);
}

}  // namespace

int encodeConnRequest(const ConnRequest& r, uint8_t* out) {
  putBE32(out + offsetof(ConnRequestFixed, magic), ZVCOMM_MAGIC);
  putAddr(out + offsetof(ConnRequestFixed, from_addr), r.from_addr);
  putAddr(out + offsetof(ConnRequestFixed, to_addr), r.to_addr);
  putBE32(out + offsetof(ConnRequestFixed, my_version), ZVC_COMM_VERSION);
  putBE32(out + offsetof(ConnRequestFixed, compat_version), COMPATIBLE_DAEMON_VERSION_NO);
  putBE32(out + offsetof(ConnRequestFixed, ext_len), CONN_NODE_REC_SIZE);
  putBE32(out + offsetof(ConnRequestFixed, reserved), 0);
  int off = CONN_REQ_FIXED_SIZE;
  putNodeRecord(out + off, r.flags, r.format, r.clusterId, r.gid, r.incarnation);
  off += CONN_NODE_REC_SIZE;
  // The length is settled before the versions record, which has to announce it: a five-letter name
  // gives next_len 14 and a request of 130 bytes. strnlen stops at 255, which keeps the total
  // within CONN_REQ_MAX_SIZE.
  size_t n = r.hasName ? strnlen(r.clusterName, CONN_MAX_NAME) : 0;
  putVersionRecord(out + off, r.hasName ? uint32_t(CONN_NAME_REC_BASE + n) : 0);
  off += CONN_VERSION_REC_SIZE;
  if (r.hasName) {
    uint8_t* rec = out + off;
    putBE32(rec + HeadType, CONN_EXT_NAME);
    putBE32(rec + HeadNext, 0);
    memcpy(rec + offsetof(ConnNameRecord, name), r.clusterName, n);
    rec[offsetof(ConnNameRecord, name) + n] = 0;
    off += CONN_NAME_REC_BASE + int(n);
  }
  return off;
}

// On 74 the struct may already hold fields of the records before the bad one. The magic is copied
// out, not compared; that is left to the caller.
Errno decodeConnRequest(const uint8_t* buf, int len, ConnRequest* out) {
  *out = ConnRequest{};
  if (len < CONN_REQ_FIXED_SIZE) return E_BADMSG;
  out->magic = getBE32(buf + offsetof(ConnRequestFixed, magic));
  out->from_addr = getAddr(buf + offsetof(ConnRequestFixed, from_addr));
  out->to_addr = getAddr(buf + offsetof(ConnRequestFixed, to_addr));
  out->my_version = int32_t(getBE32(buf + offsetof(ConnRequestFixed, my_version)));
  out->compat_version = int32_t(getBE32(buf + offsetof(ConnRequestFixed, compat_version)));
  uint32_t recLen = getBE32(buf + offsetof(ConnRequestFixed, ext_len));
  int off = CONN_REQ_FIXED_SIZE;
  while (recLen != 0) {
    // off never passes len, so the subtraction cannot wrap, and the minimum of 8 moves off forward
    // each round, so the loop ends. A request of 116 bytes takes off through 28, 100 and 116.
    if (recLen < uint32_t(CONN_REC_HDR_SIZE) || recLen > uint32_t(len - off)) return E_BADMSG;
    const uint8_t* p = buf + off;
    const int n = int(recLen);
    uint32_t type = getBE32(p + HeadType);
    uint32_t next = getBE32(p + HeadNext);
    if (type == CONN_EXT_NODE) {
      if (covers(n, offsetof(ConnNodeRecord, flags)))
        out->flags = getBE32(p + offsetof(ConnNodeRecord, flags));
      getNodeRecord(p, n, out);
      if (covers(n, offsetof(ConnNodeRecord, gid) + 4)) {
        out->gid[0] = getBE32(p + offsetof(ConnNodeRecord, gid));
        out->gid[1] = getBE32(p + offsetof(ConnNodeRecord, gid) + 4);
      }
    } else if (type == CONN_EXT_VERSIONS) {
      getVersionsRecord(p, n, out);
    } else if (type == CONN_EXT_NAME && n > CONN_REC_HDR_SIZE) {
      // The record's last byte is the terminator, whatever the peer put there.
      int nameLen = n - CONN_REC_HDR_SIZE - 1;
      // A record of 300 bytes has 291 characters: 255 are kept and the rest is skipped, since off
      // still moves by the full n.
      if (nameLen > CONN_MAX_NAME) nameLen = CONN_MAX_NAME;
      memcpy(out->clusterName, p + offsetof(ConnNameRecord, name), nameLen);
      out->clusterName[nameLen] = 0;
      out->hasName = true;
    }
    off += n;
    recLen = next;
  }
  return E_OK;
}

int encodeConnReply(const ConnReply& r, uint8_t* out) {
  // Each branch below must store the length of the first record it appends, not of all of them: 0,
  // 16 or 72.
  uint8_t* extLen = out + offsetof(ConnReplyHeader, ext_len);
  putBE32(out + offsetof(ConnReplyHeader, magic), ZVCOMM_MAGIC);
  putBE32(out + offsetof(ConnReplyHeader, status), uint32_t(r.status));
  putBE32(out + offsetof(ConnReplyHeader, my_version), ZVC_COMM_VERSION);
  putBE32(out + offsetof(ConnReplyHeader, reserved), 0);
  if (r.status == CONN_CROSSING || r.status == CONN_DEADLINE) {
    putBE32(extLen, 0);
    return CONN_REPLY_HDR_SIZE;
  }
  if (r.status != CONN_OK) {
    putBE32(extLen, CONN_VERSION_REC_SIZE);
    putVersionRecord(out + CONN_REPLY_HDR_SIZE, 0);
    return CONN_REPLY_HDR_SIZE + CONN_VERSION_REC_SIZE;
  }
  putBE32(extLen, CONN_NODE_REC_SIZE);
  putNodeRecord(out + CONN_REPLY_HDR_SIZE, 0, r.format, r.clusterId, r.gid, r.incarnation);
  putVersionRecord(out + CONN_REPLY_HDR_SIZE + CONN_NODE_REC_SIZE, 0);
  return CONN_REPLY_HDR_SIZE + CONN_NODE_REC_SIZE + CONN_VERSION_REC_SIZE;
}

// Checks no length: buf must hold all 20 bytes. The struct is not reset, unlike in the request
// decoder.
void decodeConnReplyHeader(const uint8_t* buf, ConnReply* out) {
  out->magic = getBE32(buf + offsetof(ConnReplyHeader, magic));
  out->status = int32_t(getBE32(buf + offsetof(ConnReplyHeader, status)));
  out->my_version = int32_t(getBE32(buf + offsetof(ConnReplyHeader, my_version)));
  out->ext_len = getBE32(buf + offsetof(ConnReplyHeader, ext_len));
}

// nextLen is set only on success and gives n for the following call, 0 ending the chain. An
// unknown type leaves the struct alone but still passes its nextLen on.
Errno decodeConnReplyRecord(const uint8_t* p, int n, ConnReply* out, uint32_t* nextLen) {
  if (n < CONN_REC_HDR_SIZE) return E_BADMSG;
  uint32_t type = getBE32(p + HeadType);
  *nextLen = getBE32(p + HeadNext);
  if (type == CONN_EXT_NODE)
    getNodeRecord(p, n, out);
  else if (type == CONN_EXT_VERSIONS)
    getVersionsRecord(p, n, out);
  return E_OK;
}

// Each side must accept the other's version: a peer at 820 with compat_version 806 passes, one
// with 814 is refused because this node is at 813.
int32_t connVersionStatus(int32_t version, int32_t compatVersion, int32_t maxVersion) {
  if (version < COMPATIBLE_DAEMON_VERSION_NO || version > MAX_COMPATIBLE_DAEMON_VERSION_NO)
    return CONN_VERSION;
  // 0 means the peer sent no maximum, so there is nothing to compare.
  if (maxVersion != 0 && maxVersion < ZVC_COMM_VERSION) return CONN_VERSION;
  if (compatVersion > ZVC_COMM_VERSION) return CONN_VERSION;
  return CONN_OK;
}

void applyFormatWord(NodeChar* nc, int32_t version, uint32_t format) {
  // Without a header size nothing is taken over, not even the version.
  if ((format & 0xFFFFu) == 0) return;
  nc->version = version;
  const bool peerBig = (format & ZVC_FORMAT_BIG_ENDIAN) != 0;
  // On a little-endian node 0x82000020 gives swap 1 and 0x02000020 gives 0, with hdrSize 32 for
  // both.
  nc->swap = peerBig != (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) ? 1 : 0;
  nc->hdrSize = int32_t(format & 0xFFFFu);
  nc->osType = (format & ZVC_FORMAT_ULMO) != 0 ? 0 : 1;
}
