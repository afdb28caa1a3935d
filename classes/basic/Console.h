#pragma once
// Console messages: lines on the daemon's standard output or error (the
// console log), each prefixed with the local time as ctime prints it.

#include <cstdio>
#include <ctime>

// The time in ctime's 24-character form without its newline; buffer holds at
// least 26 characters.
char* consoleTime(char* buffer);

// The fatal stop and the cleanup may find the stream's lock, the time-zone
// lock or the allocator's held by a thread that will never run again. These
// forms take no lock and allocate nothing: the text is formatted on the
// stack and written in one write(2), and local time comes from the offset
// the last console line (or consoleClockRefresh) saw.
int consprintfUnlocked(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));
// ctime's text of t, "Www Mmm dd hh:mm:ss yyyy\n".
void ctimeUnlocked(time_t t, char out[26]);
// Takes the local time's offset now; outside signal handlers.
void consoleClockRefresh();

// "<time>: " and the message; also traced when trace class "basic" is on.
int consprintf(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
int consprintf_notrace(FILE* stream, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// A thread never parks inside a console line, where it would hold the
// stream's lock that the cleanup prints and flushes under: each line is a
// region of ParkDeferral (classes/basic/ParkDeferral.h).

// The clock behind the prefix; tests pin it. Null restores the real clock.
using ConsoleClock = time_t (*)();
void setConsoleClock(ConsoleClock clock);
