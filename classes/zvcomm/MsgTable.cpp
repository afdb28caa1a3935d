#include "classes/zvcomm/MsgTable.h"

#include <cstdio>

#include "classes/zvcomm/RpcContext.h"
#include "logger/ErrorLog.h"

namespace {

// One entry per refusal: what was wrong, the message and its node; the
// reason code is the message's type, so that entries can be sorted by it.
Errno logRefusal(const char* verb, NodeAddr node, uint16_t service, uint8_t type, const char* what,
                 int32_t detail, Errno err, const std::source_location& where) {
  char from[NODEADDR_STRLEN];
  char text[256];
  snprintf(text, sizeof text, "%s %s (service %u) from %s: %s", verb, zvcMsgName(service, type),
           unsigned(service), node.tostring(from), what);
  logGenIF(1, where.file_name(), where.line(), err, detail != 0 ? detail : int32_t(type), text,
           nullptr, 0);
  return err;
}

}  // namespace

Errno zvcRefuse(const RpcContext* ctx, const char* what, Errno err, std::source_location where) {
  return logRefusal("refused", NodeAddr(ctx->hdr.sender_addr), ctx->hdr.service, ctx->hdr.msg_type,
                    what, 0, err, where);
}

Errno zvcRefuseReply(NodeAddr from, uint16_t service, uint8_t type, const char* what,
                     int32_t detail, Errno err, std::source_location where) {
  return logRefusal("refused the reply to", from, service, type, what, detail, err, where);
}
