#pragma once
// Per-open records (VLEXVInfo, kernext/vlexMount.h). An ordinary record is
// made when an OpenInstance is attached, in the kernel or by the daemon
// (call 72), and stays on the module's record list, newest first, so that
// the daemon can detach the records of a file system, a snapshot or every
// one (call 73) when they go away. Records of NFS opens live in their NFS
// open-state records and never enter the list.
//
// Lock order: VinfoListLock with no other module mutex held; a record's
// own mutex (vinfoLock) is independent of it and comes before an
// OpenFile's mutex.

#include <cstdint>

#include "classes/basic/Errno.h"

class OpenInstance;
class StripeGroup;
struct VLEXVInfo;

namespace kext {

// The marks but open and NFS cleared, no mount version, the record mutex
// and the synchronous-write group set up.
void VinfoInit(VLEXVInfo* vinfo);
void VinfoTerm(VLEXVInfo* vinfo);
// A new record, tied to oi both ways and listed; 12 when no memory (the
// instance keeps none).
Errno allocVinfo(OpenInstance* oi);
// The record of a new open of oi marked open into *out: the one tied to
// the instance (through the instance view, else the newest listed one of
// its address that is not open), else one made for it; 12 when no memory,
// 22 when the record the view names is open already.
Errno vinfoOpenInstance(OpenInstance* oi, VLEXVInfo** out);
// Call 72: allocVinfo for the daemon, inside a hold of its segment.
Errno kxAllocVinfo(OpenInstance* oi);
// The end of an open's use of its record: a detached one is freed, any
// other keeps its place and its instance.
void VinfoDiscard(VLEXVInfo* vinfo);
// Call 73: detach the open records of sg (snapId -1: of every snapshot);
// a null sg empties the whole list.
Errno kxCleanupVinfo(StripeGroup* sg, int snapId);
// The whole list, at the daemon's cleanup and the module's unload.
void kxCleanupAllVinfo();
void vinfoLock(VLEXVInfo* vinfo);
void vinfoUnlock(VLEXVInfo* vinfo);
// Records on the list (for the dumps and the tests).
int kxVinfoListed();
VLEXVInfo* kxVinfoListHead();

// Installs calls 72 and 73 (from the node cache's set-up).
Errno kxVinfoSetUp();

}  // namespace kext
