/*
 * Defines the process's one segment pointer, null before any constructor runs.
 */
#include "classes/basic/SegmentBase.h"

SegmentBase SharedSegmentBase;
