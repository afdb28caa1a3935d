/*
 * Keeps duplicate-free lists of addresses in insertion order, searched linearly. Both classes
 * start on their two inner slots and move to the heap through the shared grow when those are full;
 * clear returns them to the inner slots. There is no locking here.
 */
#include "classes/zvcomm/IpArray.h"

#include <new>

#include "classes/basic/DumpOutput.h"

namespace {

constexpr int32_t kGrowBy = 16;

// Adds kGrowBy zeroed slots; the room inside the object is never freed.
template <typename T>
Errno grow(T*& elements, int32_t count, int32_t& capacity, T* room) {
  // Capacity goes 2, 18, 34. The old array is released only after the copy, and a failed
  // allocation leaves the list unchanged.
  T* bigger = new (std::nothrow) T[capacity + kGrowBy];
  if (bigger == nullptr) return E_NOMEM;
  for (int32_t i = 0; i < capacity + kGrowBy; i++) bigger[i] = i < count ? elements[i] : T{};
  if (elements != room) delete[] elements;
  elements = bigger;
  capacity += kGrowBy;
  return 0;
}

}  // namespace

IpArray::~IpArray() { clear(); }

void IpArray::clear() {
  if (elements != room) delete[] elements;
  elements = room;
  capacity = 2;
  count = 0;
}

int IpArray::find(IpAddr a) const {
  for (int32_t i = 0; i < count; i++)
    if (elements[i].addr == a.addr) return i;
  return -1;
}

Errno IpArray::addip(IpAddr a) {
  if (find(a) >= 0) return 0;
  if (count == capacity) {
    Errno err = grow(elements, count, capacity, room);
    if (err != 0) return err;
  }
  elements[count++] = a;
  return 0;
}

Errno IpArray::removeip(IpAddr a) {
  int i = find(a);
  if (i < 0) return E_NOENT;
  for (int32_t j = i; j + 1 < count; j++) elements[j] = elements[j + 1];
  count--;
  return 0;
}

IpArrayX::~IpArrayX() { clear(); }

void IpArrayX::clear() {
  if (elements != room) delete[] elements;
  elements = room;
  capacity = 2;
  count = 0;
}

int IpArrayX::find(IpAddr a) const {
  for (int32_t i = 0; i < count; i++)
    if (elements[i].addr.addr == a.addr) return i;
  return -1;
}

// Only bits set in the mask are compared, so a zero mask matches every address. Where subnets
// overlap, the pair added first wins.
int IpArrayX::match(IpAddr a) const {
  for (int32_t i = 0; i < count; i++)
    if (((elements[i].addr.addr ^ a.addr) & elements[i].mask.addr) == 0) return i;
  return -1;
}

Errno IpArrayX::addip(IpAddr addr, IpAddr mask) {
  // The mask plays no part: adding a known address with another mask returns 0 and keeps the old
  // mask.
  if (find(addr) >= 0) return 0;
  if (count == capacity) {
    Errno err = grow(elements, count, capacity, room);
    if (err != 0) return err;
  }
  elements[count++] = IpAddrMask{addr, mask};
  return 0;
}

void IpArrayX::dump(const char* label) const {
  dprintf("%s", label);
  if (count > 4) dprintf("\n  ");
  // Two buffers, as both texts are used in one call; 15 characters and the NUL fit.
  char a[16], m[16];
  for (int32_t i = 0; i < count; i++) {
    dprintf("  %s/%s", IpAddr::tostring(elements[i].addr, a), IpAddr::tostring(elements[i].mask, m));
    if ((i + 1) % 3 == 0) dprintf("\n  ");
  }
  dprintf("\n");
}
