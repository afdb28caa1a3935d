/*
 * Keeps bits in 32-bit words beside a cached count of ones, which the single-bit setters adjust
 * and the bulk operations set, copy or recount. The searches scan whole words and do not check a
 * hit against the size, so bits past the size in the last word must stay clear. Several of them
 * also trust the cached count to give up early or to choose a random one, so code that writes
 * through bitsP directly has to bring the count back in step.
 */
#include "classes/basic/Bitmap.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "classes/basic/BitUtil.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/LogAssert.h"
#include "classes/basic/RandomInteger.h"

namespace {

// A size of 40 leaves a tail of 8 and gives 0xFF000000. A multiple of 32 fills its last word and
// is handled apart, because a shift by 32 is undefined.
unsigned maskFor(int size) {
  int tail = size % 32;
  return tail == 0 ? 0xFFFFFFFFu : 0xFFFFFFFFu << (32 - tail);
}

// random() keeps state shared by the whole process, hence the mutex. Its result runs from 0 to
// 2^31 - 1, so it fits an int and the callers' remainders are never negative.
int randomNumber() {
  ThMutexHolder hold(&RandomInteger::randMutex);
  return static_cast<int>(random());
}

int countWords(const unsigned* w, int n) {
  int count = 0;
  for (int i = 0; i < n; i++) count += NumberOfOneBits(w[i]);
  return count;
}

}  // namespace

// Rounds up, so 33 bits take 2 words; the sum is 64-bit because n + 31 could overflow an int.
int Bitmap::calcNWords(int n) { return static_cast<int>((int64_t(n) + 31) / 32); }

Bitmap::Bitmap(int size, Bit init) : size(size) {
  LOGASSERT(size > 0);
  int n = calcNWords(size);
  bitsP = new (std::nothrow) unsigned[n];
  if (bitsP == nullptr) return;
  ownsBits = true;
  // The fill below reads nWords and endMask, so both are set before it.
  nWords = allocWords = n;
  endMask = maskFor(size);
  if (init == ZeroBit)
    setAllToZero();
  else
    setAllToOne();
}

// ownsBits stays false, so the destructor leaves the words alone. Their present contents are kept
// and counted, bits past the size included, so the caller has to supply those clear. A size of 100
// needs 4 words, so a lenBytes below 16 is refused.
Bitmap::Bitmap(int size, unsigned* bits, int lenBytes, Errno* err) : size(size), bitsP(bits) {
  LOGASSERT(size > 0);
  LOGASSERT(bitsP != NULL);
  nWords = allocWords = calcNWords(size);
  endMask = maskFor(size);
  // Counting would read past the caller's words, and so would every later
  // operation: leave nothing to reach them through.
  if (int64_t(nWords) * 4 > lenBytes) {
    *err = E_INVAL;
    // The parameter hides the member of the same name, hence this->.
    this->size = 0;
    bitsP = nullptr;
    nWords = allocWords = 0;
    endMask = 0;
    return;
  }
  numberOfOnes = countOnes();
  *err = E_OK;
}

Bitmap::~Bitmap() {
  if (ownsBits) delete[] bitsP;
  bitsP = nullptr;
  size = -1;
}

// Either the object or its words may fail to allocate; a null bitsP reveals the second case, and
// both end in a null result.
Bitmap* newBitmap(int size, Bit init) {
  Bitmap* b = new (std::nothrow) Bitmap(size, init);
  if (b != nullptr && b->bitsP == nullptr) {
    delete b;
    b = nullptr;
  }
  return b;
}

// Old contents are never carried over. allocWords keeps its value on reuse, so a bitmap made for
// 320 bits and cut to 64 can still grow back to 320 in place. Otherwise b is deleted before the
// new one is allocated, so after a null result the old bitmap is gone too.
Bitmap* reuseBitmap(Bitmap* b, int size, Bit init) {
  if (b != nullptr && b->bitsP != nullptr && size > 0 && Bitmap::calcNWords(size) <= b->allocWords) {
    // Only the words this size needs take part from now on, so bits beyond
    // the size can neither be found nor counted.
    b->size = size;
    b->nWords = Bitmap::calcNWords(size);
    b->endMask = maskFor(size);
    if (init == ZeroBit)
      b->setAllToZero();
    else
      b->setAllToOne();
    return b;
  }
  delete b;
  return newBitmap(size, init);
}

Errno Bitmap::getValue(int i, Bit* v) const {
  if (i < 0 || i >= size) return E_INVAL;
  *v = testBit(i) ? OneBit : ZeroBit;
  return E_OK;
}

// Out of range reads as 0 here, where getValue reports an error. Bit 33 is found in word 1 after a
// shift by 30.
int Bitmap::testBit(int i) const {
  if (i < 0 || i >= size) return 0;
  return (bitsP[i / 32] >> (31 - i % 32)) & 1;
}

Errno Bitmap::setToZero(int i, Bit* old) {
  if (i < 0 || i >= size) return E_INVAL;
  unsigned bit = 0x80000000u >> (i % 32);
  bool was = (bitsP[i / 32] & bit) != 0;
  // The count moves only when the bit really changes, so clearing a bit twice subtracts once;
  // setToOne mirrors this.
  if (was) {
    bitsP[i / 32] &= ~bit;
    numberOfOnes--;
  }
  if (old != nullptr) *old = was ? OneBit : ZeroBit;
  return E_OK;
}

Errno Bitmap::setToOne(int i, Bit* old) {
  if (i < 0 || i >= size) return E_INVAL;
  unsigned bit = 0x80000000u >> (i % 32);
  bool was = (bitsP[i / 32] & bit) != 0;
  if (!was) {
    bitsP[i / 32] |= bit;
    numberOfOnes++;
  }
  if (old != nullptr) *old = was ? OneBit : ZeroBit;
  return E_OK;
}

void Bitmap::setAllToZero() {
  if (nWords > 0) memset(bitsP, 0, sizeof(unsigned) * nWords);
  numberOfOnes = 0;
}

void Bitmap::setAllToOne() {
  if (nWords == 0) return;
  memset(bitsP, 0xFF, sizeof(unsigned) * nWords);
  // Trims the ones past the size, which the searches could otherwise return. A size of 40 leaves
  // 0xFFFFFFFF and 0xFF000000, which is 40 ones, as the count says.
  bitsP[nWords - 1] = endMask;
  numberOfOnes = size;
}

int Bitmap::findOneBit(int i) const {
  if (numberOfOnes == 0 || nWords == 0) return -1;
  int start = (i >= 0 && i < size) ? i / 32 : randomNumber() % nWords;
  for (int n = 0; n < nWords; n++) {
    int w = (start + n) % nWords;
    // The whole word is looked at, so with bits 33 and 40 set, i = 37 gives 33.
    if (bitsP[w] != 0) return w * 32 + CNTLZ32(bitsP[w]);
  }
  return -1;
}

int Bitmap::findNextOneBit(int i) const {
  if (numberOfOnes == 0 || nWords == 0) return -1;
  if (i < 0 || i >= size) i = 0;
  int start = i / 32;
  // For i = 35 this is 0x1FFFFFFF, which keeps bits 35 to 63 of the bitmap's word 1.
  unsigned fromI = 0xFFFFFFFFu >> (i % 32);
  if (unsigned w = bitsP[start] & fromI; w != 0) return start * 32 + CNTLZ32(w);
  for (int n = 1; n < nWords; n++) {
    int w = (start + n) % nWords;
    if (bitsP[w] != 0) return w * 32 + CNTLZ32(bitsP[w]);
  }
  // Bits before i in the starting word come last in the wrapped order, so they are tried after all
  // the other words.
  if (unsigned w = bitsP[start] & ~fromI; w != 0) return start * 32 + CNTLZ32(w);
  return -1;
}

int Bitmap::findIthOneBit(int i) const {
  if (i < 0) return -1;
  int wanted = i + 1;
  for (int w = 0; w < nWords; w++) {
    int ones = NumberOfOneBits(bitsP[w]);
    // With 3 ones in word 0 and 5 in word 1, i = 4 wants the fifth one, which is the second of
    // word 1.
    if (ones >= wanted) return w * 32 + PosOfIthOneBit(wanted, bitsP[w]);
    wanted -= ones;
  }
  return -1;
}

int Bitmap::findRandomOneBit() const {
  if (numberOfOnes <= 0) return -1;
  return findIthOneBit(randomNumber() % numberOfOnes);
}

int Bitmap::countOnes() const { return countWords(bitsP, nWords); }

// Whole words are compared, so a stray bit past the size would make equal bitmaps differ.
bool Bitmap::operator==(const Bitmap& other) const {
  return size == other.size && nWords == other.nWords &&
         (nWords == 0 || memcmp(bitsP, other.bitsP, sizeof(unsigned) * nWords) == 0);
}

// The loop runs over a's words, so b and result need at least as many. result may be a or b
// itself, since each word is read before it is written.
void Bitmap::OR(const Bitmap* a, const Bitmap* b, Bitmap* result) {
  for (int i = 0; i < a->nWords; i++) result->bitsP[i] = a->bitsP[i] | b->bitsP[i];
  result->numberOfOnes = result->countOnes();
}

void Bitmap::AND(const Bitmap* a, const Bitmap* b, Bitmap* result) {
  for (int i = 0; i < a->nWords; i++) result->bitsP[i] = a->bitsP[i] & b->bitsP[i];
  result->numberOfOnes = result->countOnes();
}

void Bitmap::ANDNOT(const Bitmap* a, const Bitmap* b, Bitmap* result) {
  // ~b has ones past the size, but a's clear tail masks them out again.
  for (int i = 0; i < a->nWords; i++) result->bitsP[i] = a->bitsP[i] & ~b->bitsP[i];
  result->numberOfOnes = result->countOnes();
}

void Bitmap::COPY(const Bitmap* source, Bitmap* destination) {
  if (source->nWords > 0)
    memcpy(destination->bitsP, source->bitsP, sizeof(unsigned) * source->nWords);
  // Copied without a recount, so it is right only if the source's count was.
  destination->numberOfOnes = source->numberOfOnes;
}

void Bitmap::copyFromAndPad(const Bitmap* sourceP, Bit padBit) {
  LOGASSERT(padBit == ZeroBit);
  int common = sourceP->nWords < nWords ? sourceP->nWords : nWords;
  if (sourceP->size > size) {
    // Nothing set may be cut off, which is why the count can be taken over below. From 100 bits
    // into 40, the low 24 bits of word 1 and all of words 2 and 3 must be zero.
    LOGASSERT((sourceP->bitsP[this->nWords-1] & ~this->endMask) == 0);
    for (int i = nWords; i < sourceP->nWords; i++) LOGASSERT(sourceP->bitsP[i] == 0);
  }
  if (common > 0) memcpy(bitsP, sourceP->bitsP, sizeof(unsigned) * common);
  for (int i = common; i < nWords; i++) bitsP[i] = 0;
  numberOfOnes = sourceP->numberOfOnes;
}

// Reads nWords words from the caller and recounts, as the old count says nothing about them.
void Bitmap::assignBits(const unsigned* words) {
  if (nWords > 0) memcpy(bitsP, words, sizeof(unsigned) * nWords);
  numberOfOnes = countOnes();
}

void Bitmap::display(int level) const {
  dprintf("      Bitmap size = %d; number of ones = %d\n", size, numberOfOnes);
  if (level > 0) {
    for (int i = 0; i < nWords; i++) {
      if (i % 8 == 0) dprintf("       ");
      dprintf(" %08X%s", bitsP[i], i % 8 == 7 ? "\n" : "");
    }
    // Ends a last row of fewer than eight words; full rows ended themselves.
    if (nWords % 8 != 0) dprintf("\n");
  }
  // A fresh count exposes a cached one that has drifted from the words.
  if (this->countOnes() != numberOfOnes)
    dprintf("      Warning: this->countOnes() != numberOfOnes\n");
}

void Bitmap::dump(int fd) const {
  dcprintf(fd, "Bitmap size %d 1s %d :", size, numberOfOnes);
  for (int i = 0; i < nWords; i++) dcprintf(fd, " %08X", bitsP[i]);
  dcprintf(fd, "\n");
}

void Bitmap::xcdb() const { display(99); }
