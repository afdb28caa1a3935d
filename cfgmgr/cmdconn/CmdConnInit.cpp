#include "cfgmgr/cmdconn/CmdConnInit.h"

#include "cfgmgr/cmdconn/CmdHandler.h"
#include "cfgmgr/cmdconn/CmdPrint.h"
#include "classes/basic/DumpOutput.h"
#include "tasking/ipc/MsgQueue.h"
#include "tasking/ipc/SigChildNotify.h"
#include "tasking/threads/MultiThreadWork.h"

namespace {

Errno dumpToConnection(int connection, const char* text) {
  return cprintf(connection, -1, -1, "%s", text);
}

// The console has the line already.
void scriptErrorToConnection(int connection, const char* line) {
  if (connection >= 0 && !isConsoleFd(connection)) eprintf(connection, 0, 0, "%s", line);
}

}  // namespace

void cmdConnInit() {
  setDumpConnPrinter(dumpToConnection);
  // A long job's progress lines reach a program as records: bare text in
  // its stream is a message it cannot read, and it gives the command up.
  MultiThreadWork::cmdPrintfP = cprintf;
  PipeErrorFile::connectionPrinter = scriptErrorToConnection;
  cmdRefuseConnectionHook = CmdRefuseConnection;
  handleCmdMsgHook = HandleCmdMsg;
}
