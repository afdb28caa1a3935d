#pragma once
// "kxreply fuzz seed rounds": the module's decoders of the daemon's replies
// to its file-system requests over damaged records. Prints what each took
// and refused; false for words it does not know.

bool runKxReplyFuzz(const char* rest);
