#pragma once
// The debug console's "test iaccess": a file's access check for a caller's
// credentials, its result printed.

// false when the line is not one the command takes.
bool runIAccessTest(const char* rest);
