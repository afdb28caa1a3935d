#include "testcmd/RunPermTest.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/StrParse.h"
#include "stripe/StripeGroup.h"
#include "tasking/threads/Thread.h"

namespace {

constexpr int WaitRunPerm = 28692;

bool isNumber(const std::string& w) {
  if (w.empty()) return false;
  for (char c : w)
    if (c < '0' || c > '9') return false;
  return w.size() < 9;
}

// The command connection of the running console command, where the gate
// prints; -1 when it has none.
int consoleConnection() {
  const DumpBuffer* b = threadDumpBuffer();
  return b != nullptr ? b->connection : -1;
}

}  // namespace

void runRunPermTest(const char* rest) {
  const std::vector<std::string> w = splitWords(rest);
  if (w.size() < 2) {
    dprintf("Syntax: test runperm sgName whoAmISupposedToBe [sleepTime]\n");
    dprintf("For example: test runperm sg0 zvadddisk 5\n");
    return;
  }
  // Some kinds are two words ("zvfsck -o"): the words between the name
  // and a last number name the kind.
  size_t last = w.size();
  int sleepTime = 1;
  if (w.size() > 2 && isNumber(w.back())) {
    sleepTime = atoi(w.back().c_str());
    last--;
  }
  std::string who = w[1];
  for (size_t i = 2; i < last; i++) who += " " + w[i];
  StripeGroup* sg = nullptr;
  Errno rc = StripeGroupCfg::useAndVerifyStripeGroup(&sg, w[0].c_str(), -1, 0);
  if (rc == E_OK) rc = sg->openSG(-1, OpenSGReadDesc);
  if (rc != E_OK) {
    dprintf("Invalid stripe group name '%s'\n", w[0].c_str());
    if (sg != nullptr) sg->EndUse();
    return;
  }
  int kind = -1;
  for (int k = 0; k < SGNPrograms && kind < 0; k++)
    if (who == SGProgramNames[k]) kind = k;
  if (kind < 0) {
    dprintf("Invalid whoAmISupposedToBe '%s'\n", who.c_str());
    sg->EndUse();
    return;
  }
  // The gate prints to the connection itself: what the console said so far first.
  dprintfFlush();
  rc = sg->getPermissionToRun(consoleConnection(), kind);
  if (rc != E_OK) {
    dprintf("Permission to run refused.  errno=%d.\n", rc);
  } else {
    dprintf("Permission to run received.  Sleeping for %d.\n", sleepTime);
    dprintfFlush();
    Thread::delayFor(HiResTime(uint32_t(sleepTime), 0u), WaitRunPerm, "vlexadm test runperm");
    dprintf("Releasing run permission.\n");
    dprintfFlush();
    sg->relPermissionToRun(consoleConnection(), kind);
  }
  sg->EndUse();
}
