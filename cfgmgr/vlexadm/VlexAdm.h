#pragma once
// The debug console "vlexadm": one command line from its arguments, or an
// interactive session. Some commands go to the daemon as command 14; the
// others work here on the daemon's shared segment, through device calls,
// or by signalling the daemon.

// The program's exit status: for a line given on the command line, 0 only
// when the line did its work (a word the console or the daemon does not
// take gives 22); an interactive session ends with 0.
int vlexadmMain(int argc, char** argv);
