#pragma once
// Tests that make operating-system mounts: a mount namespace of the test
// program's own (every process it starts shares it), so that no mount
// outlives the program, and the mount table read back.

#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

class PrivateMounts : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
    ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
  }
};

// The operating system's mount on path: its type and source, or "".
inline std::string osMountAt(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point, opts, field;
    f >> id >> parent >> dev >> root >> point >> opts;
    if (point != path) continue;
    while (f >> field && field != "-") {
    }
    std::string type, source;
    f >> type >> source;
    return type + " " + source;
  }
  return "";
}
