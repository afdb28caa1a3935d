#pragma once
// The program's answers to the daemon's records: messages, questions and
// texts (1 to 7), the argument vector (8), the descriptor file (12) and the
// edit step (10).

#include "cfgmgr/cmdclient/CmdClient.h"

// Local errors the loop tells apart.
constexpr int CmdShort = 74;        // malformed or short record
constexpr int CmdLost = 104;        // the connection ended before a record
constexpr int CmdEditorNotAbsolute = 710;

// Records 1 to 7 of type, whose header was read: 0, 74, 104, or a local
// error (the loop goes on after printing it).
int showMessage(CmdClient* c, int type);
// Records 8 and 12. A failure has been reported with "Could not send
// message to file system daemon".
int sendArgv(CmdClient* c, int sock, int code, int argc, char** argv);
int sendDescFile(CmdClient* c, int sock, int code, int argc, char** argv);
// The descriptor file's text: whole lines without their blanks at either
// end, comment (# or *) and empty lines left out, joined by ';'.
int descFileText(const char* path, char** text);
// Record 10.
int editText(CmdClient* c);

// "text: <strerror(err)>" on stream, as perror prints.
void printWithErrno(FILE* stream, const char* text, int err);
