/*
 * Parses and runs in a single pass, so operations ahead of a malformed one have already taken
 * effect.
 */
#include "vlexd/TestOps.h"

#include <cstdio>

#include "classes/basic/DumpOutput.h"

bool runTestOps(const char* cmd, const char* ops, int (*numbersOf)(const char* op),
                const std::function<bool(const char* op, const long long* a)>& run) {
  const char* p = ops;
  char op[16];
  int n = 0;
  while (sscanf(p, " %15s%n", op, &n) == 1) {
    p += n;
    long long a[4] = {};
    const int need = numbersOf(op);
    for (int i = 0; i < need && i < 4; i++) {
      int m = 0;
      // Decimal, or hexadecimal with 0x (flag words).
      if (sscanf(p, " %lli%n", &a[i], &m) != 1) {
        dprintf("%s: %s needs %d numbers\n", cmd, op, need);
        return false;
      }
      // m includes the leading blanks: with " 5 -1" left, p moves on by 2, then by 3.
      p += m;
    }
    if (!run(op, a)) return false;
  }
  return true;
}
