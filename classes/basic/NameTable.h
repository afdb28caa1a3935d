#pragma once
// Tables of names keyed by an enumeration: a table declared with the
// enumeration's count checks that none of its rows was left out, one
// declared by its rows checks its count against the enumeration's.
//
// The rows of a table that code names are one list beside its enumeration,
// X(name, value, text) each: ORVO_NAMED_ROW_VALUE makes the enumerators of
// the list, and in the table's source, which defines rowIs(value, text) for
// its table, ORVO_NAMED_ROW_PIN checks every row's text at compile time.

#include <cstddef>

#define ORVO_NAMED_ROW_VALUE(name, value, text) name = value,
#define ORVO_NAMED_ROW_PIN(name, value, text) \
  static_assert(rowIs(name, text), #name " is not its row of the table");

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
