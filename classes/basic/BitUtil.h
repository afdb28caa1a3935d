#pragma once
// Bit tricks on 32-bit words. Positions count from the most significant bit
// (position 0), as the bitmaps number their bits.

#include <array>
#include <cstdint>

using ByteTable = std::array<uint8_t, 256>;

extern const ByteTable OnesTable;
// OnesPosTablePP[i][b], i from 1 to 8: position of the i-th one of byte b
// counted from its top bit, 8 when it has fewer ([0] is unused).
extern const uint8_t* const OnesPosTablePP[9];
extern const ByteTable revByte;

int NumberOfOneBits(unsigned w);
// i from 1; -1 when w has fewer than i ones.
int PosOfIthOneBit(int i, unsigned w);
// Bit k of the result is set when bits k down to k - n + 1 of w are all one
// (bit numbers counting up from the least significant). n from 1 to 32; 0
// for any other n.
unsigned ConsecutiveBitScan(unsigned w, int n);
int MaxConsecutiveOneBits(unsigned w);
// The low n bits of v in reverse order, n from 1 to 32.
unsigned reverseBits(unsigned v, int n);
// Leading zeros; 32 for 0.
int CNTLZ32(unsigned w);
uint64_t _asm_swap64(uint64_t v);
