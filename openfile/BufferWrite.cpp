// Writing cached blocks between their logger's marks.

#include "openfile/BufferDesc.h"
#include "openfile/OpenFile.h"

// The log-wrap callback gets its descriptor as an untyped owner pointer, the one BufferDesc's
// constructor hands to dataUpdate, and casts it back.
Errno BufferDesc::flushBuffer(int) { return E_NOSYS; }
Errno BufferDesc::writeBuffer(int) { return E_NOSYS; }
Errno BufferDesc::writeForLogWrap() { return E_NOSYS; }
Errno BufferDesc::writeForLogWrap(void* owner, ::Buffer*) {
  return static_cast<BufferDesc*>(owner)->writeForLogWrap();
}
void BufferDesc::discardBuffer() {}
