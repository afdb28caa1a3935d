#include "classes/zvcomm/ZvcMsgHeader.h"

#include <byteswap.h>

void cnvZvcMsgHeader(ZvcMsgHeader* h) {
  h->magic = bswap_32(h->magic);
  h->service = bswap_16(h->service);
  h->version = bswap_16(h->version);
  h->msg_id = bswap_32(h->msg_id);
  h->reply_in_buf = bswap_16(h->reply_in_buf);
  h->msg_len = bswap_32(h->msg_len);
}
