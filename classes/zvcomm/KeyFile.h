#pragma once
// The key files a node trusts (its own key and certificate, the authorised
// and known-cluster keys) decide who may join: each is read only when it is
// a regular file, not a link, owned by root or this process's user, and
// neither it nor its folder may be changed by group or others; this node's
// private key may not even be read by them.

#include <cstdio>

#include "classes/basic/Errno.h"

// 0 when path may be used; 1 (logged) when it may not, or the error of
// looking at it.
Errno checkKeyFile(const char* path, bool secret);
// The file opened for reading after the same checks on what was opened;
// null with *rc set otherwise.
FILE* openKeyFile(const char* path, Errno* rc);
