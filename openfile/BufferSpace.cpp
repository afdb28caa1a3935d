// Disk space of cached blocks: new space assigned, committed, freed.

#include "openfile/BufferDesc.h"
#include "openfile/OpenFile.h"

Errno BufferDesc::getNewDataBlock(int) { return E_NOSYS; }
Errno BufferDesc::reallocAssigned(int, unsigned) { return E_NOSYS; }
Errno BufferDesc::commitAssigned(int) { return E_NOSYS; }
void BufferDesc::deallocSurplus() {}
Errno BufferDesc::deallocDataBlock() { return E_NOSYS; }
Errno BufferDesc::shrinkToFit() { return E_NOSYS; }
