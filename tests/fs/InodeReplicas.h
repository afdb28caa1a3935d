#pragma once
// The replicas of a stored inode as the tests reach them on the disk files:
// the records of inode block 0 from the descriptor that "test readdesc"
// prints, read and written in place.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace inodereplicas {

constexpr int Sector = 512;

struct Replica {
  std::string file;
  long long sector;
};

// Record `record` (one sector each) of inode block 0 on each of its two
// replicas: desc is what "test readdesc" printed, diskPath names disk k
// (1-based).
inline std::vector<Replica> block0(const std::string& desc,
                                   const std::function<std::string(int)>& diskPath, int record) {
  std::smatch m;
  std::vector<Replica> out;
  if (!std::regex_search(desc, m, std::regex("inode 0: (\\d+):(\\d+) (\\d+):(\\d+)\n"))) {
    ADD_FAILURE() << desc;
    return out;
  }
  for (int k = 0; k < 2; k++)
    out.push_back({diskPath(std::stoi(m[1 + 2 * k].str())), std::stoll(m[2 + 2 * k].str()) + record});
  return out;
}

inline std::string get(const Replica& r, size_t len) {
  std::string s(len, '\0');
  const int fd = open(r.file.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(pread(fd, s.data(), s.size(), off_t(r.sector) * Sector), ssize_t(s.size()));
  close(fd);
  return s;
}

inline void put(const Replica& r, const std::string& s) {
  const int fd = open(r.file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, s.data(), s.size(), off_t(r.sector) * Sector), ssize_t(s.size()));
  close(fd);
}

}  // namespace inodereplicas
