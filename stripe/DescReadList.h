#pragma once
// What one descriptor search knows of each disk it met: whether the disk
// was fenced, whether its replica was read, and with what version or error.
// Fencing is done once per disk name in a search; a replica read once in a
// counting pass is answered from the list afterwards.

#include <cstdint>

#include "classes/basic/Errno.h"

class StripeGroup;
class StripeGroupDesc;

struct DescReadResult {
  // The actual read of the disk's replica into desc.
  Errno read(StripeGroupDesc* desc, const char* driverType, int sectorSize, StripeGroup* sg,
             int printTarget);

  DescReadResult* next = nullptr;
  char* nameP = nullptr;
  int32_t fenced = 0;
  int32_t wasRead = 0;
  uint32_t configVersion = 0;  // of the replica read, valid when error is 0
  Errno error = -1;            // -1 before the first read
  Errno fenceResult = 0;
};

class DescReadList {
 public:
  DescReadList(StripeGroup* sg, int printTarget) : sgP(sg), printTarget(printTarget) {}
  ~DescReadList();
  DescReadList(const DescReadList&) = delete;
  DescReadList& operator=(const DescReadList&) = delete;

  // Fences the disk unless this search did, then reads its replica into
  // desc unless it was read already: then only desc's configVersion is set.
  // *out gets the entry; the result is the entry's error.
  Errno read(StripeGroupDesc* desc, const char* name, const char* driverType, int sectorSize,
             DescReadResult** out);
  Errno fenceDone(const char* name);
  int isFenced(const char* name) const;
  // Whether the fence of the disk was refused as none of the file system's.
  bool fenceRefused(const char* name) const;
  Errno fenceRes(const char* name, Errno rc);
  // Copies each entry's fencing state into the disk record of that name.
  void UpdatefenceRes(StripeGroup* sg) const;
  // Forgets the reads, keeping the fencing state.
  void discardReadResults();
  bool lastReadWasCached() const { return cached; }

 private:
  DescReadResult* find(const char* name) const;
  // 12 when a new entry cannot be had.
  Errno findOrAdd(const char* name, DescReadResult** out);

  StripeGroup* sgP;
  DescReadResult* head = nullptr;
  int printTarget;
  bool cached = false;
};
