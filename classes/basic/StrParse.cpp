/*
 * Picks apart device names, lists, option strings and words for callers. parseList and nextToken
 * cut the caller's writable text in place and return pointers into it, so their results live as
 * long as that text. bypassDevPrefix and parseOptions also point into their input but leave it
 * unmodified. splitWords alone returns copies.
 */
#include "classes/basic/StrParse.h"

#include <cstring>

namespace {

constexpr char DevPrefix[] = "/dev/";
constexpr size_t DevPrefixLen = sizeof DevPrefix - 1;
// "/dev/" plus one character; a bare "/dev/" is too short and comes back whole.
constexpr size_t ShortestDevName = 6;

}  // namespace

const char* bypassDevPrefix(const char* name) {
  // "/dev//sda1" gives "sda1", while "/dev/nbd0" and "sda1" come back as they are.
  if (name == nullptr || name[0] != '/' || strncmp(name, "/dev/nb", 7) == 0 ||
      strncmp(name, DevPrefix, DevPrefixLen) != 0 || strlen(name) < ShortestDevName)
    return name;
  const char* p = name + DevPrefixLen;
  while (*p == '/') p++;
  return p;
}

char* bypassDevPrefix(char* name) {
  return const_cast<char*>(bypassDevPrefix(static_cast<const char*>(name)));
}

int parseList(char* text, char separator, int max, char** items) {
  if (max <= 0) return 0;
  int n = 0;
  items[n++] = text;
  // Stops splitting once max items are stored, so the last one keeps the rest: "a,b,c" with max 2
  // gives "a" and "b,c".
  for (char* p = text; n < max;) {
    char* sep = strchr(p, separator);
    if (sep == nullptr) break;
    *sep = '\0';
    p = sep + 1;
    if (*p == '\0') break;
    items[n++] = p;
  }
  return n;
}

const char* parseOptions(const char* options, const char* name, char* value, int capacity) {
  if (value != nullptr && capacity > 0) value[0] = '\0';
  if (name == nullptr || options == nullptr) return nullptr;
  size_t len = strlen(name);
  if (len > 0 && name[len - 1] == '=') len--;
  if (len == 0 || options[0] == '\0') return nullptr;
  for (const char* item = options; *item != '\0';) {
    const char* end = strchr(item, ',');
    const bool prefix = strncmp(item, name, len) == 0;
    // Read only after len characters matched, so the index cannot pass the terminating NUL. This
    // character keeps "size" from matching an item such as "sizes=3".
    const char after = prefix ? item[len] : 'x';
    if (prefix && (after == '\0' || after == ',' || after == '=')) {
      if (after == '=' && value != nullptr && capacity > 0) {
        const char* v = item + len + 1;
        // For "ro,size=10,rw" and the name "size=", v points at "10" and n is 2.
        size_t n = end != nullptr ? size_t(end - v) : strlen(v);
        if (n > size_t(capacity - 1)) n = size_t(capacity - 1);
        memcpy(value, v, n);
        value[n] = '\0';
      }
      return item;
    }
    // A trailing ',' ends the search.
    if (end == nullptr) break;
    item = end + 1;
  }
  return nullptr;
}

char* nextToken(char** cursor, const char* delimiters) {
  char* p = *cursor;
  while (*p == ' ' || *p == '\t' || *p == '\n') p++;
  char* token = p;
  p += strcspn(p, delimiters);
  // At the end of the text the cursor stays on the NUL, so further calls keep returning an empty
  // token.
  if (*p != '\0') *p++ = '\0';
  *cursor = p;
  return token;
}

std::vector<std::string> splitWords(const char* text) {
  std::vector<std::string> words;
  std::string cur;
  for (const char* p = text;; p++) {
    if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\0') {
      // The test drops the empty words between adjacent blanks. The NUL takes this path too, which
      // stores the last word before the loop ends.
      if (!cur.empty()) words.push_back(cur);
      cur.clear();
      if (*p == '\0') break;
    } else {
      cur += *p;
    }
  }
  return words;
}
