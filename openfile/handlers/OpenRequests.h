#pragma once
// The kernel's open (1), create (3), link (29), mkdir (30), symlink (34),
// remove (33), rmdir (31), rename (32), close (2) and inode-delete (104, 105) requests.
// The file system and the instance come as addresses in the record: each
// is followed only when it names a file system of the table in use here,
// or an open instance of a cached file handed to the kernel; any other
// answers 22.

class Mailbox;

void HandleMBOpenFile(Mailbox* mb);
void HandleMBCreateFile(Mailbox* mb);
void HandleMBLinkFile(Mailbox* mb);
void HandleMBMkdir(Mailbox* mb);
void HandleMBRemoveFile(Mailbox* mb);
void HandleMBRmdir(Mailbox* mb);
void HandleMBRename(Mailbox* mb);
void HandleMBSymlink(Mailbox* mb);
void HandleMBCloseFile(Mailbox* mb);
void HandleMBInodeDelete(Mailbox* mb);
void HandleMBFSyncFile(Mailbox* mb);
// Type 6: the size of an open instance's file set (openfile/handlers/Truncate.h).
void HandleMBFTruncFile(Mailbox* mb);
