#pragma once
// Every Disk object of this daemon, listed from its construction to its
// destruction, so that the state dump can show them all.

class Disk;

void diskListClassInit();
void diskListAdd(Disk* d);
void diskListRemove(Disk* d);

// Calls fn for each listed disk, oldest first, under the list's mutex: fn
// must not create or destroy a Disk.
void diskListForEach(void (*fn)(Disk* d, void* arg), void* arg);

// The dump's disk section: every disk's state and scheduling state.
void displayAllDisks();
