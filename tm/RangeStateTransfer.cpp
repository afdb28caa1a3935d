// The ranges of a byte-range token written out for the move of token state
// to a new server: one entry per range this node holds, in ascending order,
// as many as the message has room for; the resume offset says where the
// next call goes on.

#include "tm/RangeStateTransfer.h"

#include "lockmgr/BRTree.h"
#include "lockmgr/CacheObj.h"
#include "tm/TokenClass.h"

namespace {

struct TransferContext {
  const ClientRangeToken* crt;
  const CacheObj* obj;
  int16_t node;
  uint64_t* resume;
  MultiRequest** cursor;
  int* remaining;
  bool full;  // a range found no entry: *resume is its start
};

}  // namespace

void crtTransferStateBRNode(BRTreeNode* n, void* context, int) {
  auto* c = static_cast<TransferContext*>(context);
  if (c->full) return;
  if (*c->remaining == 0) {
    // Where the next message begins: this range, written by none so far.
    *c->resume = n->btnStart;
    c->full = true;
    return;
  }
  const int mode = n->btnGetMode(c->node);
  if (mode == brNL) return;
  MultiRequest& e = **c->cursor;
  e = MultiRequest{};
  e.node = c->node;
  e.mode = static_cast<uint8_t>(mode);
  e.spare = 255;
  e.flags = c->crt->ctFlags;
  e.seqNum = c->crt->ctSeqNum;
  for (int i = 0; i < 4; i++) e.tokenId.key[i] = c->obj->key.w[i];
  e.tokenId.tokType = c->crt->ctType;
  tmSetTokenTypes(&e.tokenId);
  e.range = ByteRangeData{static_cast<int64_t>(n->btnStart), static_cast<int64_t>(n->btnEnd)};
  (*c->cursor)++;
  (*c->remaining)--;
}

int crtTransferStateBR(ClientRangeToken* crt, CacheObj* obj, TokenClass* tc, uint64_t* resume,
                       MultiRequest** cursor, int* remaining) {
  TransferContext c{crt, obj, tc->getnodeid(), resume, cursor, remaining, false};
  const int rc = crt->crtTreeP != nullptr
                     ? crt->crtTreeP->btTraverse(*resume, ByteRangeInf, crtTransferStateBRNode, &c, 0)
                     : 0;
  if (rc != 0 || !c.full) *resume = 0;
  return rc;
}
