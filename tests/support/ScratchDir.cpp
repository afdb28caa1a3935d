#include "tests/support/ScratchDir.h"

#include <errno.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

Errno makeDirs(const std::string& path, mode_t mode) {
  for (size_t at = 1; at <= path.size(); at++) {
    if (at < path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return errno;
  }
  return E_OK;
}

namespace {

int removeEntry(const char* path, const struct stat*, int type, FTW*) {
  if (type == FTW_DP)
    rmdir(path);
  else
    unlink(path);
  return 0;
}

}  // namespace

void removeTree(const std::string& path) {
  nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

ScratchDir::ScratchDir(const std::string& prefix, mode_t mode) {
  const char* parent = getenv(ScratchParentEnv);
  std::string tmpl = std::string(parent && *parent ? parent : "/tmp") + "/" + prefix + ".XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return;
  path_ = buf.data();
  chmod(path_.c_str(), mode);
}

ScratchDir::~ScratchDir() {
  if (!path_.empty()) removeTree(path_);
}
