#pragma once
// Service 2, the file-system manager service: the numbers of its message
// types. The file-system layer (stripe/StripeGroup.cpp) registers their
// table and serves them; cluster management sends them to the node it
// appoints or asks to give a file system up, and a node that opens a file
// system registers with its manager. Records in SGMgr.h.

#include <cstdint>

constexpr uint16_t SGM_SERVICE = 2;

enum SGMMsgType : uint8_t {
  sgmMsgSGMount = 1,
  sgmMsgSGUmount = 2,
  sgmMsgSGDiskFailed = 7,
  sgmMsgSGDescUpdate = 16,
  sgmMsgExeTMPhase = 18,
  sgmMsgManage = 26,
  sgmMsgQuiesce = 27,
  SGM_NTYPES = 31,
};
