#pragma once
// The "uidinvalidate" subcommand of zvctl.

#include "classes/basic/Errno.h"

class UIDDomain;

// argv: device, option ("-c", "-u" or "-g"), id. Messages go to client.
Errno uidRemapCacheInvalidate(int client, int argc, char** argv);
Errno uidInvalidateInDomain(int client, UIDDomain* domain, const char* option, const char* idText);
