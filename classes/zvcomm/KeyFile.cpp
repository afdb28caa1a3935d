/*
 * Decides from type, owner, mode bits and folder whether a key file may be used. Both entry points
 * share these tests; a file that fails them is reported on the console and gives E_PERM.
 */
#include "classes/zvcomm/KeyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "classes/basic/Console.h"

namespace {

bool ownerTrusted(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

// Why the file or its folder may not be trusted, or null.
const char* untrusted(const char* path, const struct stat& st, bool secret) {
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (!ownerTrusted(st)) return "its owner is another user";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "group or others may write it";
  // Mode 0640 fails here when secret is set, while 0644 passes when it is not.
  if (secret && (st.st_mode & (S_IRWXG | S_IRWXO))) return "group or others may read it";
  const std::string p = path;
  const size_t slash = p.rfind('/');
  // "k" gives ".", "/k" gives "/", "/a/k" gives "/a".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  struct stat ds;
  if (stat(dir.c_str(), &ds) != 0) return "its folder cannot be examined";
  if (!ownerTrusted(ds) || (ds.st_mode & (S_IWGRP | S_IWOTH)))
    return "others may change its folder";
  return nullptr;
}

Errno refuse(const char* path, const char* why) {
  consprintf(stderr, "Key file %s is not used: %s\n", path, why);
  return E_PERM;
}

}  // namespace

Errno checkKeyFile(const char* path, bool secret) {
  struct stat st;
  // lstat describes a link itself, where stat would follow it and hide it from the test.
  if (lstat(path, &st) != 0) return errno;
  const char* why = untrusted(path, st, secret);
  return why != nullptr ? refuse(path, why) : E_OK;
}

FILE* openKeyFile(const char* path, Errno* rc) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type test then refuses
  // it.
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *rc = errno == ELOOP ? refuse(path, "it is a symbolic link") : errno;
    return nullptr;
  }
  struct stat st;
  // Examines the open descriptor, so the attributes belong to the file that will be read.
  const char* why = fstat(fd, &st) != 0 ? "it cannot be examined" : untrusted(path, st, false);
  FILE* f = why == nullptr ? fdopen(fd, "r") : nullptr;
  if (f == nullptr) {
    *rc = why != nullptr ? refuse(path, why) : errno;
    // Without a stream the descriptor is still ours to close; after success, fclose on the stream
    // closes it.
    close(fd);
    return nullptr;
  }
  *rc = E_OK;
  return f;
}
