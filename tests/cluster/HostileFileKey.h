#pragma once
// The file keys the hostile peer sends the services that take one: of
// inode in the file system whose id is fsId (its words as stored,
// big-endian), or of a file system no node knows.

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "openfile/FileKey.h"

constexpr int64_t HostileUnknownFs = 0x0A0B0C0D01020304ll;  // an id no cluster hands out
constexpr uint64_t HostileFileInode = 3;
constexpr uint64_t HostileOtherInode = 5;
// As a key of the other byte order reads.
constexpr uint64_t HostileWideInode = HostileFileInode | (uint64_t(1) << 40);

inline std::vector<char> hostileFileKey(int64_t fsId, uint64_t inode = HostileFileInode) {
  FileKey k;
  k.fsId[0] = htonl(uint32_t(uint64_t(fsId) >> 32));
  k.fsId[1] = htonl(uint32_t(fsId));
  k.inodeNum = inode;
  k.snapId = 0;
  std::vector<char> b(FileKeyBytes);
  memcpy(b.data(), &k, sizeof k);
  return b;
}
