/*
 * Derives the chunk count and, for a SummaryTree, the length and start of each tree row from the
 * subblock count, and prints them.
 */
#include "stripe/BaseSuballocator.h"

#include <cstring>

#include "classes/basic/BitUtil.h"
#include "classes/basic/DumpOutput.h"

void BaseSuballocator::subInit(int size, uint32_t kind, int offset) {
  memset(this, 0, sizeof *this);
  subSize = size;
  type = kind;
  dataOffset = offset;
  if (size < 0 || size > MaxSubSize) return;
  nChunks = (size + 31) / 32;
  if (type != SummaryTree || nChunks == 0) return;
  // One chunk is set apart, as 0 has no highest bit to find. Five chunks give 3 rows.
  nRows = nChunks == 1 ? 1 : 32 - CNTLZ32(unsigned(nChunks - 1));
  rowLen[nRows] = nChunks;
  // Halves upwards, rounding up: 5 chunks give row lengths 1, 2, 3 at offsets 0, 1, 3. Entry nRows
  // describes the chunks themselves.
  for (int r = nRows; r > 0; r--) rowLen[r - 1] = (rowLen[r] + 1) / 2;
  for (int r = 0; r < nRows; r++) rowOff[r + 1] = rowOff[r] + rowLen[r];
}

void BaseSuballocator::displayFixed(int target) const {
  dcprintf(target, "             suballocator 0x%lX type %d subSize %d dataOffset %d\n",
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)), type, subSize,
           dataOffset);
  if (type != SummaryTree) return;
  dcprintf(target, "               nRows %d len/off:", nRows);
  for (int r = 0; r < nRows; r++) dcprintf(target, " %d/%d", rowLen[r], rowOff[r]);
  dcprintf(target, "\n");
}
