#pragma once
// Two bits per item, sixteen items to a big-endian 32-bit word, with a count
// of the items holding each of the four values. The inode allocation map
// keeps one over each segment's buffer, so the word layout is also stored on
// disk: item i is in word i / 16, bits 31 - 2 (i mod 16) (high) and
// 30 - 2 (i mod 16) (low) of the word's value. The bits of the last word past
// size are padding: every write leaves them 0, and every read masks them
// with endMask, since words read from disk may carry anything there.
// No lock: the owner serialises every call.

#include <cstdint>

#include "classes/basic/Errno.h"

enum FatBit : int32_t { FatBit00 = 0, FatBit01 = 1, FatBit10 = 2, FatBit11 = 3 };

class FatBitmap {
 public:
  // size > 0. A null bitsP gets an array of the map's own (bitsP stays null
  // when it cannot be had). initial 0..3 fills every item with it and sets
  // its count; any other value leaves the words and all counts 0.
  FatBitmap(int size, int initial, uint32_t* bitsP);
  // Over words that hold values already: 22 in rc when nWords words do not
  // fit in availBytes, else 0 and the counts taken from the words.
  FatBitmap(int size, uint32_t* bitsP, int availBytes, Errno* rc);
  FatBitmap();
  ~FatBitmap();
  FatBitmap(const FatBitmap&) = delete;
  FatBitmap& operator=(const FatBitmap&) = delete;

  // Null when the object or its words cannot be allocated.
  static FatBitmap* newFatBitmap(int size, int initial, uint32_t* bitsP);
  FatBitmap* makeCopy() const;
  static void COPY(const FatBitmap* from, FatBitmap* to);
  static int calcNWords(int n) { return (2 * n + 31) / 32; }
  static uint32_t calcEndMask(int n);

  Errno getValue(int i, FatBit* value) const;
  bool testBit(int i) const;
  Errno setToZero(int i, FatBit* old) { return store(i, FatBit00, old, false); }
  Errno setToOne(int i, FatBit* old) { return store(i, FatBit11, old, true); }
  Errno setToValue(int i, FatBit value, FatBit* old) { return store(i, value, old, true); }
  void setRangeToOne(int firstOneBit, int nOneBits);
  void countBits();

  // An item of value 3, or -1. A start outside the map scans every word from
  // a random one; a start inside scans from it to the end, not wrapping.
  int findOneBit(int start) const;
  // The first item at or after start of value 1 or 2, or -1.
  int findNextSlimOrWideBit(int start, FatBit* value) const;
  // The (i + 1)-th item of the value, or -1.
  int findIthFatBit(int i, FatBit value) const;
  int findRandomFatBit(FatBit value) const;

  void display(int level) const;
  void xcdb() const;

  int32_t freq[4];
  uint32_t* bitsP;
  int32_t size;
  int32_t ownBits;
  int32_t nWords;
  uint32_t endMask;

 private:
  // The setters; traced: trace records before and after the change.
  Errno store(int i, FatBit value, FatBit* old, bool traced);
  // Word w in host order, its padding cleared.
  uint32_t word(int w) const;
};

// The value of item i mod 16 of a word in host order.
inline FatBit extractFatBitfromWord(uint32_t word, int i) {
  return FatBit((word >> (30 - 2 * (i % 16))) & 3);
}
