#pragma once
// The usage texts of the commands that need arguments, as their handlers
// print them, and the dispatcher's answer for a command whose handler this
// daemon does not have.

#include "classes/basic/Errno.h"

// The usage of code's command on fd's error stream, with program (the
// program's name without its folder); false when it has none.
bool printCmdUsage(int fd, int code, const char* program);

// A command this daemon has no handler for: a program given no arguments
// where its command needs some gets the usage (the missing device for a
// command that has no usage text), any other the line that the command is
// not available on this system. 19 for the missing device, else 22.
Errno answerUnservedCmd(int fd, int code, int argc, char** argv);
