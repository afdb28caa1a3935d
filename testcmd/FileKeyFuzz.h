#pragma once
// "filekey fuzz seed rounds": the file key's decoder over a peer's bytes of
// any length, in either byte order, sound keys and damaged ones. Prints
// what it took and refused, and "sound" when it took exactly the keys a
// peer could send and gave back what each meant; false for words it does
// not know.

bool runFileKeyFuzz(const char* rest);
