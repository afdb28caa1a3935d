#pragma once
// The "test log" debug command: writes random test records into a
// two-replica log from three threads, writes compound records and stops the
// daemon in the middle of one, and replays such logs through the normal
// replay path with routines that check what they read. Output goes to the
// command's connection (dprintf).

#include "classes/basic/Errno.h"

// args: the text after "test log".
Errno TestLog(const char* args);
