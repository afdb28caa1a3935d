#pragma once
// The log room one namespace operation reserves for its records, given
// back on every exit unless the records consumed it.

#include "classes/basic/Errno.h"
#include "log/LogFile.h"

struct LogReservations {
  static constexpr int MaxRows = 6;
  LogFile* lf;
  struct Held {
    LogRecordType type;
    int varLen;
    bool held;
  } rows[MaxRows];
  int n = 0;

  explicit LogReservations(LogFile* log) : lf(log), rows{} {}
  LogReservations(const LogReservations&) = delete;
  LogReservations& operator=(const LogReservations&) = delete;

  Errno take(LogRecordType type, int varLen) {
    if (n == MaxRows) return E_INVAL;
    const Errno rc = lf->reserve(type, varLen, 1);
    if (rc == E_OK) rows[n++] = Held{type, varLen, true};
    return rc;
  }
  // The records were appended: nothing to give back.
  void consumed() {
    for (int i = 0; i < n; i++) rows[i].held = false;
  }
  ~LogReservations() {
    for (int i = 0; i < n; i++)
      if (rows[i].held) lf->releaseReservation(rows[i].type, rows[i].varLen, 1);
  }
};
