// Every node's dealloc queues of a file system flushed: message 18 of the
// allocation service to each node that has it open and to this one. A node
// that failed or no longer has it open needs nothing; any other answer
// leaves frees unapplied somewhere, and the file system panics.

#include <cstdint>
#include <memory>
#include <new>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr uint16_t AllocServiceNo = 8;
constexpr uint8_t FlushDeallocType = 18;
// Target the queues' last free, frees taken whether or not their log
// records are forced.
constexpr uint32_t FlushDeallocFlags = 0x12;

// The message's header and body as the service reads them.
struct FlushDeallocMsg {
  uint32_t type;
  uint32_t length;
  uint64_t time;
  uint32_t flags;
  uint32_t zero;
};
static_assert(sizeof(FlushDeallocMsg) == 24);

}  // namespace

Errno StripeGroup::flushDeallocQueues() {
  constexpr int Room = SGMaxMountDests + 1;
  std::unique_ptr<NodeAddr[]> dests(new (std::nothrow) NodeAddr[Room]);
  std::unique_ptr<ZvcReply[]> replies(new (std::nothrow) ZvcReply[Room]);
  if (dests == nullptr || replies == nullptr) {
    SGPanic(__FILE__, __LINE__, E_NOMEM, E_NOMEM, 0);
    return E_PANIC;
  }
  return flushDeallocQueues(dests.get(), replies.get());
}

Errno StripeGroup::flushDeallocQueues(NodeAddr* dests, ZvcReply* replies) {
  ClusterConfiguration* cc = clusterCfg();
  if (cc == nullptr) return E_CANCELED;
  int n = 0;
  // Off the manager the list is not known here: this node alone.
  if (getMountDests(dests, &n) != E_OK) n = 0;
  dests[n++] = cc->myAddr;
  uint32_t uid[2] = {id.words[0], id.words[1]};
  FlushDeallocMsg m{FlushDeallocType, uint32_t(sizeof m), 0, FlushDeallocFlags, 0};
  const int failures = zvcSendVa(cc, zvcServiceVersion(AllocServiceNo, 1), FlushDeallocType, n,
                                 dests, replies, nullptr, int(sizeof uid), uid, 16, &m, 8,
                                 &m.flags, -1);
  Errno rc = E_OK;
  if (failures != 0)
    for (int i = 0; i < n; i++) {
      const ZvcReply& r = replies[i];
      if (r.status == zvc_success || r.status == zvc_node_failed ||
          (r.status == zvc_handler_error && r.error == E_CANCELED))
        continue;
      SGPanic(__FILE__, __LINE__, Errno(failures), r.error, 0);
      rc = E_PANIC;
      break;
    }
  zvcFreeReplyData(n, replies);
  return rc;
}
