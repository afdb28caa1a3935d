#pragma once
// What the lock layer calls in the revoke layer (tm/RevokeTab.h), which
// fills it at start-up (RevokeTab::Initialize); an unset entry does nothing
// (a lock object then keeps its parked request; a table with token use gets
// no revoke tables).

#include <cstdint>

class SharedHashTab;

struct RevokeTabCalls {
  // Hands a parked revoke request back to its revoke table as ready.
  void (*unpark)(void* revokeRequest) = nullptr;
  // Prints a parked revoke request in a lock object's dump.
  void (*dumpParked)(const char* prefix, const void* revokeRequest) = nullptr;
  // Prints a token type's revoke table in a table's dump.
  void (*dumpTab)(uint16_t type) = nullptr;
  // The revoke table of a token type for a table with token use, or null
  // when the shared pool has no room; free gives one back (a table's
  // destruction, in tests).
  void* (*create)(SharedHashTab* table, uint16_t type) = nullptr;
  void (*free)(void* revokeTab) = nullptr;
};
extern RevokeTabCalls revokeTabCalls;
