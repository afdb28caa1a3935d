#pragma once
// The kernel's requests about one cached file that it names by address and
// holds locked: IsFileMapped (96) asks whether any node has the file
// memory-mapped, RetrieveDiskAddr (121) the disk address of one of its
// data blocks, TossBuffers (36) that the cached blocks of a byte range be
// written and thrown away. An address that names no locked file of the
// file table answers 22, and so does a range that ends before it starts.
//
// PutACL (39) and SetXAttr (52) carry their sizes in the record: an ACL
// length outside the record's area (or, for a longer ACL, outside a block
// of the segment's pools), an entry count outside [0, 16], is refused with
// 22 and logged before anything behind it is read. Their operations are not
// this daemon's: a sound record answers 38.

class Mailbox;

void HandleMBIsFileMapped(Mailbox* mb);
void HandleMBRetrieveDiskAddr(Mailbox* mb);
void HandleMBTossBuffers(Mailbox* mb);
void HandleMBPutACL(Mailbox* mb);
void HandleMBSetXAttr(Mailbox* mb);
