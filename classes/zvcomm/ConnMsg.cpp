#include "classes/zvcomm/ConnMsg.h"

#include <cstring>

#include "classes/zvcomm/ZvcMsgHeader.h"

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

void putVersionRecord(uint8_t* p, uint32_t nextLen) {
  putBE32(p, CONN_EXT_VERSIONS);
  putBE32(p + 4, nextLen);
  putBE32(p + 8, MAX_COMPATIBLE_DAEMON_VERSION_NO);
  putBE32(p + 12, COMPATIBLE_DAEMON_VERSION_NO);
}

void putNodeRecord(uint8_t* p, uint32_t flags, uint32_t format, uint64_t clusterId,
                   const uint32_t gid[2], uint32_t incarnation) {
  memset(p, 0, CONN_NODE_REC_SIZE);
  putBE32(p, CONN_EXT_NODE);
  putBE32(p + 4, CONN_VERSION_REC_SIZE);
  putBE32(p + 8, flags);
  putBE32(p + 16, format);
  putBE32(p + 24, uint32_t(clusterId >> 32));
  putBE32(p + 28, uint32_t(clusterId));
  putBE32(p + 32, gid[0]);
  putBE32(p + 36, gid[1]);
  putBE32(p + 40, incarnation);
}

}  // namespace

int encodeConnRequest(const ConnRequest& r, uint8_t* out) {
  putBE32(out, ZVCOMM_MAGIC);
  putAddr(out + 4, r.from_addr);
  putAddr(out + 8, r.to_addr);
  putBE32(out + 12, ZVC_COMM_VERSION);
  putBE32(out + 16, COMPATIBLE_DAEMON_VERSION_NO);
  putBE32(out + 20, CONN_NODE_REC_SIZE);
  putBE32(out + 24, 0);
  int off = CONN_REQ_FIXED_SIZE;
  putNodeRecord(out + off, r.flags, r.format, r.clusterId, r.gid, r.incarnation);
  off += CONN_NODE_REC_SIZE;
  size_t n = r.hasName ? strnlen(r.clusterName, CONN_MAX_NAME) : 0;
  putVersionRecord(out + off, r.hasName ? uint32_t(CONN_NAME_REC_BASE + n) : 0);
  off += CONN_VERSION_REC_SIZE;
  if (r.hasName) {
    putBE32(out + off, CONN_EXT_NAME);
    putBE32(out + off + 4, 0);
    memcpy(out + off + 8, r.clusterName, n);
    out[off + 8 + n] = 0;
    off += CONN_NAME_REC_BASE + int(n);
  }
  return off;
}

Errno decodeConnRequest(const uint8_t* buf, int len, ConnRequest* out) {
  *out = ConnRequest{};
  if (len < CONN_REQ_FIXED_SIZE) return ZE_BADMSG;
  out->magic = getBE32(buf);
  out->from_addr = getAddr(buf + 4);
  out->to_addr = getAddr(buf + 8);
  out->my_version = int32_t(getBE32(buf + 12));
  out->compat_version = int32_t(getBE32(buf + 16));
  uint32_t recLen = getBE32(buf + 20);
  int off = CONN_REQ_FIXED_SIZE;
  while (recLen != 0) {
    if (recLen < uint32_t(CONN_REC_HDR_SIZE) || recLen > uint32_t(len - off)) return ZE_BADMSG;
    const uint8_t* p = buf + off;
    const int n = int(recLen);
    uint32_t type = getBE32(p);
    uint32_t next = getBE32(p + 4);
    if (type == CONN_EXT_NODE) {
      if (n >= 12) out->flags = getBE32(p + 8);
      if (n >= 20) out->format = getBE32(p + 16);
      if (n >= 32) out->clusterId = uint64_t(getBE32(p + 24)) << 32 | getBE32(p + 28);
      if (n >= 40) {
        out->gid[0] = getBE32(p + 32);
        out->gid[1] = getBE32(p + 36);
      }
      if (n >= 44) out->incarnation = getBE32(p + 40);
    } else if (type == CONN_EXT_VERSIONS) {
      if (n >= 12) out->max_version = int32_t(getBE32(p + 8));
      if (n >= 16) out->compat_version = int32_t(getBE32(p + 12));
    } else if (type == CONN_EXT_NAME && n > CONN_REC_HDR_SIZE) {
      // The record's last byte is the terminator, whatever the peer put there.
      int nameLen = n - CONN_REC_HDR_SIZE - 1;
      if (nameLen > CONN_MAX_NAME) nameLen = CONN_MAX_NAME;
      memcpy(out->clusterName, p + 8, nameLen);
      out->clusterName[nameLen] = 0;
      out->hasName = true;
    }
    off += n;
    recLen = next;
  }
  return E_OK;
}

int encodeConnReply(const ConnReply& r, uint8_t* out) {
  putBE32(out, ZVCOMM_MAGIC);
  putBE32(out + 4, uint32_t(r.status));
  putBE32(out + 8, ZVC_COMM_VERSION);
  putBE32(out + 16, 0);
  if (r.status == CONN_CROSSING || r.status == CONN_DEADLINE) {
    putBE32(out + 12, 0);
    return CONN_REPLY_HDR_SIZE;
  }
  if (r.status != CONN_OK) {
    putBE32(out + 12, CONN_VERSION_REC_SIZE);
    putVersionRecord(out + CONN_REPLY_HDR_SIZE, 0);
    return CONN_REPLY_HDR_SIZE + CONN_VERSION_REC_SIZE;
  }
  putBE32(out + 12, CONN_NODE_REC_SIZE);
  putNodeRecord(out + CONN_REPLY_HDR_SIZE, 0, r.format, r.clusterId, r.gid, r.incarnation);
  putVersionRecord(out + CONN_REPLY_HDR_SIZE + CONN_NODE_REC_SIZE, 0);
  return CONN_REPLY_HDR_SIZE + CONN_NODE_REC_SIZE + CONN_VERSION_REC_SIZE;
}

void decodeConnReplyHeader(const uint8_t* buf, ConnReply* out) {
  out->magic = getBE32(buf);
  out->status = int32_t(getBE32(buf + 4));
  out->my_version = int32_t(getBE32(buf + 8));
  out->ext_len = getBE32(buf + 12);
}

Errno decodeConnReplyRecord(const uint8_t* p, int n, ConnReply* out, uint32_t* nextLen) {
  if (n < CONN_REC_HDR_SIZE) return ZE_BADMSG;
  uint32_t type = getBE32(p);
  *nextLen = getBE32(p + 4);
  if (type == CONN_EXT_NODE) {
    if (n >= 20) out->format = getBE32(p + 16);
    if (n >= 32) out->clusterId = uint64_t(getBE32(p + 24)) << 32 | getBE32(p + 28);
    if (n >= 44) out->incarnation = getBE32(p + 40);
  } else if (type == CONN_EXT_VERSIONS) {
    if (n >= 12) out->max_version = int32_t(getBE32(p + 8));
    if (n >= 16) out->compat_version = int32_t(getBE32(p + 12));
  }
  return E_OK;
}

int32_t connVersionStatus(int32_t version, int32_t compatVersion, int32_t maxVersion) {
  if (version < COMPATIBLE_DAEMON_VERSION_NO || version > MAX_COMPATIBLE_DAEMON_VERSION_NO)
    return CONN_VERSION;
  if (maxVersion != 0 && maxVersion < ZVC_COMM_VERSION) return CONN_VERSION;
  if (compatVersion > ZVC_COMM_VERSION) return CONN_VERSION;
  return CONN_OK;
}

void applyFormatWord(NodeChar* nc, int32_t version, uint32_t format) {
  if ((format & 0xFFFFu) == 0) return;
  nc->version = version;
  const bool peerBig = (format & ZVC_FORMAT_BIG_ENDIAN) != 0;
  nc->swap = peerBig != (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) ? 1 : 0;
  nc->hdrSize = int32_t(format & 0xFFFFu);
  nc->osType = (format & ZVC_FORMAT_ULMO) != 0 ? 0 : 1;
}
