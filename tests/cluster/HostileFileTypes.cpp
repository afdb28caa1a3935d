// Service 15 (the file service) for the hostile peer: both requests with a
// file key of a file system no node knows. As steps ("NAME:FSID", the
// number the file system's id), inode 3's key as it is, short, long, or
// with an inode number that fills 64 bits (as a key of the other byte
// order reads), inode 5's ("other"), and the key of a file system no node
// knows; a loop floods the mapping query with short keys.

#include <cstring>
#include <string>
#include <vector>

#include "cluster/HostileFileKey.h"
#include "cluster/HostileTypes.h"
#include "openfile/FileService.h"

namespace {

constexpr int64_t UnknownFs = HostileUnknownFs;
constexpr uint64_t OtherInode = HostileOtherInode;
constexpr uint64_t WideInode = HostileWideInode;

std::vector<char> key(int64_t fsId, uint64_t inode = HostileFileInode) { return hostileFileKey(fsId, inode); }
// The key cut to its first n bytes, or with one zero byte more.
std::vector<char> cut(std::vector<char> b, size_t n) {
  b.resize(n < b.size() ? n : b.size());
  return b;
}
std::vector<char> longer(std::vector<char> b) {
  b.push_back(0);
  return b;
}

const HostileService fileTypes(FILE_SERVICE, FILE_NTYPES,
                               {
                                   {checkMapping, [](const PeerView&) { return key(UnknownFs); }},
                                   {syncFile, [](const PeerView&) { return key(UnknownFs); }},
                               });

const HostileStepList fileSteps({
    {"checkmapping", FILE_SERVICE, checkMapping, [](const PeerView&, int64_t a) { return key(a); }},
    {"checkmappingshort", FILE_SERVICE, checkMapping,
     [](const PeerView&, int64_t a) { return cut(key(a), FileKeyBytes - 1); }},
    {"checkmappinglong", FILE_SERVICE, checkMapping, [](const PeerView&, int64_t a) { return longer(key(a)); }},
    {"checkmappingwide", FILE_SERVICE, checkMapping,
     [](const PeerView&, int64_t a) { return key(a, WideInode); }},
    {"checkmappingunknownfs", FILE_SERVICE, checkMapping, [](const PeerView&, int64_t) { return key(UnknownFs); }},
    {"checkmappingother", FILE_SERVICE, checkMapping, [](const PeerView&, int64_t a) { return key(a, OtherInode); }},
    {"syncfile", FILE_SERVICE, syncFile, [](const PeerView&, int64_t a) { return key(a); }},
    {"syncfileunknownfs", FILE_SERVICE, syncFile, [](const PeerView&, int64_t) { return key(UnknownFs); }},
    {"syncfileother", FILE_SERVICE, syncFile, [](const PeerView&, int64_t a) { return key(a, OtherInode); }},
    {"syncfileshort", FILE_SERVICE, syncFile, [](const PeerView&, int64_t a) { return cut(key(a), 16); }},
    {"syncfilewide", FILE_SERVICE, syncFile, [](const PeerView&, int64_t a) { return key(a, WideInode); }},
});

// count mapping queries with a short key, each answered before the next:
// how many came back 22, and any other answer.
std::string shortKeyFlood(const PeerView&, int64_t fsId, long count, const HostileRoundTrip& send) {
  long refused = 0, other = 0;
  for (long i = 0; i < count; i++) {
    uint8_t type = 0;
    std::vector<char> reply;
    if (!send(FILE_SERVICE, checkMapping, cut(key(fsId), 20), false, &type, &reply)) break;
    int32_t code = -1;
    if (reply.size() >= 4) memcpy(&code, reply.data(), 4);
    (code == 22 ? refused : other)++;
  }
  return "queries " + std::to_string(count) + " refused " + std::to_string(refused) + " other " +
         std::to_string(other);
}

const HostileLoopList fileLoops({{"shortkeyflood", shortKeyFlood}});

}  // namespace
