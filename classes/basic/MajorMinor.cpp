#include "classes/basic/MajorMinor.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

namespace {
// The host's device folder, not one of the system's own.
constexpr const char* HOST_DEV_DIR = "/dev";
}  // namespace

Errno MajorMinor::toName(char* buffer, int length, uint64_t device) {
  return toNameIn(HOST_DEV_DIR, buffer, length, device);
}

Errno MajorMinor::toNameIn(const char* dir, char* buffer, int length, uint64_t device) {
  DIR* d = opendir(dir);
  if (d == nullptr) return E_NOENT;
  std::string found;
  Errno rc = E_NOENT;
  while (dirent* e = readdir(d)) {
    std::string path = std::string(dir) + "/" + e->d_name;
    struct stat st;
    // lstat: a link is not the device, and a dangling one must not end the search.
    if (lstat(path.c_str(), &st) != 0) {
      rc = E_IO;
      break;
    }
    if (S_ISBLK(st.st_mode) && static_cast<uint64_t>(st.st_rdev) == device) {
      found = e->d_name;
      rc = E_OK;
      break;
    }
  }
  closedir(d);
  if (rc != E_OK) return rc;

  int len = static_cast<int>(found.size());
  if (len < length) {
    memcpy(buffer, found.c_str(), len + 1);
    return E_OK;
  }
  if (length <= 5) return E_NOMEM;
  int h = (length - 4) / 2;
  memcpy(buffer, found.c_str(), h);
  memcpy(buffer + h, "...", 3);
  memcpy(buffer + h + 3, found.c_str() + len - h, h);
  buffer[2 * h + 3] = '\0';
  return E_OK;
}
