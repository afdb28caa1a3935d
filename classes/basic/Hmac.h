#pragma once
// SHA-256 and HMAC-SHA-256: the proofs by which two local processes show
// each other that they know a shared secret without sending it.

#include <cstddef>
#include <cstdint>

constexpr int Sha256Size = 32;

void sha256(const void* data, size_t length, uint8_t out[Sha256Size]);
void hmacSha256(const void* key, size_t keyLength, const void* data, size_t length,
                uint8_t out[Sha256Size]);
// Equal in time that does not depend on where the first difference is.
bool equalDigests(const uint8_t a[Sha256Size], const uint8_t b[Sha256Size]);
