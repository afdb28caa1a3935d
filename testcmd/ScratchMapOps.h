#pragma once
// The frame of the console's commands over a scratch map file of an open
// file system ("allocseg", "allocmap"): the file system and the reserved
// inode named, the scratch allocator's low-level map made for the run, and
// the operations read one by one, each with its numbers; the loop over the
// operations serves the other console commands of operation words too
// ("allocblocks", "indtree", "inodewrite").

#include <cstddef>
#include <functional>

class LLAllocMap;
class StripeGroup;

// An operation and how many numbers follow it.
struct ScratchOpArity {
  const char* op;
  int n;
};
constexpr int ScratchOpMaxNumbers = 4;

// How the numbers are read and a lack of them told.
struct ScratchOpForm {
  bool prefixed = false;  // 0x... hexadecimal and 0... octal, as C writes them
  bool quiet = false;     // an operation that lacks its numbers ends the run unsaid
};

// One run: the body gets the file system, the inode, the low-level map and
// the operations' text; false when the command was not this one's or
// failed.
bool runScratchMapCommand(
    const char* name, const char* rest,
    const std::function<bool(StripeGroup* sg, int ino, LLAllocMap* ll, const char* ops)>& body);

// Each operation of ops with its numbers (the table's count, at most
// ScratchOpMaxNumbers) given to run until it returns false; "NAME: OP
// needs N numbers" for one that lacks them. False when one failed.
bool runScratchOps(const char* name, const char* ops, const ScratchOpArity* table, size_t n,
                   const std::function<bool(const char* op, const long long* a)>& run);
// The same in the given form; run also gets the text after the numbers,
// for an operation that reads words of its own from it.
bool runScratchOps(const char* name, const char* ops, const ScratchOpArity* table, size_t n, ScratchOpForm form,
                   const std::function<bool(const char* op, const long long* a, const char** rest)>& run);
