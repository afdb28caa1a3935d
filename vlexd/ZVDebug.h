#pragma once
// The daemon's side of the debug console's command (code 14): the state
// dump, statistics reset, configuration queries and the "test" subcommands
// that provoke failures, start test threads and measure device calls.

#include "cfgmgr/cmdconn/CmdTable.h"

Errno runZVDebug(CmdCall& call);

// Registers the handler and the daemon's dump sections; at start-up.
void zvDebugInit();
