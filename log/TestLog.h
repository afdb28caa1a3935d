#pragma once
// The "test log" debug command: writes random test records into a
// two-replica log from three threads, writes compound records and stops the
// daemon in the middle of one, and replays such logs through the normal
// replay path with routines that check what they read. Output goes to the
// command's connection (dprintf).

#include "classes/basic/Errno.h"

class LogFile;
class StripeGroup;

// args: the text after "test log".
Errno TestLog(const char* args);
// A log a test installed as the file system's, let go of once the log's
// exceptions and wrap helpers are done with it; it then awaits replay.
void detachTestLog(StripeGroup* sg, LogFile* lf);
