#pragma once
// One codec for every record that travels between nodes: a record is
// described by a table of its fields (offset, width, converted), and the
// same walks copy it between memory and the wire or convert it in place. A
// record's in-memory struct has the wire's offsets (each pinned by a static
// assert beside the struct), so the offsets serve both sides; spare bytes go
// out as zeros.
//
// Records travel in the sender's byte order: export writes this node's
// order, import reverses a converted field when the sender's NodeChar says
// its integers have the other order. Bytes and byte arrays never change.
// No state; also compiled into the kernel side.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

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

// The converted field m of struct T (an element of an array member too:
// WIRE_FIELD(T, words[1])), at its offset in T.
#define WIRE_FIELD(T, m)                                                   \
  WireField {                                                              \
    static_cast<uint16_t>(offsetof(T, m)),                                 \
        static_cast<uint8_t>(sizeof(std::declval<T&>().m)), true           \
  }

// Every field lies inside the record.
template <size_t N>
constexpr bool wireFieldsFit(const WireLayout<N>& layout) {
  for (const WireField& f : layout.fields)
    if (f.width == 0 || f.off + f.width > layout.size) return false;
  return true;
}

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

// A record received as it lies (layout.size bytes at rec, bounds-checked)
// turned to the other order in place: each converted field reversed.
template <size_t N>
void wireSwap(const WireLayout<N>& layout, void* rec) {
  char* r = static_cast<char*>(rec);
  for (const WireField& f : layout.fields) {
    if (!f.cnv || f.width == 1) continue;
    for (int i = 0, j = f.width - 1; i < j; i++, j--) std::swap(r[f.off + i], r[f.off + j]);
  }
}
