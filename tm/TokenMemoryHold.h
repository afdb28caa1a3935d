#pragma once
// Token memory taken away from the token manager on request (the console's
// "test tokenmem"), so that a node's shortage of token memory, and what the
// token manager does about it, can be shown on a running daemon.

// Takes token memory in chunks (1 MiB down to 4 KiB) until at most pct
// percent of it is free (0 to 100); the free percent reached.
int holdTokenMemory(int pct);
// Gives every held chunk back; the free percent afterwards.
int releaseHeldTokenMemory();
