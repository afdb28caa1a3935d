#pragma once
// Tables of names keyed by an enumeration: a table declared with the
// enumeration's count checks that none of its rows was left out, one
// declared by its rows checks its count against the enumeration's.

#include <cstddef>

template <size_t N>
constexpr bool everyNameGiven(const char* const (&names)[N]) {
  for (const char* n : names)
    if (n == nullptr) return false;
  return true;
}

template <size_t N>
constexpr bool namesCount(const char* const (&)[N], size_t count) {
  return N == count;
}
