#pragma once
// The internal state dump of the "dump" and "saferdump" commands: the
// sections that the layers registered (classes/basic/DumpSections.h), each
// under its header in the full dump. The daemon's own sections (version,
// threads, locks, mailboxes, pools, configuration, node communication,
// module call counters) are registered here.

#include <ctime>

// 1 when at least one section ran, 0 when the word matched none.
int DoDumpCommand(const char* word, void* signalContext, bool safer, bool dmapiDetail);

// Registers the daemon's own sections; at start-up.
void registerDaemonDumpSections();

// The statistics reset time ("resetstats"), seconds; 0 never reset.
void setStatsResetTime(time_t when);
