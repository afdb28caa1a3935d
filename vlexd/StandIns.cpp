#include "vlexd/StandIns.h"

#include <sys/msg.h>

#include <cerrno>
#include <cstdlib>

#include "tasking/config/ConfigKeys.h"
#include "tasking/ipc/MsgQueue.h"
#include "tasking/sync/ThMutex.h"
#include "tasking/threads/Thread.h"
#include "vlexd/SegWords.h"
#include "vlexd/Startup.h"

namespace {

constexpr ThreadName ThNameMsgQueueWorker = 5;

// Reads the command queue until the daemon goes down: the mailbox layer's
// message-queue thread, reduced to what start-up and shutdown need. The
// queue id is a header word that the cleanup clears, so it is loaded whole
// before every receive.
void msgQueueBody(void*) {
  MsgQueueBuf* buf = static_cast<MsgQueueBuf*>(malloc(sizeof(MsgQueueBuf)));
  uint8_t* msg = static_cast<uint8_t*>(malloc(MsgQueueMaxMessage));
  while (buf != nullptr && msg != nullptr && !DaemonShuttingDown.load()) {
    const int queue = segGet(MsgQueueWordsP->id);
    if (queue == -1) break;
    const ssize_t got = msgrcv(queue, buf, sizeof buf->mtext, 0, 0);
    if (got < 0) {
      // The queue is gone: the cleanup removed it.
      if (errno == EIDRM || errno == EINVAL) break;
      continue;
    }
    HandleMessage(msg, queueBufToMsg(buf, static_cast<int>(got), msg));
  }
  free(msg);
  free(buf);
}

}  // namespace

namespace standin {

void RegisterKernelRequestHandlers() {}
Errno CreatePagePool() { return E_OK; }

Errno notBuilt() { return E_OK; }

Errno MailboxStartMsgQueueThread() {
  return newThread(ThNameMsgQueueWorker, msgQueueBody, nullptr, ThPoolDaemonStartup) != nullptr
             ? E_OK
             : E_NOMEM;
}

void RemountFS() {}

void stopChgThread() {}
void QVSShutdownFS() {}
void LogWrapHelperClassTerm() {}
void nsdTerm() {}

}  // namespace standin
