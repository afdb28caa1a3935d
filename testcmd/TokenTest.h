#pragma once
// The console's token subcommands on the test class's objects of a file
// system: "test token", which locks and unlocks objects on this node and
// keeps locks and objects across commands, so that locks of several nodes
// meet; and "test tokenperf", the token-acquisition benchmark. Both print
// to the dump output.

// "sgname key mode (hold|release|once|upgrade|drop)"; false for a line it does not
// take, after its usage text.
bool runTokenTest(const char* rest);

// 0, or -1 when no file system has that name. keepCached (byte-range
// tokens): the files locked stay cached with their tokens.
int MeasureTokenPerf(const char* fsName, int nThreads, int nTokens, const char* tokenType,
                     const char* sameOrNew, bool keepCached = false);
