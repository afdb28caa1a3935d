#pragma once
// An ACL as the file-system layer stores it: its first 32-bit word is its
// total length.

struct ACL;

// Converts an ACL of len bytes to the other byte order.
void byteSwapAcl(ACL* acl, int len);
