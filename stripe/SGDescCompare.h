#pragma once
// Helpers of the descriptor comparison (StripeGroupDesc::operator==).

// One difference to the trace: size -1 for strings (null shown as empty), 1,
// 2 or 4 for integers of that width, any other size the first two 32-bit
// words of each side.
void TraceSGDescDiff(const char* label, int size, const void* a, const void* b);

// strcmp with a null pointer taken as the empty string.
int strcmpn(const char* a, const char* b);
