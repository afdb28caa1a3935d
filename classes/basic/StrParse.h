#pragma once
// The small string routines the commands share: a device name without its
// "/dev/" prefix, a text split in place at a separator, one option of a
// comma-separated option string, the next token of a text, and a text's
// blank-separated words.

#include <string>
#include <vector>

// name past "/dev/" and any further '/'. A null name, one that does not
// begin with "/dev/", one beginning "/dev/nb" (a network block device, whose
// name is its path) or one shorter than 6 characters comes back unchanged.
const char* bypassDevPrefix(const char* name);
char* bypassDevPrefix(char* name);

// text split in place at each separator (overwritten with a NUL) into at
// most max items; items[0] is the start of the text. A separator at the
// very end adds no empty item. The count: at least 1 when max is positive,
// 0 otherwise.
int parseList(char* text, char separator, int max, char** items);

// The item of options (items separated by ',') that begins with name
// (whose trailing '=' is ignored) followed by its end, ',' or '='; null for
// none, an empty name or empty options. With value given it is first
// emptied, then, for a matching item with '=', holds the item's value up to
// the next ',' or the end, at most capacity - 1 characters and a NUL. The
// result is the start of the matching item.
const char* parseOptions(const char* options, const char* name, char* value, int capacity);

// Skips blanks, tabs and newlines; the token runs to the first character of
// delimiters, which is overwritten with a NUL, and *cursor moves past it
// (or stays at the end of the text). The token, empty at the end.
char* nextToken(char** cursor, const char* delimiters);

// The words of text, separated by blanks, tabs and newlines.
std::vector<std::string> splitWords(const char* text);
