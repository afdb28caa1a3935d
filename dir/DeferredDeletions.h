#pragma once
// The inodes that the inode allocation map still marks to be deleted or
// being created, finished by the file-system manager after a log replay or
// when it takes a file system over: an inode never initialised is freed, a
// file without links is destroyed at its last close, and one still needed
// (linked, or one of the recovery logs) has its mark cleared.

class StripeGroup;

// The walk over the whole map. An inode that cannot be opened stays marked
// for a later walk; a failure to read the map ends the walk. Nothing when
// the file system is not open for allocation here.
void QVSDoDeferredDeletions(StripeGroup* sg);

// The walk started on a thread of its own (with a use of the file system
// held for it) when again is set, else once per open of the inode
// allocation map. Asks that come while a walk runs make it walk again.
void deferredDeletionsAfterRecovery(StripeGroup* sg, bool again);
