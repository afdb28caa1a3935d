#pragma once
// "dirread fuzz seed rounds": the directory reader a listing runs in the
// kernel side (a block bound over its pages with its header checked, its
// entries read from any position and level) over damaged blocks of both
// entry forms, in the block's byte order and in the other. Prints what each
// answered; false for words it does not know.

bool runDirReadFuzz(const char* rest);
