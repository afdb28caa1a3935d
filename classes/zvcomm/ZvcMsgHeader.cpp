#include "classes/zvcomm/ZvcMsgHeader.h"

#include "classes/basic/WireRecord.h"

namespace {

// sender_addr is replaced by the receiver; the group sequence and the
// reserved word are not read from a peer of the other order.
constexpr WireLayout<6> ZvcMsgHeaderFields = {
    sizeof(ZvcMsgHeader),
    {WIRE_FIELD(ZvcMsgHeader, magic), WIRE_FIELD(ZvcMsgHeader, service),
     WIRE_FIELD(ZvcMsgHeader, version), WIRE_FIELD(ZvcMsgHeader, msg_id),
     WIRE_FIELD(ZvcMsgHeader, reply_in_buf), WIRE_FIELD(ZvcMsgHeader, msg_len)}};
static_assert(wireFieldsFit(ZvcMsgHeaderFields));

}  // namespace

void cnvZvcMsgHeader(ZvcMsgHeader* h) { wireSwap(ZvcMsgHeaderFields, h); }
