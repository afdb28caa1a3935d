// Reaching a node by what an administrator types, and pinging nodes on
// request through the pinger.

#include <cctype>
#include <cstdlib>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/Pinger.h"
#include "classes/basic/DumpOutput.h"
#include "tasking/threads/Thread.h"

namespace {

const HiResTime PollInterval(0u, 10000000u);  // between looks at the answers

bool allDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; s++)
    if (!isdigit(static_cast<unsigned char>(*s))) return false;
  return true;
}

}  // namespace

int ClusterConfiguration::parseNodeAddr(const char* text, NodeAddr* out, int fd) {
  *out = NODE_NONE;
  if (text == nullptr || *text == '\0') return E_INVAL;
  Errno rc;
  // "12" is looked up as a node number, while "12a" goes to the address parser.
  if (allDigits(text)) {
    const long n = strtol(text, nullptr, 10);
    // strtol saturates on overflow; the range test comes before the cast so that a larger long is
    // not truncated to some other node's number.
    rc = n > 0x7FFFFFFF ? E_INVAL : getNodeAddr(static_cast<int>(n), out, false);
  } else {
    rc = out->parse(this, text);
  }
  if (rc != E_OK && fd >= 0) dcprintf(fd, "Node \"%s\" is not in the node list.\n", text);
  return rc;
}

void ClusterConfiguration::pingSend(int n, const NodeAddr* nodes, int* results,
                                    HiResTime timeout) {
  constexpr int MaxNodes = 64;
  IpAddr ips[MaxNodes];
  bool sent[MaxNodes] = {};
  // Entries of results past the first 64 are not written.
  if (n > MaxNodes) n = MaxNodes;
  for (int i = 0; i < n; i++) {
    results[i] = 0;
    const NodeInfo* ni = addr2NodeInfo(nodes[i]);
    // Such a node keeps result 0 and sent false, so the loops below neither wait for it nor cancel
    // it.
    if (ni == nullptr || pingerP == nullptr) continue;
    ips[i] = ni->iaddr;
    sent[i] = pingerP->send(ips[i]) == 0;
  }
  const double deadline = double(HiResTime::now() + timeout);
  for (;;) {
    bool waiting = false;
    for (int i = 0; i < n; i++) {
      if (!sent[i] || results[i] != 0) continue;
      if (pingerP->receive(ips[i]))
        results[i] = 1;
      else
        waiting = true;
    }
    // Tested after a full look at the answers, so even a zero timeout gets one pass.
    if (!waiting || double(HiResTime::now()) >= deadline) break;
    Thread::delayFor(PollInterval, 0, "waiting for ping answers");
  }
  // An address left pending would keep the pinger thread receiving instead of sleeping on its
  // condition variable.
  for (int i = 0; i < n; i++)
    if (sent[i] && results[i] == 0) pingerP->cancel(ips[i]);
}
