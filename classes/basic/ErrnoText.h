#pragma once
// The text that explains an error to a person: the catalogue's message
// (set 1) for the codes that have one, else the system's text of the errno
// that a command would report for the code. Every text ends in a newline.

#include <cstddef>

#include "classes/basic/Errno.h"

// Fills buf (of size bytes) and returns it; nothing and an empty text for 0.
const char* errnoText(Errno err, char* buf, size_t size);

// A code with a catalogue message of its own: its number in set 1 and the
// built-in text. Error 247's text takes the two node limits.
struct ErrnoTextRow {
  Errno err;
  int number;
  const char* text;
};
// The row of err; null when the code has no message of its own.
const ErrnoTextRow* errnoTextRow(Errno err);
