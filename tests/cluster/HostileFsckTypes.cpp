// Service 6 (the check's allocation messages) for the hostile peer: the
// question whether an inode is being created, for a file system's uid;
// as steps, the same question of 16 bytes, of 15 and of 24, for an inode
// beyond any map, and for a file system no node knows.

#include <algorithm>
#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "cluster/HostileTypes.h"
#include "fs/allocmgr/AllocMsgQueues.h"

namespace {

// The uid (two words as stored, from the 64-bit id), the inode, then bytes
// up to len.
std::vector<char> query(int64_t fsId, int64_t inode, size_t len) {
  std::vector<char> b(std::max<size_t>(len, QueryBeingCreatedBytes), 0);
  const uint32_t words[2] = {htonl(uint32_t(uint64_t(fsId) >> 32)), htonl(uint32_t(fsId))};
  memcpy(b.data(), words, 8);
  memcpy(b.data() + 8, &inode, 8);
  b.resize(len);
  return b;
}

const HostileService fsckTypes(
    FSCK_SERVICE, FSCK_NTYPES,
    {
        {queryBeingCreated,
         [](const PeerView&) { return query(0x0A5B000000000001ll, 3, QueryBeingCreatedBytes); }},
    });

const HostileStepList fsckSteps({
    {"beingcreated", FSCK_SERVICE, queryBeingCreated,
     [](const PeerView&, int64_t fsId) { return query(fsId, 3, QueryBeingCreatedBytes); }},
    {"beingcreatedshort", FSCK_SERVICE, queryBeingCreated,
     [](const PeerView&, int64_t fsId) { return query(fsId, 3, QueryBeingCreatedBytes - 1); }},
    {"beingcreatedlong", FSCK_SERVICE, queryBeingCreated,
     [](const PeerView&, int64_t fsId) { return query(fsId, 3, QueryBeingCreatedBytes + 8); }},
    {"beingcreatedbeyond", FSCK_SERVICE, queryBeingCreated,
     [](const PeerView&, int64_t fsId) {
       return query(fsId, 0x7FFFFFFFFFFFll, QueryBeingCreatedBytes);
     }},
    {"beingcreatedunknown", FSCK_SERVICE, queryBeingCreated,
     [](const PeerView&, int64_t) { return query(0x0BAD0BAD0BAD0BADll, 3, QueryBeingCreatedBytes); }},
});

}  // namespace
