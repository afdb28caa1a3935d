#pragma once
// The trace device of a node: an append-only binary file, one record per
// write, written by the daemon and by vlexkernel alike; and the decoder that
// reads it back for the tests and the dump command.

#include <cstdint>
#include <string>
#include <vector>

#include "classes/basic/Errno.h"

// Opens the node's trace file (sysPaths().traceDevice unless path is given)
// for appending and makes it the trace device of this process.
Errno traceDevOpen(const std::string& path = "");
void traceDevClose();

struct TraceRecord {
  uint32_t id = 0;
  uint32_t stringPosition = 0;
  std::vector<uint32_t> words;
  std::string text;       // the string or formatted text, without padding
  uint64_t value64 = 0;   // position 251 only
};

// Decodes a buffer of whole records. A record that claims more bytes than
// remain ends the decoding with E_INVAL; what came before is kept.
Errno traceDecode(const void* buf, size_t len, std::vector<TraceRecord>* out);
Errno traceDecodeFile(const std::string& path, std::vector<TraceRecord>* out);
