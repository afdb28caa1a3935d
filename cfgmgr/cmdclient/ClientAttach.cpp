/*
 * Attaches a command program to the daemon by opening the kernel device and mapping the shared
 * segment, then points the message queue words and trace flags into that segment. Detaching
 * reverses this, so pointers into the segment are good only in between.
 */
#include "cfgmgr/cmdclient/ClientAttach.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "classes/basic/Catalog.h"
#include "classes/basic/Trace.h"
#include "platform/trace/TraceDevice.h"
#include "tasking/ipc/MsgQueue.h"
#include "tasking/linux/kxCalls.h"
#include "tasking/segment/SharedSegment.h"

namespace {

constexpr int ExitNoDaemon = 127;

bool attached = false;
unsigned char privateLevels[TRC_NCLASSES];
// Static because MsgQueueWordsP keeps pointing at it after attachDaemon returns.
MsgQueueWords segmentQueueWords;

}  // namespace

int attachDaemon() {
  // Tracing is off when the trace device cannot be opened.
  if (TraceDevHandle < 0 && traceDevOpen() == E_OK && TraceDevHandle > 0)
    fcntl(TraceDevHandle, F_SETFD, FD_CLOEXEC);
  if (kxOpenORVO() < 0) return ENOENT;
  if (cxiMapShSeg() != 0) {
    // A failed attach leaves no device open, so the caller has nothing to undo.
    kxCloseORVO();
    return ENOENT;
  }
  Shared* s = SharedSegmentBase;
  segmentQueueWords = MsgQueueWords{&s->msgQueueKey, &s->msgQueueId, &s->daemonSessionId};
  MsgQueueWordsP = &segmentQueueWords;
  TraceFlagsP = s->traceLevels;
  attached = true;
  return 0;
}

void checkDaemon() {
  if (attachDaemon() == 0) return;
  fprintf(stderr, CatGets(1, 6, "Failed to connect to file system daemon: %s\n"),
          strerror(ECONNREFUSED));
  exit(ExitNoDaemon);
}

void detachDaemon() {
  if (!attached) return;
  // The levels are copied and the pointer moved before unmapping; later tracing would otherwise
  // read unmapped memory.
  memcpy(privateLevels, TraceFlagsP, sizeof privateLevels);
  TraceFlagsP = privateLevels;
  cxiUnmapShSeg();
  kxCloseORVO();
  attached = false;
}

uint32_t attachedSessionId() {
  const Shared* s = SharedSegmentBase;
  return s != nullptr ? s->daemonSessionId : 0xFFFFFFFFu;
}

uint32_t currentDaemonSession() {
  checkDaemon();
  const uint32_t session = attachedSessionId();
  detachDaemon();
  return session;
}
