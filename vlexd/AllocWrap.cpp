// The daemon's allocations as the allocation-failure test mode sees them
// (classes/basic/AllocFaults.h): the program is linked with the C library's
// allocators wrapped (-Wl,--wrap), so that every call of the daemon's own
// code goes through here; the library's inner calls do not. The nothrow
// operator new, whose callers check for null, is replaced; the throwing one
// is left alone, since no caller could handle its failure.

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "classes/basic/AllocFaults.h"

extern "C" {

void* __real_malloc(size_t n);
void* __real_calloc(size_t count, size_t n);
void* __real_realloc(void* p, size_t n);
char* __real_strdup(const char* s);
char* __real_strndup(const char* s, size_t n);

void* __wrap_malloc(size_t n) {
  if (!allocFaultNow()) return __real_malloc(n);
  errno = ENOMEM;
  return nullptr;
}

void* __wrap_calloc(size_t count, size_t n) {
  if (!allocFaultNow()) return __real_calloc(count, n);
  errno = ENOMEM;
  return nullptr;
}

void* __wrap_realloc(void* p, size_t n) {
  // A shrink or a free cannot fail.
  if (p == nullptr || n == 0 || !allocFaultNow()) return __real_realloc(p, n);
  errno = ENOMEM;
  return nullptr;
}

char* __wrap_strdup(const char* s) {
  if (!allocFaultNow()) return __real_strdup(s);
  errno = ENOMEM;
  return nullptr;
}

char* __wrap_strndup(const char* s, size_t n) {
  if (!allocFaultNow()) return __real_strndup(s, n);
  errno = ENOMEM;
  return nullptr;
}

}  // extern "C"

void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (allocFaultNow()) return nullptr;
  try {
    return ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}

void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  if (allocFaultNow()) return nullptr;
  try {
    return ::operator new[](n);
  } catch (...) {
    return nullptr;
  }
}
