#pragma once
// The kernel's open (1) and inode-delete (104, 105) requests. The file
// system comes as an address in the record: it is followed only when it
// names a file system of the table in use here; any other answers 22.

class Mailbox;

void HandleMBOpenFile(Mailbox* mb);
void HandleMBInodeDelete(Mailbox* mb);
