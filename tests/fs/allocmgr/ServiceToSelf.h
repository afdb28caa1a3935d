#pragma once
// Service-8 messages that a test process sends itself through the RPC
// layer: records, the body that carries them for a file system, and the
// send with its reply.

#include <cstdint>
#include <cstring>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "fs/allocmgr/AllocService.h"
#include "stripe/StripeGroup.h"

namespace allocsvctest {

// A record: header (type, length, AMTime) then 32-bit words, the length as
// given (or the record's own).
inline std::vector<char> record(uint32_t type, std::vector<uint32_t> words, int len = -1,
                                uint64_t amTime = 5) {
  std::vector<char> r(16 + 4 * words.size());
  wr32(r.data(), type);
  wr32(r.data() + 4, len >= 0 ? uint32_t(len) : uint32_t(r.size()));
  wr64(r.data() + 8, amTime);
  for (size_t i = 0; i < words.size(); i++) wr32(r.data() + 16 + 4 * i, words[i]);
  return r;
}

// The file system's uid, then the records, then extra zero bytes.
inline std::vector<char> body(const StripeGroup* sg, std::vector<std::vector<char>> recs,
                              size_t extra = 0) {
  std::vector<char> b(8);
  memcpy(b.data(), sg->sgDesc.uid.words, 8);
  for (auto& r : recs) b.insert(b.end(), r.begin(), r.end());
  b.resize(b.size() + extra);
  return b;
}

// Sent to this node as message type; the reply's records or the error.
template <typename CC>
Errno send(CC* cc, uint8_t type, std::vector<char> b, std::vector<char>* reply) {
  NodeAddr dest = cc->myAddr;
  ZvcReply r;
  zvcSendVa(cc, zvcServiceVersion(AllocService, 1), type, 1, &dest, &r, nullptr, int(b.size()),
            b.data(), -1);
  Errno rc = r.status == zvc_success ? E_OK : (r.error != 0 ? r.error : E_IO);
  if (rc == E_OK && reply != nullptr) reply->assign(r.replyP, r.replyP + r.replyLen);
  zvcFreeReplyData(1, &r);
  return rc;
}

}  // namespace allocsvctest
