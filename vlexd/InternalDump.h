#pragma once
// The internal dump file: the full state dump written to a new file when
// the daemon takes a fatal signal ("datastructuredump"). The folder is
// checked and opened at start-up; writing the file allocates nothing and
// takes no lock, as the signal path requires.

// Checks the folder of "datastructuredump" (root's, not writable by
// others; made when missing) and keeps it open. When the check fails the
// daemon says so and writes no dump file.
void internalDumpInit();

// Writes "internaldump.<local time>.<tag>.<pid>.<node>" into the folder;
// silently nothing when the folder was refused or the file cannot be made.
void PrintInternalDataStructures(void* signalContext, const char* tag);
