#include "classes/basic/NodeAddr.h"

#include <cstdio>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/IpAddr.h"

char* NodeAddr::tostring(char* buf) const {
  ClusterConfiguration* cc = ClusterConfiguration::findClusterByIndex(clusterIndex());
  if (cc != nullptr) {
    NodeInfo* ni = cc->addr2NodeInfo(*this);
    if (ni != nullptr && ni->iaddr != 0xFFFFFFFFu) return IpAddr::tostring(ni->iaddr, buf);
  }
  snprintf(buf, NODEADDR_STRLEN, "<%d:%d>", clusterIndex(), nodeNumber());
  return buf;
}

Errno NodeAddr::parse(ClusterConfiguration* cc, const char* text) {
  IpAddr ip;
  Errno err = ip.parse(text);
  if (err != E_OK) return err;
  if (cc == nullptr) return E_NOCONFIG;
  NodeAddr found = cc->findIpAddr(ip);
  if (found == NODE_NONE) return E_NOENT;
  *this = found;
  return E_OK;
}
