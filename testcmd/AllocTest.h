#pragma once
// "test alloc": the allocation maps' stored formats checked on given input,
// and a fuzz of every decoder of them. Output goes to the command's dump
// connection.
//
//   test alloc fatbitmap SIZE FILE           the counts of FILE's words
//   test alloc suballoc (tree|lists) SUBSIZE FILE
//                                            the index of FILE's area checked
//   test alloc segment FILE [SEGNUM FSNAME]  a block-map segment validated,
//                                            with FSNAME's disks and then each
//                                            of their sections' index
//   test alloc fuzz SEED ROUNDS              every decoder over mutated input

#include <cstdint>

// rest: the text after "alloc". false when the form is incomplete.
bool runAllocTest(const char* rest);

// The counts of one fuzz run, by decoder and result.
struct AllocFuzzCounts {
  int64_t segOk = 0, segBad = 0, sectionsOk = 0, sectionsBad = 0;
  // Segments whose disk being added has a damaged section offset: refused,
  // taken, and active lengths past the record.
  int64_t addedRefused = 0, addedTaken = 0, addedLengthFaults = 0;
  int64_t bitmapsOk = 0, bitmapsShort = 0, bitmapFaults = 0;
  int64_t suballocOk = 0, suballocDamaged = 0;
  int64_t recordsOk = 0, recordsRefused = 0, repliesOk = 0, repliesRefused = 0;
  int64_t recLockOk = 0, recLockRefused = 0;  // service 10's answers
  int64_t tmPhaseOk = 0, tmPhaseRefused = 0;  // service 2 message 18
};
AllocFuzzCounts runAllocFuzz(uint32_t seed, int rounds);
