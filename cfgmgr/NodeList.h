#pragma once
// The node list as the administration script prints it ("qecommon
// getNodeList"): one node a line, its number, IPv4 address, host name and
// designations ("quorum", "nonquorum", "manager", "client", "new"). The
// list is parsed whole before the node table takes any of it.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/IpAddr.h"
#include "classes/basic/NodeAddr.h"
#include "classes/zvcomm/NodeDirectory.h"

// One line of the node list, owned by its reader.
struct TmpNodeInfo {
  IpAddr iaddr = IpAddr(0x0100007Fu);
  int32_t tcpPort = 1191;
  uint8_t manager = 0, local = 0, quorum = 0, contactNode = 0, newNode = 0;
  int32_t nodeNumber = -1;
  uint16_t index = 0xFFFF;
  NodeAddr naddr;
  char name[64] = {};
  uint64_t clusterId = 0;
};

// The node list as parsed from the list command's output. Fails with 247
// for more than MAX_NODES lines and 12 without memory; empty output is the
// caller's to judge.
struct NodeListText {
  TmpNodeInfo* lines[MAX_NODES] = {};
  int count = 0;
  char domain[256] = {};
  ~NodeListText();
};
// Parses text; with a domain given (non-null), that suffix is removed from
// names, else the common suffix is found, returned in out->domain and removed.
Errno parseNodeList(const char* text, const char* domain, int32_t tcpPort, uint64_t clusterId,
                    NodeListText* out);
