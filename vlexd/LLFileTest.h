#pragma once
// The debug console's "test llfile" command: a scratch system file of an
// open file system driven operation by operation.

// false when the line is not one the command takes.
bool runLLFileTest(const char* rest);
