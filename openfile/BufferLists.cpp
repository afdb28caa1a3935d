// The dirty, done and write-behind lists of block descriptors.

#include "openfile/BufferDesc.h"
#include "openfile/OpenFile.h"

void BufferDesc::becomesDirty() {}
Errno BufferDesc::becomesClean() { return E_OK; }
void BufferDesc::moveToDoneM() {}
void BufferDesc::moveToWritebehindM(unsigned) {}
void BufferDesc::removeFromDoneOrWritebehindM() {}
void BufferDesc::breakInstanceOwnershipM(unsigned) {}
int BufferDesc::lookupAndAddDSBlockM(int64_t) { return 0; }
