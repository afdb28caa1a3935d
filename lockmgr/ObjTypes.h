#pragma once
// Object classes (the five shared hash tables and the test class) and token
// types, and the process-wide registration tables that say where each type's
// lock or byte-range object lies inside its class's cached objects. The
// tables are filled at start-up, before any thread looks objects up, and
// never change afterwards; the kernel side keeps the same tables, filled by
// the daemon's registration calls.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"
#include "lockmgr/LockModes.h"

enum ObjClass : uint16_t {
  ocNone = 0,
  ocTest = 1,
  ocFile = 2,
  ocData = 3,
  ocAlloc = 4,  // no table
  ocInodeAlloc = 5,
  ocIndBlock = 6,
  ocAllocRegion = 7,
};
constexpr int objClassMax = 8;

enum ObjType : uint16_t {
  otNone = 0,
  otTest = 1,
  otInode = 2,
  otMnode = 3,
  otDMAPI = 4,
  otSMBOpen = 5,
  otSMBOpLk = 6,
  otBR = 7,
  otFcntl = 8,
  otData = 9,
  otAlloc = 10,
  otInodeAlloc = 11,
  otIndBlock = 12,
};
constexpr int objTypeMax = 13;

extern const char* const ObjClassNameTab[objClassMax];
extern const char* const ObjTypeNameTab[objTypeMax];
// The table's name, or "??" outside it.
const char* objClassName(int oclass);
const char* objTypeName(int type);

class CacheObj;
class LkObj;

// Asks the token client for a mode (Part of the lock change): (object, lock
// object, mode wanted, acquire flags, mode granted or null).
using ChangeTokenFn = Errno (*)(CacheObj*, LkObj*, LockModeEnum, int, LockModeEnum*);
// Flushes or invalidates what an object caches before its token goes down:
// (object, lock object, mode another node wants, requester, request flags,
// revoke request or null, 0, new mode in and out, operation kind out or null).
using TokenRevokeFn = Errno (*)(CacheObj*, LkObj*, LockModeEnum, NodeAddr*, int, void*, unsigned,
                                LockModeEnum*, int*);

struct ObjTypeCallbacks {
  ChangeTokenFn change;
  TokenRevokeFn revoke;
};

// By type: its class (0 = not registered), whether it is a byte-range type,
// and the position of its object from the start of the cached object.
extern uint16_t ObjTypeClassTab[objTypeMax];
extern uint8_t ObjTypeIsBRTab[objTypeMax];
extern int32_t ObjTypeOffsetTab[objTypeMax];
// By class: its lock and byte-range objects' positions in registration order.
extern int32_t LkObjCountTab[objClassMax];
extern int32_t BrObjCountTab[objClassMax];
extern int32_t LkObjOffsetsTab[objClassMax][objTypeMax];
extern int32_t BrObjOffsetsTab[objClassMax][objTypeMax];
extern ObjTypeCallbacks ObjTypeCallbackTab[objTypeMax];

// Largest position a registration may name.
constexpr int MaxObjOffset = 0xFFFF;

// Records one type of a class; a type already registered is left as it is.
// 22 for a class, type or position out of range (the kernel side's device
// call hands these on unchecked otherwise).
Errno initObjTab(uint16_t oclass, uint16_t type, int position, unsigned isBR);

#ifndef _KERNEL
// The daemon's registration: initObjTab, the same four values to the kernel
// side, then the default change-token callback (none for SMBOpen).
void registerObjType(uint16_t oclass, uint16_t type, int position, unsigned isBR);
// Stores each callback given; a null one keeps the entry.
void registerCallbacks(uint16_t type, ChangeTokenFn change, TokenRevokeFn revoke);
// Forgets every registration (tests).
void resetObjTypeTables();
#endif
