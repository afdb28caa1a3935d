#pragma once
// "test runperm sgName whoAmISupposedToBe [sleepTime]": the admission gate
// of administration programs on a file system, passed as the program of
// that name (by position among the gate's 26 kinds), held for sleepTime
// seconds (1 by default) and given back.

// rest: the text after "runperm". Done in every case.
void runRunPermTest(const char* rest);
