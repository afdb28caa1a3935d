#pragma once
// What tells two versions of one inode number apart: whether a snapshot
// file and its next newer version are the same file, so that a DITTO
// pointer of the one may stand for the other's block.

#include <cstdint>

class StripeGroup;
struct FileMetadata;

struct SnapVersion {
  uint32_t gen = 0;     // host order
  int status = 0;       // InodeStatus
  bool quota = false;   // a quota file of its version
};

// The same generation (in full when both have a non-zero high half, else
// the low halves) and the same status, or a user file against a reserved
// one that is a quota file.
bool isSameSnapFile(const SnapVersion& a, const SnapVersion& b);

// The version that m's cached inode is, in its own snapshot.
SnapVersion snapVersionOf(const FileMetadata& m);
