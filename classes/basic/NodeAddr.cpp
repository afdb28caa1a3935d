/*
 * Converts node addresses to text and back through a cluster's directory, which is found by index
 * through the clusterOf hook when printing and given by the caller when parsing.
 */
#include "classes/basic/NodeAddr.h"

#include <cstdio>

const NodeAddrDirectory* (*NodeAddrDirectory::clusterOf)(int) = nullptr;

char* NodeAddr::tostring(char* buf) const {
  // While the hook is unset, addresses still print, in the "<cluster:node>" form.
  const auto lookup = NodeAddrDirectory::clusterOf;
  const NodeAddrDirectory* cc = lookup != nullptr ? lookup(clusterIndex()) : nullptr;
  if (cc != nullptr) {
    const uint32_t ip = cc->nodeIpAddr(*this);
    if (ip != 0xFFFFFFFFu) return IpAddr::tostring(ip, buf);
  }
  snprintf(buf, NODEADDR_STRLEN, "<%d:%d>", clusterIndex(), nodeNumber());
  return buf;
}

Errno NodeAddr::parse(const NodeAddrDirectory* cc, const char* text) {
  IpAddr ip;
  Errno err = ip.parse(text);
  if (err != E_OK) return err;
  // Tested after the text is parsed, so a malformed text reports its own error even without a
  // cluster. Each failure leaves this address unchanged.
  if (cc == nullptr) return E_CANCELED;
  NodeAddr found = cc->findIpAddr(ip);
  if (found == NODE_NONE) return E_NOENT;
  *this = found;
  return E_OK;
}
