#pragma once
// A region of an open block allocation map taken as this node's as the
// allocation manager's reply grants it, for the console's commands that
// allocate on a node no manager serves.

#include <cstdint>

#include "classes/basic/Errno.h"

class SGAllocMap;

// Region regNo granted to this node under list limits that keep every
// region granted, its figures made current: 0, 22 beyond the map, or the
// region's errors.
Errno grantRegionHere(SGAllocMap* map, long long regNo);
