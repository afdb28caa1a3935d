#pragma once
// Registers the handlers of mailbox types 122 and 123 (class 4); start-up
// calls it with the other kernel request handlers.

#include <cstdint>

class ClusterConfiguration;

void registerUidRemapMBHandlers();

// The cluster that owns a file system of the given id; set by the
// file-system layer.
extern ClusterConfiguration* (*fsOwnerClusterP)(const uint32_t fsId[2]);
