#include "tm/Copyset.h"

#include <cstdlib>
#include <new>

#include "classes/basic/LogAssert.h"

Copyset* Copyset::csNew() {
  void* p = malloc(sizeof(Copyset));
  return p != nullptr ? new (p) Copyset : nullptr;
}

void Copyset::operator delete(void* p) { free(p); }

Copyset::Copyset() : csCount(0), conflictMode(0) { csBitmap.hbInit(0, 0); }

void Copyset::csAdd(int16_t node) {
  if (csBitmap.hbIsMember(node)) return;
  if (csCount > CopysetMaxEntries - 1)
    logAssertFailed(2, __FILE__, __LINE__, csCount, 0, 0, nullptr, "csAdd: csCount too large\n");
  CopysetEntry& e = entries[csCount++];
  e = CopysetEntry{};
  e.node = node;
  e.mode = 0;
  e.seqNum = -1;
  csBitmap.hbAdd(node);
}

void Copyset::csDel(int16_t node) {
  if (!csBitmap.hbIsMember(node)) return;
  for (int i = 0; i < csCount; i++)
    if (entries[i].node == node) entries[i].node = CopysetDeletedNode;
  csBitmap.hbRemove(node);
}
