#pragma once
// The file-system exceptions that the upper part serves (SGRecovery.cpp):
// the log's exceptions and the manager's recovery after node failures.

// Their handlers set in the core's exception table; at start-up, with
// installSGUpperHooks.
void installSGRecovery();
