// The file-system daemon's entry.

#include <cstdio>
#include <cstring>

#include "BuildStamp.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--version") == 0) {
      printf("vlexd %s (build %s)\n", ORVO_VERSION, ORVO_BUILD_STAMP);
      return 0;
    }
  }
  printf("vlexd %s (build %s)\n", ORVO_VERSION, ORVO_BUILD_STAMP);
  return 0;
}
