#pragma once
// The "test log" debug command: writes random test records into a
// two-replica log from three threads, writes compound records and stops the
// daemon in the middle of one, and replays such logs through the normal
// replay path with routines that check what they read. Output goes to the
// command's connection (dprintf).

#include "classes/basic/Errno.h"

class LogFile;
class StripeGroup;
struct RepDiskAddr;

// args: the text after "test log".
Errno TestLog(const char* args);

// A log of group logGroup opened for append at logAddr and installed as
// sg's own while a test writes through it (*out set either way, null
// without memory; 16 when sg has a log), and its removal: once sg's log
// exceptions and the wrap helpers are done with it, it is freed with its
// descriptors unwritten, so that it awaits replay. Its descriptors name
// logGroup: a replay of that group, a failed node's among them, takes it.
// detachTestLog only lets go of it as sg's log.
Errno installTestLog(StripeGroup* sg, int logGroup, const RepDiskAddr& logAddr, int nBuffers,
                     int bufferBytes, LogFile** out);
void detachTestLog(StripeGroup* sg, LogFile* lf);
void removeTestLog(StripeGroup* sg, LogFile* lf);
