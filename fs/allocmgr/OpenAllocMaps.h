#pragma once
// The file system's allocation maps as the allocation manager's own
// threads (its recovery, its sync period) reach them: those run beside the
// console's and the tests' opens and closes of the maps, so they take the
// maps only through the open's own serialisation, which the maps' layer
// lends here when it first opens a file system for allocation.

#include <functional>

#include "classes/basic/Errno.h"

class SGInodeMap;
class StripeGroup;

// fn run while sg's allocation maps are open on this node, held open by
// the serialisation of their open and close: the maps, the server's view
// of the inode map and its table stay as fn finds them. fn's result; 19
// without running fn when they are not open here. The caller holds no
// ranked mutex (the serialisation comes before them all); fn opens and
// closes no maps.
Errno withOpenAllocMaps(StripeGroup* sg, const std::function<Errno(SGInodeMap*)>& fn);

using OpenAllocMapsCall = Errno (*)(StripeGroup* sg, const std::function<Errno(SGInodeMap*)>& fn);
// The maps' layer's call (fs/AllocOpen.cpp); set before its first open.
void setOpenAllocMapsCall(OpenAllocMapsCall call);
