#pragma once
// One codec for every record of the token service: a record is described by
// a table of its fields (offset, width, converted), and the same two walks
// copy it between memory and the wire. A record's in-memory struct has the
// wire's offsets (each pinned by a static assert beside the struct), so the
// offsets serve both sides; spare bytes go out as zeros.
//
// Records travel in the sender's byte order: export writes this node's
// order, import reverses a converted field when the sender's NodeChar says
// its integers have the other order. Bytes and byte arrays never change.

#include <cstddef>
#include <cstdint>
#include <cstring>

struct WireField {
  uint16_t off;
  uint8_t width;  // 1, 2, 4, 8, or any width for a byte array
  bool cnv;       // reversed when the orders differ
};

template <size_t N>
struct WireLayout {
  uint16_t size;
  WireField fields[N];
};

inline void wireCopyField(char* to, const char* from, const WireField& f, bool swap) {
  if (!swap || !f.cnv || f.width == 1) {
    memcpy(to, from, f.width);
    return;
  }
  for (int i = 0; i < f.width; i++) to[i] = from[f.width - 1 - i];
}

// The record at rec into wire bytes at out (layout.size of them).
template <size_t N>
void wirePut(const WireLayout<N>& layout, const void* rec, char* out) {
  memset(out, 0, layout.size);
  for (const WireField& f : layout.fields)
    wireCopyField(out + f.off, static_cast<const char*>(rec) + f.off, f, false);
}

// Wire bytes at in (layout.size of them, already bounds-checked) into the
// record at rec, reversing the converted fields when swap is set. Spare
// bytes of the record are cleared.
template <size_t N>
void wireGet(const WireLayout<N>& layout, const char* in, bool swap, void* rec) {
  memset(rec, 0, layout.size);
  for (const WireField& f : layout.fields)
    wireCopyField(static_cast<char*>(rec) + f.off, in + f.off, f, swap);
}
