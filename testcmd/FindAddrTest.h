#pragma once
// The debug console's "test findaddr" command: the file-id search of one
// sector range through named files of a file system on this node.
//
//   findaddr sgname disk sector nSectors [broken] [s]inode...
//     the range [sector, sector + nSectors - 1] of disk (its number in disk
//     addresses) sought, and broken addresses too with "broken"; inodes 0
//     to 2 walked as system files, each match printed as the file-id
//     command prints it, the others as user files, their report printed
//     "inode sector snapId" per replica ("inode -1 snapId" for a broken
//     address); each file ends with "findaddr INODE: err N".

// false when the line is not one the command takes.
bool runFindAddrTest(const char* rest);
