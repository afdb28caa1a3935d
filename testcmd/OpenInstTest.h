#pragma once
// The debug console's "test openinst" command: a daemon-internal open of a
// file of an open file system, its instance held by users while it is
// hidden, and its close, with the file's and the node's open counts.

// false when the line is not one the command takes.
bool runOpenInstTest(const char* rest);
