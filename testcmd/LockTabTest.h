#pragma once
// The debug console's "test locktab" command: files of an open file system
// locked together through a namespace operation's lock table.

// false when the line is not one the command takes.
bool runLockTabTest(const char* rest);
