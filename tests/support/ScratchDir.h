#pragma once
// Scratch folders of the tests, made and removed without a shell.

#include <sys/types.h>

#include <string>

#include "classes/basic/Errno.h"

// Makes path and every missing folder above it with mode; 0 or the errno of
// the first folder that could not be made.
Errno makeDirs(const std::string& path, mode_t mode = 0755);

// Removes path and everything below it. Never leaves the folder's file system
// and never follows a link, so a mount or link below it cannot lead the
// removal elsewhere.
void removeTree(const std::string& path);

// A new folder /tmp/<prefix>.XXXXXX, removed with all in it when the object
// goes; path() is empty when it could not be made. Under ScratchParentEnv's
// folder when that is set: a death test's child, which ends without its
// destructors, makes its folders inside its parent's, which the parent removes.
constexpr const char* ScratchParentEnv = "ORVO_SCRATCH_PARENT";

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "orvo", mode_t mode = 0700);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // A path below the folder.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
