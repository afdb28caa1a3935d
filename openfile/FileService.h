#pragma once
// Service 15, the file service: the questions a file's holders answer for
// each other. "checkMapping" asks whether the receiver has the file
// memory-mapped, "syncFile" has it write its dirty data of the file. Both
// carry the file's FileKey.

#include <atomic>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"

class StripeGroup;
struct ByteRange;
struct OpenFile;
struct ZvcReply;

constexpr uint16_t FILE_SERVICE = 15;
constexpr uint16_t FILE_VERSION = 1;
enum FileMsgType : uint8_t { checkMapping = 0, syncFile = 1, FILE_NTYPES };

// The holders that mapping queries of this node asked, all told.
extern std::atomic<int64_t> checkMappingsSent;

// The room for the file's token holders that a mapping query asks.
constexpr int FileMappedDests = 4096;

// Whether the file is memory-mapped on any node: here first, then on the
// holders of its metanode token (none asked while this node holds it in
// xw). *mapped 1 or 0. 0; 12 without memory for the query; the token
// layer's error, or the failed status of a holder's answer (*mapped then
// 1). A holder that fails meanwhile does not count. The caller holds the
// file's inodeLk.
Errno QVSIsFileMapped(OpenFile* f, int32_t* mapped);

// The walk of n holders' answers to a mapping query, in the order of
// dests: 0 with *mapped 1 at the first non-zero answer (in either byte
// order) or 0 past the last; a holder that failed is passed over. The
// first other failed status's error, or 22 for an answer that is not one
// word, with *mapped left as it was (1 in QVSIsFileMapped).
Errno mappedByAnswers(int n, const NodeAddr* dests, const ZvcReply* replies, int32_t* mapped);

// fsync of the file inode of sg (Data and inode written): locked in ro; a
// sync of the whole file with flushFlags 0 first has every other holder of
// the file's inode token write its dirty data of the file (this node holding
// it in xw asks none); then this node's dirty data and inode. 0 for a file
// that does not exist; 12 without memory for the question; the first error
// a holder answers (5 for one that fails meanwhile), which skips the local
// flush; the lock's or the flush's error.
Errno QVSSyncFile(StripeGroup* sg, uint32_t inode, int flushFlags, const ByteRange& range);
