#include "classes/basic/DumpSections.h"

#include <mutex>

namespace {

constexpr int MaxDumpSections = 64;

// Written at start-up, read by every dump: registration takes the mutex, a
// dump reads the count it publishes.
std::mutex registrationMutex;
DumpSection sections[MaxDumpSections];
int sectionCount = 0;

}  // namespace

bool registerDumpSection(const DumpSection& section) {
  std::lock_guard<std::mutex> hold(registrationMutex);
  const int n = __atomic_load_n(&sectionCount, __ATOMIC_RELAXED);
  if (n >= MaxDumpSections) return false;
  int at = n;
  for (int i = 0; i < n; i++) {
    if (sections[i].order == section.order) return false;
    if (sections[i].order > section.order && at == n) at = i;
  }
  for (int i = n; i > at; i--) sections[i] = sections[i - 1];
  sections[at] = section;
  __atomic_store_n(&sectionCount, n + 1, __ATOMIC_RELEASE);
  return true;
}

const DumpSection* dumpSections(int* count) {
  *count = __atomic_load_n(&sectionCount, __ATOMIC_ACQUIRE);
  return sections;
}
