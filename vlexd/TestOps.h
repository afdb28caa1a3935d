#pragma once
// The operation lists of the console's test commands: "op n... op n...",
// each op taking the count of numbers its table gives (at most 4).

#include <functional>

// Every op of ops handed to run with its numbers, until run answers false;
// false also for an op missing a number (reported as "cmd: op needs N
// numbers").
bool runTestOps(const char* cmd, const char* ops, int (*numbersOf)(const char* op),
                const std::function<bool(const char* op, const long long* a)>& run);
