// Reading cached blocks: the window a request needs made valid.

#include "openfile/BufferDesc.h"
#include "openfile/FSOperation.h"
#include "openfile/OpenFile.h"

Errno BufferDesc::makeBufferValid(FSOperation*, int, int, int) { return E_NOSYS; }
Errno BufferDesc::readBuffer(FSOperation*, int, int, int) { return E_NOSYS; }
void BufferDesc::prepareToWriteBuffer(int) {}
