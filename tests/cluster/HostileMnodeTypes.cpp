// Service 7 (the metanode service) for the hostile peer: an inode put with
// a file key of a file system no node knows and an empty image. As steps
// ("NAME:FSID", the number the file system's id): inode 3's put as it is
// (an empty image: no cached file's), short, long, with an inode number
// that fills 64 bits, inode 5's ("other", not cached), and the put of a
// file system no node knows. Block addresses of inode 3: a batch of no
// records, one that is no block of the file, a header cut short, a count
// above a batch's bound, a negative one, a count that the records do not
// fill and one they overfill, and a batch for a file system no node knows.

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
// A batch of block addresses of inode 3 whose header says n records and
// that carries `records` of them, each of block `block` with one replica.
std::vector<char> addrs(int64_t fsId, int32_t n, int records, int64_t block = 0) {
  MnodeUpdateAddrsRec h{};
  const std::vector<char> key = hostileFileKey(fsId);
  std::copy_n(key.begin(), std::min(key.size(), sizeof h.key), h.key);
  h.n = n;
  std::vector<char> b(size_t(MnodeUpdateAddrsBytes) + size_t(records) * MnodeIndirectUpdateBytes, 0);
  wirePut(MnodeUpdateAddrsLayout, &h, b.data());
  std::copy_n(h.key, sizeof h.key, b.begin());
  for (int i = 0; i < records; i++) {
    MnodeIndirectUpdateRec r{};
    r.blockNum = block;
    r.addr[1] = 1;  // one replica
    r.nSubblocks = 32;
    wirePut(MnodeIndirectUpdateLayout, &r, b.data() + MnodeUpdateAddrsBytes + i * MnodeIndirectUpdateBytes);
  }
  return b;
}
std::vector<char> resized(std::vector<char> b, size_t n) {
  b.resize(n);
  return b;
}

const HostileService mnodeTypes(MN_SERVICE, MN_NTYPES,
                                {{mnMsgPutInode, [](const PeerView&) { return put(UnknownFs); }},
                                 {mnMsgUpdateDataBlockDiskAddrs, [](const PeerView&) { return addrs(UnknownFs, 1, 1); }}});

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
    {"updateaddrs", MN_SERVICE, mnMsgUpdateDataBlockDiskAddrs, [](const PeerView&, int64_t a) { return addrs(a, 0, 0); }},
    {"updateaddrsbeyond", MN_SERVICE, mnMsgUpdateDataBlockDiskAddrs,
     [](const PeerView&, int64_t a) { return addrs(a, 1, 1, int64_t(1) << 40); }},
    {"updateaddrsshort", MN_SERVICE, mnMsgUpdateDataBlockDiskAddrs,
     [](const PeerView&, int64_t a) { return resized(addrs(a, 0, 0), MnodeUpdateAddrsBytes - 1); }},
    {"updateaddrsmany", MN_SERVICE, mnMsgUpdateDataBlockDiskAddrs,
     [](const PeerView&, int64_t a) { return addrs(a, MnodeMaxUpdatesPerMessage + 1, 0); }},
    {"updateaddrsnegative", MN_SERVICE, mnMsgUpdateDataBlockDiskAddrs,
     [](const PeerView&, int64_t a) { return addrs(a, -1, 0); }},
    {"updateaddrsfewer", MN_SERVICE, mnMsgUpdateDataBlockDiskAddrs,
     [](const PeerView&, int64_t a) { return addrs(a, 2, 1); }},
    {"updateaddrsmore", MN_SERVICE, mnMsgUpdateDataBlockDiskAddrs,
     [](const PeerView&, int64_t a) { return resized(addrs(a, 1, 1), MnodeUpdateAddrsBytes + MnodeIndirectUpdateBytes + 1); }},
    {"updateaddrsunknownfs", MN_SERVICE, mnMsgUpdateDataBlockDiskAddrs,
     [](const PeerView&, int64_t) { return addrs(UnknownFs, 1, 1); }},
});

}  // namespace
