#pragma once
// What the calling thread's dump output receives while f runs.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "classes/basic/DumpOutput.h"

inline std::string captureDump(const std::function<void()>& f) {
  char* text = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&text, &len);
  setThreadDumpStream(out);
  f();
  setThreadDumpStream(nullptr);
  fclose(out);
  std::string s(text, len);
  free(text);
  return s;
}
