#pragma once
// The kernel's requests about one cached file that it names by address:
// IsFileMapped (96) asks whether any node has the file memory-mapped.

class Mailbox;

void HandleMBIsFileMapped(Mailbox* mb);
