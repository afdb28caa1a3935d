// Modifying cached blocks: data copied into a block made ready for it.

#include "openfile/BufferDesc.h"
#include "openfile/FSOperation.h"
#include "openfile/OpenFile.h"

Errno BufferDesc::modifyBuffer(FSOperation*, const char*, int, FilePosition*, int) { return E_NOSYS; }
void BufferDesc::copyToBuffer(FilePosition*, const char*, int) {}
