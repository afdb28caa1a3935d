#pragma once
// The kernel's requests about one cached file that it names by address and
// holds locked: IsFileMapped (96) asks whether any node has the file
// memory-mapped, RetrieveDiskAddr (121) the disk address of one of its
// data blocks. An address that names no locked file of the file table
// answers 22.

class Mailbox;

void HandleMBIsFileMapped(Mailbox* mb);
void HandleMBRetrieveDiskAddr(Mailbox* mb);
