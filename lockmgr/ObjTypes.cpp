// Shared with the kernel side (initObjTab and the names); the daemon's
// registration, which also tells the kernel side, is built for the daemon
// only.

#include "lockmgr/ObjTypes.h"

#include <cstring>

#include "classes/basic/NameTable.h"

#ifndef _KERNEL
#include "lockmgr/LkObj.h"
#include "tasking/linux/kxCalls.h"
#endif

constexpr const char* ObjClassNameTab[objClassMax] = {
    "None", "Test", "File", "Data", "Alloc", "InodeAlloc", "IndBlock", "AllocRegion"};
static_assert(everyNameGiven(ObjClassNameTab));
constexpr const char* ObjTypeNameTab[objTypeMax] = {
    "None", "Test", "Inode", "Mnode", "DMAPI", "SMBOpen", "SMBOpLk",
    "BR",   "Fcntl", "Data", "Alloc", "InodeAlloc", "IndBlock"};
static_assert(everyNameGiven(ObjTypeNameTab));

const char* objClassName(int oclass) {
  return oclass >= 0 && oclass < objClassMax ? ObjClassNameTab[oclass] : "??";
}
const char* objTypeName(int type) {
  return type >= 0 && type < objTypeMax ? ObjTypeNameTab[type] : "??";
}

uint16_t ObjTypeClassTab[objTypeMax];
uint8_t ObjTypeIsBRTab[objTypeMax];
int32_t ObjTypeOffsetTab[objTypeMax];
int32_t LkObjCountTab[objClassMax];
int32_t BrObjCountTab[objClassMax];
int32_t LkObjOffsetsTab[objClassMax][objTypeMax];
int32_t BrObjOffsetsTab[objClassMax][objTypeMax];
ObjTypeCallbacks ObjTypeCallbackTab[objTypeMax];

Errno initObjTab(uint16_t oclass, uint16_t type, int position, unsigned isBR) {
  if (oclass < ocTest || oclass >= objClassMax || oclass == ocAlloc) return E_INVAL;
  if (type < otTest || type >= objTypeMax) return E_INVAL;
  if (position <= 0 || position > MaxObjOffset) return E_INVAL;
  if (ObjTypeClassTab[type] != 0) return E_OK;
  int32_t* count = isBR ? &BrObjCountTab[oclass] : &LkObjCountTab[oclass];
  int32_t* offsets = isBR ? BrObjOffsetsTab[oclass] : LkObjOffsetsTab[oclass];
  // Every type can be registered once, so a class never holds more than the
  // type count.
  offsets[(*count)++] = position;
  ObjTypeClassTab[type] = oclass;
  ObjTypeIsBRTab[type] = isBR ? 1 : 0;
  ObjTypeOffsetTab[type] = position;
  return E_OK;
}

#ifndef _KERNEL

void registerCallbacks(uint16_t type, ChangeTokenFn change, TokenRevokeFn revoke) {
  if (type >= objTypeMax) return;
  if (change != nullptr) ObjTypeCallbackTab[type].change = change;
  if (revoke != nullptr) ObjTypeCallbackTab[type].revoke = revoke;
}

void registerObjType(uint16_t oclass, uint16_t type, int position, unsigned isBR) {
  if (initObjTab(oclass, type, position, isBR) != E_OK) return;
  // Without the device (tests, a daemon not yet linked to the module) the
  // kernel side simply has no copy.
  kxRegisterObjType(type, oclass, position, isBR);
  registerCallbacks(type, type == otSMBOpen ? nullptr : LkObj::change_token, nullptr);
}

void resetObjTypeTables() {
  memset(ObjTypeClassTab, 0, sizeof ObjTypeClassTab);
  memset(ObjTypeIsBRTab, 0, sizeof ObjTypeIsBRTab);
  memset(ObjTypeOffsetTab, 0, sizeof ObjTypeOffsetTab);
  memset(LkObjCountTab, 0, sizeof LkObjCountTab);
  memset(BrObjCountTab, 0, sizeof BrObjCountTab);
  memset(LkObjOffsetsTab, 0, sizeof LkObjOffsetsTab);
  memset(BrObjOffsetsTab, 0, sizeof BrObjOffsetsTab);
  memset(ObjTypeCallbackTab, 0, sizeof ObjTypeCallbackTab);
}

#endif
