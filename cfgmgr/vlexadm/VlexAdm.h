#pragma once
// The debug console "vlexadm": one command line from its arguments, or an
// interactive session. Some commands go to the daemon as command 14; the
// others work here on the daemon's shared segment, through device calls,
// or by signalling the daemon.

// The program's exit status.
int vlexadmMain(int argc, char** argv);
