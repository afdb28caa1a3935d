#pragma once
// The words " fuzz SEED ROUNDS" that end a console fuzz command: false when
// the line is not one (ROUNDS from 1 to 1,000,000).

#include <cstdio>
#include <cstring>

inline bool fuzzArgs(const char* rest, unsigned long* seed, int* rounds) {
  char what[16] = "";
  if (sscanf(rest, " %15s %lu %d", what, seed, rounds) != 3 || strcmp(what, "fuzz") != 0) return false;
  return *rounds >= 1 && *rounds <= 1000000;
}
