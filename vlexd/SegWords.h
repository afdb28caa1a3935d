#pragma once
// Header words of the shared segment are read and written by other threads
// and by the module at any time: each access is one whole 32-bit load or
// store.

template <typename T>
inline T segGet(const T* word) {
  return __atomic_load_n(word, __ATOMIC_RELAXED);
}
template <typename T>
inline void segSet(T* word, T value) {
  __atomic_store_n(word, value, __ATOMIC_RELAXED);
}
