#include "classes/zvcomm/ZvcMsgHeader.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(ZvcMsgHeaderTest, HeaderBytesAreTheSendersOrderAndConversionTurnsTheNamedFields) {
  ZvcMsgHeader h{ZVCOMM_MAGIC, 0x0102, 0x0304, 0x05060708, 0x090A0B0C, 0x0D, 0x0E, 0x0F10,
                 0x11121314, 0x15161718, 0x191A1B1C};
  const uint8_t expect[32] = {0x38, 0x90, 0x68, 0xF3, 0x02, 0x01, 0x04, 0x03, 0x08, 0x07, 0x06,
                              0x05, 0x0C, 0x0B, 0x0A, 0x09, 0x0D, 0x0E, 0x10, 0x0F, 0x14, 0x13,
                              0x12, 0x11, 0x18, 0x17, 0x16, 0x15, 0x1C, 0x1B, 0x1A, 0x19};
  EXPECT_EQ(memcmp(&h, expect, 32), 0);

  cnvZvcMsgHeader(&h);
  EXPECT_EQ(h.magic, 0x389068F3u);
  EXPECT_EQ(h.service, 0x0201);
  EXPECT_EQ(h.version, 0x0403);
  EXPECT_EQ(h.msg_id, 0x0C0B0A09u);
  EXPECT_EQ(h.reply_in_buf, 0x100F);
  EXPECT_EQ(h.msg_len, 0x14131211u);
  // Left as they came.
  EXPECT_EQ(h.sender_addr, 0x05060708u);
  EXPECT_EQ(h.msg_flags, 0x0D);
  EXPECT_EQ(h.msg_type, 0x0E);
  EXPECT_EQ(h.group_seq, 0x15161718u);
  EXPECT_EQ(h.reserved, 0x191A1B1Cu);
}

}  // namespace
