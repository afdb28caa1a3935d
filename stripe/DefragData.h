#pragma once
// The state of one defragmentation pass that the per-file work reads: the
// file being worked on, what of it is to be moved, and which disks the pass
// works through.

#include <cstdint>
#include <vector>

class StripeGroup;
struct fsDiskAddr;

// curInoFragm values.
constexpr int32_t NO_FRAGM = 0;
constexpr int32_t DEFRAG_IND_ONLY = 4;  // only the file's indirect blocks are moved

struct defragData {
  StripeGroup* sgP = nullptr;
  int32_t curPass = 0;
  // One pass number per disk index; -1: the disk takes part in no pass.
  std::vector<int32_t> diskPass;
  int32_t curIno = -1;
  int32_t curInoFragm = NO_FRAGM;

  // Disk index i is worked through by the current pass.
  bool isThisPass(int i) const;
  // The replicas of *a that lie on disks of the current pass (0: none; a
  // broken, NULL or DITTO address has none).
  int hasDiskBeingDefraged(const fsDiskAddr* a) const;
};
