// Service 7 (the metanode service) for the hostile peer: an inode put with
// a file key of a file system no node knows and an empty image. As steps
// ("NAME:FSID", the number the file system's id): inode 3's put as it is
// (an empty image: no cached file's), short, long, with an inode number
// that fills 64 bits, inode 5's ("other", not cached), and the put of a
// file system no node knows.

#include <algorithm>
#include <vector>

#include "cluster/HostileFileKey.h"
#include "cluster/HostileTypes.h"
#include "inode/FileMetadata.h"
#include "openfile/handlers/MNodeMgr.h"

namespace {

constexpr int64_t UnknownFs = HostileUnknownFs;

// The put of inode in the file system whose id is fsId: its key, then an
// image of zeros.
std::vector<char> put(int64_t fsId, uint64_t inode = HostileFileInode) {
  // Made whole, then the key copied in: growing the key's vector trips a
  // false array-bounds warning of the compiler.
  const std::vector<char> key = hostileFileKey(fsId, inode);
  std::vector<char> b(FileKeyBytes + MnodeInodeImageBytes, 0);
  std::copy_n(key.begin(), std::min(key.size(), b.size()), b.begin());
  return b;
}
std::vector<char> resized(std::vector<char> b, size_t n) {
  b.resize(n);
  return b;
}

const HostileService mnodeTypes(MN_SERVICE, MN_NTYPES, {{mnMsgPutInode, [](const PeerView&) { return put(UnknownFs); }}});

const HostileStepList mnodeSteps({
    {"putinode", MN_SERVICE, mnMsgPutInode, [](const PeerView&, int64_t a) { return put(a); }},
    {"putinodeshort", MN_SERVICE, mnMsgPutInode,
     [](const PeerView&, int64_t a) { return resized(put(a), FileKeyBytes + MnodeInodeImageBytes - 1); }},
    {"putinodekeyonly", MN_SERVICE, mnMsgPutInode,
     [](const PeerView&, int64_t a) { return resized(put(a), FileKeyBytes); }},
    {"putinodelong", MN_SERVICE, mnMsgPutInode,
     [](const PeerView&, int64_t a) { return resized(put(a), FileKeyBytes + MnodeInodeImageBytes + 1); }},
    {"putinodewide", MN_SERVICE, mnMsgPutInode, [](const PeerView&, int64_t a) { return put(a, HostileWideInode); }},
    {"putinodeother", MN_SERVICE, mnMsgPutInode, [](const PeerView&, int64_t a) { return put(a, HostileOtherInode); }},
    {"putinodeunknownfs", MN_SERVICE, mnMsgPutInode, [](const PeerView&, int64_t) { return put(UnknownFs); }},
    {"getinode", MN_SERVICE, mnMsgGetInode, [](const PeerView&, int64_t a) { return resized(put(a), FileKeyBytes); }},
});

}  // namespace
