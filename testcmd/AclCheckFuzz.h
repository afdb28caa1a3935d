#pragma once
// "aclcheck fuzz seed rounds": the access check of stored ACLs (the
// evaluation both the daemon and the module run, fs/AclCheck.h) and the
// check of their records over damaged bytes in both stored byte orders.
// Prints the answers by kind; false for words it does not know.

bool runAclCheckFuzz(const char* rest);
