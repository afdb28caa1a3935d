#pragma once
// "zvctl" (command 26): show and change configuration values of the running
// daemon, report quorum, and re-read cluster lists. Changes are not written
// back to the configuration file; they last until the daemon stops.

#include "cfgmgr/cmdconn/CmdTable.h"
#include "classes/basic/Errno.h"

Errno runZVControl(CmdCall& call);
// One key's value on the dump output; 22 for a name it does not know.
Errno showConfig(const char* name);
// Name-value pairs from argv[2] on; refusals go to fd. The last failure's
// code, else 0.
Errno setConfig(int fd, int argc, char** argv);
// Every setting, then the trace levels, on the dump output.
void dumpConfig();

// Registers row 26.
void zvctlInit();

// Entry points of the layers a live change reaches, set by them at
// start-up; null does nothing.
struct ZvctlHooks {
  Errno (*uidInvalidate)(int fd, int argc, char** argv);  // the id-remapping caches
  Errno (*syncWatchdogStart)();                            // "syncInterval" from 0 to above
};
extern ZvctlHooks zvctlHooks;

// A DMAPI time-out in ticks, as a live change recomputes it.
struct DmapiTicks {
  int count;
  int period;
};
enum DmapiTimeout { DmapiEventTimeout, DmapiSessionFailureTimeout, DmapiMountTimeout };
DmapiTicks dmapiTicks(DmapiTimeout which);
DmapiTicks computeDmapiTicks(DmapiTimeout which, int seconds);
