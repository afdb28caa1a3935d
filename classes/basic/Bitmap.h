#pragma once
// A fixed-size bitmap that keeps its count of ones up to date. Bit i is bit
// 31 - (i mod 32) of word i / 32: the most significant bit comes first.

#include <cstdint>

#include "classes/basic/Errno.h"

enum Bit { ZeroBit = 0, OneBit = 1 };

class Bitmap {
 public:
  Bitmap() = default;
  // An allocation failure leaves the bitmap without words.
  Bitmap(int size, Bit init);
  // Over the caller's words, which stay the caller's. 22 in *err when they
  // are shorter than the size needs; the bitmap is then left empty.
  Bitmap(int size, unsigned* bits, int lenBytes, Errno* err);
  ~Bitmap();
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  static int calcNWords(int n);

  Errno getValue(int i, Bit* v) const;
  int testBit(int i) const;
  Errno setToZero(int i, Bit* old = nullptr);
  Errno setToOne(int i, Bit* old = nullptr);
  void setAllToZero();
  void setAllToOne();

  // All -1 when the bitmap has no ones.
  // First set bit of the first nonzero word from word i / 32 on (a random
  // word when i is out of range), wrapping; earlier bits of that word count.
  int findOneBit(int i) const;
  // First set bit at or after i (0 when i is out of range), wrapping.
  int findNextOneBit(int i) const;
  // The (i + 1)-th set bit in bit order.
  int findIthOneBit(int i) const;
  int findRandomOneBit() const;

  int countOnes() const;
  bool operator==(const Bitmap& other) const;

  // Word by word; the bitmaps have the same size.
  static void OR(const Bitmap* a, const Bitmap* b, Bitmap* result);
  static void AND(const Bitmap* a, const Bitmap* b, Bitmap* result);
  static void ANDNOT(const Bitmap* a, const Bitmap* b, Bitmap* result);
  static void COPY(const Bitmap* source, Bitmap* destination);

  // A larger source may have ones only within this bitmap's size.
  void copyFromAndPad(const Bitmap* sourceP, Bit padBit);
  void assignBits(const unsigned* words);

  void display(int level) const;
  void dump(int fd) const;
  void xcdb() const;

  int size = 0;             // bits; -1 once destroyed
  int numberOfOnes = 0;
  unsigned* bitsP = nullptr;
  bool ownsBits = false;
  int nWords = 0;           // words the size needs
  unsigned endMask = 0;     // the valid bits of the last word
  int allocWords = 0;       // words behind bitsP, kept when reused smaller

};

// None when the words cannot be allocated.
Bitmap* newBitmap(int size, Bit init);
// b itself when its words can hold size bits, else a new bitmap (b is freed).
Bitmap* reuseBitmap(Bitmap* b, int size, Bit init);
