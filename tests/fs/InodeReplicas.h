#pragma once
// The replicas of a stored inode as the tests reach them on the disk files:
// the records of inode block 0 from the descriptor that "test readdesc"
// prints, or of the inode file's block 0 as a node's dump shows it, read
// and written in place.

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

// Record `record` (one sector each) of the block whose two replicas the
// first match of `where` in text names as "D:S D:S"; diskPath names disk k
// (1-based).
inline std::vector<Replica> recordsAt(const std::string& text, const std::regex& where,
                                      const std::function<std::string(int)>& diskPath, int record) {
  std::smatch m;
  std::vector<Replica> out;
  if (!std::regex_search(text, m, where)) {
    ADD_FAILURE() << text;
    return out;
  }
  for (int k = 0; k < 2; k++)
    out.push_back({diskPath(std::stoi(m[1 + 2 * k].str())), std::stoll(m[2 + 2 * k].str()) + record});
  return out;
}

// Of inode block 0: desc is what "test readdesc" printed.
inline std::vector<Replica> block0(const std::string& desc,
                                   const std::function<std::string(int)>& diskPath, int record) {
  return recordsAt(desc, std::regex("inode 0: (\\d+):(\\d+) (\\d+):(\\d+)\n"), diskPath, record);
}

// Of the inode file's block 0: dump is what "dump llfile" printed while the
// file system was in use (a format may keep inode 0 itself elsewhere, in
// each disk's inode-0 sector).
inline std::vector<Replica> inodeFileBlock0(const std::string& dump,
                                            const std::function<std::string(int)>& diskPath, int record) {
  const size_t at = dump.find("InodeNum:0 (Inode File):");
  return recordsAt(at == std::string::npos ? dump : dump.substr(at),
                   std::regex("\n    \\[0\\] \\S+ (\\d+):(\\d+) (\\d+):(\\d+)\n"), diskPath, record);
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
