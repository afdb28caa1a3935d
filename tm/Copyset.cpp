/*
 * Builds the sets of token holders and their revoke results, and turns both into wire form and
 * back. Both directions share one head: the returnable object's own part, then a count and one
 * extra byte, then fixed-size entries. importHead checks the announced count against the array and
 * the message length before any entry is read. In a Copyset the bitmap must name exactly the nodes
 * of the entries not marked deleted, so adding, deleting and importing change both together.
 */
#include "tm/Copyset.h"

#include <cstdlib>
#include <new>

#include "classes/basic/Console.h"
#include "classes/zvcomm/NodeChar.h"
#include "tm/TokenServer.h"

namespace {

const WireLayout<5> EntryLayout = {
    32, {{0, 2, true}, {2, 1, false}, {8, 8, true}, {16, 8, true}, {24, 8, true}}};
const WireLayout<9> RevokeEntryLayout = {
    56,
    {{0, 2, true}, {2, 1, false}, {3, 1, false}, {8, 8, true}, {16, 8, true}, {24, 8, true},
     {32, 8, true}, {40, 8, true}, {48, 8, true}}};

// The count and its byte behind the head; 4 + 1 bytes.
struct CountWire {
  // In memory this struct is padded, so it goes through CountLayout, which packs it into the 5
  // bytes that CopysetHeadBytes allows for.
  int32_t count;
  uint8_t extra;
};
const WireLayout<2> CountLayout = {5, {{0, 4, true}, {4, 1, false}}};

// The deleted mark is accepted because deleted entries travel too; other numbers must lie in the
// node range before they reach the bitmap.
bool entryNodeOk(int16_t node) {
  return node == CopysetDeletedNode || (node >= 0 && node < TmMaxNodes);
}

// The head and the count of a copyset's wire form; 74 unless every entry
// it announces is there.
Errno importHead(ReturnableObject* ro, const NodeChar* nc, const char* in, int len, int entryBytes,
                 CountWire* head) {
  int used = 0;
  if (Errno rc = ro->roImport(nc, in, len, &used)) return rc;
  if (used < RoWireBytes || len < CopysetHeadBytes) return E_BADMSG;
  wireGet(CountLayout, in + RoWireBytes, nc->swap != 0, head);
  if (head->count < 0 || head->count > CopysetMaxEntries) return E_BADMSG;
  // Worked out in 64 bits. Three copyset entries need 96 bytes behind the head, three revoke
  // entries 168.
  if (int64_t(CopysetHeadBytes) + int64_t(head->count) * entryBytes > len) return E_BADMSG;
  return E_OK;
}

Errno noRoom(const char* what, int count) {
  consprintf(stderr, "%s: csCount too large (%d); node refused\n", what, count);
  return E_NOSPC;
}

}  // namespace

// Plain malloc with placement new gives null instead of an exception when memory is short; the
// class's operator delete frees to match. Only the first csCount entries have meaning.
Copyset* Copyset::csNew() {
  void* p = malloc(sizeof(Copyset));
  return p != nullptr ? new (p) Copyset : nullptr;
}

void Copyset::operator delete(void* p) { free(p); }

Copyset::Copyset() : csCount(0), conflictMode(0) {
  err = E_COPYSET;
  retObjType = COPYSET_OBJECT;
  csBitmap.hbInit(0, 0);
}

Errno Copyset::csAdd(int16_t node) {
  // The bitmap makes a repeated add harmless. A node deleted earlier is no longer in it and so
  // joins again with a new entry.
  if (csBitmap.hbIsMember(node)) return E_OK;
  if (csCount > CopysetMaxEntries - 1) return noRoom("csAdd", csCount);
  CopysetEntry& e = entries[csCount++];
  // Clears the range and the spare bytes, which may hold data of an earlier use of this slot.
  e = CopysetEntry{};
  e.node = node;
  e.mode = 0;
  e.seqNum = -1;
  csBitmap.hbAdd(node);
  return E_OK;
}

Errno Copyset::csAddClient(const ClientNode* client, int type) {
  if (csCount > CopysetMaxEntries - 1) return noRoom("csAddClient", csCount);
  const int i = subTokIndex(type);
  CopysetEntry& e = entries[csCount++];
  e = CopysetEntry{};
  e.node = client->nodeId;
  e.mode = client->mode[i];
  e.seqNum = client->seqNum[i];
  csBitmap.hbAdd(client->nodeId);
  return E_OK;
}

void Copyset::csDel(int16_t node) {
  if (!csBitmap.hbIsMember(node)) return;
  // Does not stop at the first match, since csAddClient can have entered the same node twice.
  for (int i = 0; i < csCount; i++)
    if (entries[i].node == node) entries[i].node = CopysetDeletedNode;
  csBitmap.hbRemove(node);
}

// The caller provides at least csWireBytes() bytes at out.
int Copyset::csExport(char* out) const {
  roExport(out);
  const CountWire head{csCount, conflictMode};
  wirePut(CountLayout, &head, out + RoWireBytes);
  for (int i = 0; i < csCount; i++)
    wirePut(EntryLayout, &entries[i], out + CopysetHeadBytes + i * EntryBytes);
  return csWireBytes();
}

Errno Copyset::csImport(const NodeChar* nc, const char* in, int len, int* consumed) {
  CountWire head;
  if (Errno rc = importHead(this, nc, in, len, EntryBytes, &head)) return rc;
  // The old nodes leave the bitmap while their entries are still there to name them; the loop
  // below overwrites those entries.
  for (int i = 0; i < csCount; i++)
    if (entries[i].node != CopysetDeletedNode) csBitmap.hbRemove(entries[i].node);
  // Stays 0 until every entry has passed, so a bad entry leaves an empty set, not a partial one.
  csCount = 0;
  conflictMode = head.extra;
  for (int i = 0; i < head.count; i++) {
    CopysetEntry& e = entries[i];
    wireGet(EntryLayout, in + CopysetHeadBytes + i * EntryBytes, nc->swap != 0, &e);
    if (!entryNodeOk(e.node)) {
      // Takes back the bits of the entries accepted so far; entry i has not set its bit yet.
      for (int j = 0; j < i; j++)
        if (entries[j].node != CopysetDeletedNode) csBitmap.hbRemove(entries[j].node);
      return E_BADMSG;
    }
    if (e.node != CopysetDeletedNode) csBitmap.hbAdd(e.node);
  }
  // Must be set before the consumed length is taken, which is computed from it.
  csCount = head.count;
  *consumed = csWireBytes();
  return E_OK;
}

CopysetRevoke* CopysetRevoke::csrNew() {
  void* p = malloc(sizeof(CopysetRevoke));
  return p != nullptr ? new (p) CopysetRevoke : nullptr;
}

void CopysetRevoke::operator delete(void* p) { free(p); }

// Unlike a Copyset this record has no bitmap, so its importers only check and store entries.
CopysetRevoke::CopysetRevoke() : csCount(0), spare(0) {
  err = E_COPYSET;
  retObjType = COPYSET_REVOKE_OBJECT;
}

int CopysetRevoke::csrExport(char* out) const {
  roExport(out);
  // The extra byte carries the conflict mode in a Copyset; here it goes out as 0.
  const CountWire head{csCount, 0};
  wirePut(CountLayout, &head, out + RoWireBytes);
  for (int i = 0; i < csCount; i++)
    wirePut(RevokeEntryLayout, &entries[i], out + CopysetHeadBytes + i * EntryBytes);
  return csrWireBytes();
}

Errno CopysetRevoke::csrImport(const NodeChar* nc, const char* in, int len, int* consumed) {
  CountWire head;
  if (Errno rc = importHead(this, nc, in, len, EntryBytes, &head)) return rc;
  for (int i = 0; i < head.count; i++) {
    wireGet(RevokeEntryLayout, in + CopysetHeadBytes + i * EntryBytes, nc->swap != 0,
            &entries[i]);
    if (!entryNodeOk(entries[i].node)) return E_BADMSG;
  }
  csCount = head.count;
  *consumed = csrWireBytes();
  return E_OK;
}

Errno CopysetRevoke::csrImportCopyset(const NodeChar* nc, const char* in, int len,
                                      int* consumed) {
  CountWire head;
  // The length check uses the 32-byte entries of a Copyset, as that is what the message holds, not
  // the 56-byte ones stored here.
  if (Errno rc = importHead(this, nc, in, len, Copyset::EntryBytes, &head)) return rc;
  for (int i = 0; i < head.count; i++) {
    CopysetEntry e;
    wireGet(EntryLayout, in + CopysetHeadBytes + i * Copyset::EntryBytes, nc->swap != 0, &e);
    if (!entryNodeOk(e.node)) return E_BADMSG;
    // Zeroes the other five sequence numbers; only the first is filled from the message.
    entries[i] = CopysetRevokeEntry{};
    entries[i].node = e.node;
    entries[i].mode = e.mode;
    entries[i].releaseRow = 0;
    entries[i].seqNum[0] = e.seqNum;
  }
  // csrWireBytes() would not give the consumed length here: for 3 entries it counts 168 bytes
  // behind the head, but only 96 were read.
  csCount = head.count;
  *consumed = CopysetHeadBytes + head.count * Copyset::EntryBytes;
  return E_OK;
}
