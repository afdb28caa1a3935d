#pragma once
// Command output, questions and locale strings: the daemon's handlers print
// to the program's user, ask yes/no questions and for lines, fetch the
// program's locale, catalogue and error texts, and let the user edit a text.
// The daemon sends the catalogue set and number, its built-in format and the
// raw arguments; the program formats in its own locale. On the daemon's own
// descriptors 1 and 2 the same calls print to the console.

#include <cstdarg>
#include <cstdint>

#include "classes/basic/Errno.h"

// Builds one print, question or locale record of the type into buffer
// (CmdRecordMax bytes) and sets *length. A string that would not fit is cut
// short so that the record fits; 7 when even the format and the fixed-size
// arguments do not fit; 74 for a malformed format.
Errno remotePrintFormat(char* buffer, int* length, int type, int maxAnswer, int set, int number,
                        const char* format, va_list args);
Errno cprintFormat(char* buffer, int* length, int set, int number, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
Errno eprintFormat(char* buffer, int* length, int set, int number, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// The common sender of records 1 and 2; fd -1 prints nothing.
Errno ceprintf(int type, int maxAnswer, int fd, int set, int number, const char* format,
               va_list args);
Errno cprintf(int fd, int set, int number, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
Errno eprintf(int fd, int set, int number, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// A catalogue text without conversions, printed as it stands: the program
// shows its own catalogue's text for (set, number) where it has one.
Errno cprintText(int fd, int set, int number, const char* text);
Errno eprintText(int fd, int set, int number, const char* text);

// Answers: 1 yes, 0 no, 2 no to all.
Errno cgetyesno(unsigned* answer, int fd, int set, int number, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
// The line as the program sent it (its newline kept, the NUL counted), at
// most capacity bytes.
Errno cgets(char* buffer, int capacity, int fd, int set, int number, const char* format, ...)
    __attribute__((format(printf, 6, 7)));
// text (which must fit capacity) edited by the user into buffer.
Errno cedits(char* buffer, int capacity, int fd, const char* text);

// New buffers (malloc) that the caller frees. A text from the program is
// only ever used as text.
Errno get_std_nls_str(int fd, int item, char** text);
// No text (null) and 0 when the program's catalogue lacks the message.
Errno get_xlated_nls_str(int fd, int set, int number, char** text);
Errno get_strerror(int fd, int error, char** text);

// 0 while the program is there; 127 once it closed the connection, 5 for a
// hang-up or error without data.
Errno chk_for_client_term(int fd);

// How many records of output and questions the calling thread has sent to
// command programs: a command that printed nothing has sent none.
uint64_t cmdUserRecordsSent();

// Whether fd is one of the daemon's own console descriptors.
inline bool isConsoleFd(int fd) { return fd == 1 || fd == 2; }
