// zvpreparedisk: prepares local devices for use as network shared disks,
// without the daemon. It writes, finds, clears and lists NSD descriptors and
// initialises or lists a disk's paxos ballot sectors; every run ends with
// one result line that the administration scripts read:
//   "zvpreparedisk:RESULT:ID:DEVICE:STATE:SIZE:DETAIL:EXTRA:"
// The exit status is RESULT as a command reports it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cfgmgr/cluster/PaxosSector.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "classes/basic/ErrnoConv.h"
#include "classes/basic/SysPaths.h"
#include "nsd/NsdDesc.h"
#include "tasking/ipc/SigChildNotify.h"
#include "tasking/sync/ThMutex.h"

namespace {

// Detail codes: the step that failed, for the scripts.
enum Detail : int {
  DetailOk = 0,
  DetailUsage = 1002,
  DetailTwoDevices = 1003,
  DetailLongDevice = 1004,
  DetailTwoIds = 1005,
  DetailLongId = 1006,
  DetailBadOption = 1007,
  DetailCombination = 1008,
  DetailNotNew = 1009,
  DetailSeqOpen = 1101,
  DetailSeqLock = 1102,
  DetailSeqRead = 1103,
  DetailSeqSeek = 1104,
  DetailSeqWrite = 1105,
  DetailSeqUnlock = 1106,
  DetailSeqClose = 1107,
  DetailPaxosOpen = 1301,
  DetailPaxosSeek = 1302,
  DetailPaxosWrite = 1303,
  DetailPaxosRead = 1305,
  DetailPaxosSectorWrite = 1307,
  DetailPaxosNoSpace = 1311,
};

constexpr size_t MaxDeviceLen = 62;
constexpr size_t MaxIdLen = 18;

struct Result {
  Errno rc = E_OK;
  std::string id;
  std::string device;
  std::string state;  // "old", "new" or empty
  long size = 0;
  int detail = DetailOk;
  std::string extra;  // the old id for -N, else the id
};

// The one result line; the exit status follows from it. Usage and fatal
// errors print the same fields in the same order, so that a script finds
// the detail code in one place.
[[noreturn]] void finish(const Result& r) {
  printf("zvpreparedisk:%d:%s:%s:%s:%ld:%d:%s:\n", r.rc, r.id.c_str(), r.device.c_str(),
         r.state.c_str(), r.size, r.detail, r.extra.empty() ? r.id.c_str() : r.extra.c_str());
  fflush(stdout);
  exit(VorleToUlmoErrno(r.rc) & 0xFF);
}

[[noreturn]] void fail(Result r, Errno rc, int detail) {
  r.rc = rc;
  r.detail = detail;
  finish(r);
}

void usage() {
  fprintf(stderr,
          "usage: zvpreparedisk -n device | -N device\n"
          "       zvpreparedisk -p id -t type [-q node,node... [-w] [-f] | -l]\n"
          "       zvpreparedisk -z id -t type\n"
          "       zvpreparedisk -s | -S\n");
}

// Writes to a disk are not cut short by the terminal: the three signals are
// ignored while any write runs, and the old handlers come back after the
// outermost one.
class NoInterrupt {
 public:
  NoInterrupt() {
    if (depth_++ == 0)
      for (int i = 0; i < 3; i++) old_[i] = signal(Signals[i], SIG_IGN);
  }
  ~NoInterrupt() {
    if (--depth_ == 0)
      for (int i = 0; i < 3; i++) signal(Signals[i], old_[i]);
  }
  NoInterrupt(const NoInterrupt&) = delete;
  NoInterrupt& operator=(const NoInterrupt&) = delete;

 private:
  static constexpr int Signals[3] = {SIGHUP, SIGINT, SIGQUIT};
  static inline int depth_ = 0;
  static inline sighandler_t old_[3] = {};
};

std::string idText(NsdId id) {
  char t[NSDID_HEX_LEN];
  return id.toString16(t);
}

std::string devicePath(const std::string& name) {
  return name.empty() || name[0] == '/' ? name : "/dev/" + name;
}

// The next sequence number of this node, under the sequence file's lock:
// the time in seconds, or one past the last number when that is not smaller.
Errno nextSequence(uint32_t* out, int* detail) {
  const std::string path = sysPaths().tmp(".nsdLockFile");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0700);
  if (fd < 0) return *detail = DetailSeqOpen, Errno(errno);
  Errno rc = E_OK;
  auto step = [&](bool ok, int d) {
    if (!ok && rc == E_OK) {
      rc = errno != 0 ? Errno(errno) : Errno(E_IO);
      *detail = d;
    }
    return ok;
  };
  if (step(flock(fd, LOCK_EX) == 0, DetailSeqLock)) {
    uint8_t word[4] = {};
    const ssize_t n = pread(fd, word, sizeof word, 0);
    if (step(n >= 0, DetailSeqRead)) {
      const uint32_t last = n == ssize_t(sizeof word) ? getBE32(word) : 0;
      const uint32_t now = uint32_t(time(nullptr));
      *out = now > last ? now : last + 1;
      putBE32(word, *out);
      if (step(lseek(fd, 0, SEEK_SET) == 0, DetailSeqSeek))
        step(write(fd, word, sizeof word) == ssize_t(sizeof word), DetailSeqWrite);
    }
    step(flock(fd, LOCK_UN) == 0, DetailSeqUnlock);
  }
  step(close(fd) == 0, DetailSeqClose);
  return rc;
}

// What tells this node from others that may share its host id (machines
// cloned from one image, nodes of one machine): its host name, its IPv4
// addresses and the machine id, folded into 32 bits (FNV-1a).
uint32_t nodeMark() {
  uint32_t h = 2166136261u;
  auto mix = [&h](const void* p, size_t n) {
    for (size_t i = 0; i < n; i++) h = (h ^ static_cast<const uint8_t*>(p)[i]) * 16777619u;
  };
  char name[256] = "";
  gethostname(name, sizeof name - 1);
  mix(name, strlen(name) + 1);
  std::vector<uint32_t> addrs;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
      const uint32_t ip = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
      if ((fromBE32(ip) >> 24) != 127) addrs.push_back(ip);
    }
    freeifaddrs(list);
  }
  std::sort(addrs.begin(), addrs.end());
  mix(addrs.data(), addrs.size() * sizeof(uint32_t));
  if (FILE* f = fopen("/etc/machine-id", "re")) {
    char id[64] = "";
    if (fgets(id, sizeof id, f) != nullptr) mix(id, strlen(id));
    fclose(f);
  }
  return h;
}

// A new id: this host's id with its 16-bit halves exchanged, mixed with what
// tells this node apart, then the sequence number.
NsdId newId(uint32_t seq) {
  const uint32_t host = uint32_t(gethostid()) ^ nodeMark();
  return NsdId::fromWords(host << 16 | host >> 16, seq);
}

Errno recordHint(NsdId id, const std::string& dev) {
  HintsFileEntry* h = newHint(id, dev.c_str(), "generic");
  if (h == nullptr) return E_NOMEM;
  const Errno rc = updateHints(h);
  deleteHints(h);
  return rc;
}

void clearedDesc(const std::string& dev, uint8_t out[NSD_DESC_LEN]) {
  memset(out, 0, NSD_DESC_LEN);
  const time_t now = time(nullptr);
  char when[32];
  ctime_r(&now, when);
  snprintf(reinterpret_cast<char*>(out + nsddesc::Text), nsddesc::TextLen,
           "NSD descriptor for %s cleared by ORVO %s", dev.c_str(), when);
}

// -z and the first half of -N: the marker and the descriptor cleared, the
// hint of the device dropped.
void clearId(Result& r, const std::string& dev) {
  NoInterrupt quiet;
  int step = 0;
  if (Errno rc = setVMIDOnDev(dev.c_str(), true, &step)) fail(r, rc, step);
  uint8_t desc[NSD_DESC_LEN];
  clearedDesc(dev, desc);
  int64_t size = 0;
  if (Errno rc = setDescOnDev(dev.c_str(), desc, &size, &step)) fail(r, rc, step);
  recordHint(NsdId(), dev);
}

// -n and -N.
[[noreturn]] void prepare(Result& r, const std::string& dev, bool force) {
  NsdId old;
  int64_t size = 0;
  int step = 0;
  if (Errno rc = getPvidOnDev(dev.c_str(), &old, &size, &step)) fail(r, rc, step);
  r.size = long(size);
  if (!old.isZero() && !force) {
    r.id = idText(old);
    r.state = "old";
    finish(r);
  }
  if (force) {
    r.extra = old.isZero() ? "" : idText(old);
    clearId(r, dev);
  }
  uint32_t seq = 0;
  int detail = 0;
  if (Errno rc = nextSequence(&seq, &detail)) fail(r, rc, detail);
  const NsdId id = newId(seq);
  r.id = idText(id);
  uint8_t desc[NSD_DESC_LEN];
  buildNsdDesc(id, dev.c_str(), time(nullptr), desc);
  {
    NoInterrupt quiet;
    int64_t ignored = 0;
    if (Errno rc = setDescOnDev(dev.c_str(), desc, &ignored, &step)) fail(r, rc, step);
    if (Errno rc = setVMIDOnDev(dev.c_str(), false, &step)) fail(r, rc, step);
  }
  recordHint(id, dev);
  r.state = "new";
  if (force && r.extra.empty()) r.extra = " ";
  finish(r);
}

// ---- paxos sectors ----------------------------------------------------------------

// The paxos area's first sector from the NSD descriptor; a descriptor that
// names none gets the standard area written into it.
Errno paxosFirst(int fd, int64_t* first, int* detail) {
  uint8_t desc[NSD_DESC_LEN];
  if (pread(fd, desc, sizeof desc, NSD_DESC_OFFSET) != ssize_t(sizeof desc))
    return *detail = DetailPaxosRead, errno != 0 ? Errno(errno) : Errno(E_IO);
  uint32_t f = getBE32(desc + nsddesc::PaxosFirst);
  if (f == 0) {
    f = NSD_PAXOS_FIRST;
    putBE32(desc + nsddesc::PaxosFirst, f);
    putBE32(desc + nsddesc::PaxosCount, NSD_PAXOS_COUNT);
    putBE32(desc + nsddesc::Checksum, CalcChecksum(desc, NSD_DESC_LEN, nsddesc::Checksum));
    NoInterrupt quiet;
    if (pwrite(fd, desc, sizeof desc, NSD_DESC_OFFSET) != ssize_t(sizeof desc) || fsync(fd) != 0)
      return *detail = DetailPaxosWrite, Errno(errno);
  }
  *first = f;
  return E_OK;
}

Errno writeSector(int fd, int64_t sector, const PaxosSector& s) {
  char buf[PAXOS_SECTOR_SIZE];
  encodePaxosSector(s, buf);
  NoInterrupt quiet;
  if (pwrite(fd, buf, sizeof buf, off_t(sector) * PAXOS_SECTOR_SIZE) != ssize_t(sizeof buf) ||
      fsync(fd) != 0)
    return errno != 0 ? Errno(errno) : Errno(E_IO);
  return E_OK;
}

// -q: a fresh sector for each listed node. With onlyNew (-w), sectors of
// nodes not listed become free and listed nodes that hold one keep it.
[[noreturn]] void initPaxos(Result& r, const std::string& dev, std::vector<int32_t> nodes, bool onlyNew) {
  const int fd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "open failed with err %d\n", errno);
    fail(r, errno, DetailPaxosOpen);
  }
  int64_t first = 0;
  int detail = 0;
  if (Errno rc = paxosFirst(fd, &first, &detail)) fail(r, rc, detail);
  PaxosSector sectors[PAXOS_VOTERS];
  if (onlyNew) {
    char area[PAXOS_DATA_SIZE];
    const ssize_t n = pread(fd, area, sizeof area, off_t(first) * PAXOS_SECTOR_SIZE);
    if (n != ssize_t(sizeof area)) {
      const int e = n < 0 ? errno : E_IO;
      fprintf(stderr, "rdwrDisk failed to disk %s, errno %d, rc %d\n", dev.c_str(), e, int(n));
      fail(r, e, DetailPaxosRead);
    }
    std::vector<int32_t> fresh;
    for (int k = 0; k < PAXOS_VOTERS; k++) {
      sectors[k] = decodePaxosSector(area + k * PAXOS_SECTOR_SIZE);
      bool listed = false;
      for (int32_t nn : nodes) listed |= nn == sectors[k].nn;
      if (sectors[k].nn != -1 && !listed) sectors[k] = freshPaxosSector();
    }
    // A listed node that holds a sector is passed over once, silently.
    for (int k = 0; k < PAXOS_VOTERS; k++)
      for (size_t i = 0; i < nodes.size(); i++)
        if (sectors[k].nn != -1 && nodes[i] == sectors[k].nn) {
          nodes.erase(nodes.begin() + long(i));
          break;
        }
  } else {
    for (PaxosSector& s : sectors) s = freshPaxosSector();
  }
  for (int32_t nn : nodes) {
    int free = -1;
    bool held = false;
    for (int k = PAXOS_VOTERS - 1; k >= 0; k--) {
      held |= sectors[k].nn == nn;
      if (sectors[k].nn == -1) free = k;
    }
    if (held) {
      printf("node %d already on disk\n", nn);
      continue;
    }
    if (free < 0) {
      printf("Don't have space for nodes %d and more\n", nn);
      fail(r, E_NOSPC, DetailPaxosNoSpace);
    }
    sectors[free] = freshPaxosSector(nn);
    if (Errno rc = writeSector(fd, first + free, sectors[free])) {
      fprintf(stderr, "write failed to disk %s, errno %d\n", dev.c_str(), rc);
      fail(r, rc, onlyNew ? DetailPaxosSectorWrite : DetailPaxosWrite);
    }
  }
  close(fd);
  finish(r);
}

std::string ballotText(const BallotNum& b) {
  char t[32];
  snprintf(t, sizeof t, "<%d:%u>", b.num, b.seq);
  return t;
}

// Prints the sectors of one file; false with *rc set when a read failed.
bool listSectors(const std::string& path, int64_t offset, Errno* rc) {
  printf("PaxosInfo from '%s'\n", path.c_str());
  printf("       -------- committed --------  -------- pending ----------  -- challenge -\n");
  printf(" node  vote  seq     mbal      bal  vote  seq     mbal      bal  chal node  rsp\n");
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return *rc = errno, false;
  for (int k = 0; k < PAXOS_VOTERS; k++) {
    char buf[PAXOS_SECTOR_SIZE];
    if (pread(fd, buf, sizeof buf, offset + off_t(k) * PAXOS_SECTOR_SIZE) != ssize_t(sizeof buf)) {
      *rc = errno != 0 ? Errno(errno) : Errno(E_IO);
      close(fd);
      return false;
    }
    const PaxosSector s = decodePaxosSector(buf);
    if (s.magic != PAXOS_MAGIC) {
      printf("Not valid paxos sector ind %d, magic 0x%x:0x%x\n", k, PAXOS_MAGIC, s.magic);
      continue;
    }
    printf("%5d", s.nn);
    for (const DBlock* b : {&s.committed, &s.pending})
      printf(" %5d %4d %8s %8s", b->vote, b->seq, ballotText(b->mbal).c_str(),
             ballotText(b->bal).c_str());
    printf("  %4d %4d %4d\n", s.cr.challengeResponse, s.cr.challengeNode, s.cr.response);
  }
  close(fd);
  return true;
}

[[noreturn]] void listPaxos(Result& r, const std::string& dev) {
  Errno rc = E_OK;
  if (!listSectors(dev, off_t(NSD_PAXOS_FIRST) * PAXOS_SECTOR_SIZE, &rc))
    fail(r, rc, DetailPaxosWrite);
  if (!listSectors(sysPaths().gen("BallotFile"), 0, &rc)) fail(r, rc, DetailPaxosWrite);
  finish(r);
}

bool parseNodes(const char* text, std::vector<int32_t>* out) {
  const char* p = text;
  while (*p != '\0') {
    char* end = nullptr;
    errno = 0;
    const long v = strtol(p, &end, 10);
    if (end == p || errno != 0 || v < 0 || v > INT32_MAX) return false;
    out->push_back(int32_t(v));
    p = end;
    if (*p == ',') p++;
    else if (*p != '\0') return false;
  }
  return !out->empty();
}

}  // namespace

int main(int argc, char** argv) {
  // Device discovery runs its scripts through the child table, which this
  // process keeps for itself: nothing of it goes to shared memory.
  SharedSegmentValid = 0;
  SCN.classInit();
  Result r;
  std::string device, idArg, type, nodeList;
  char action = 0;  // 'n', 'N', 's', 'S' or 'p' / 'z' with an id
  bool onlyNew = false, list = false, haveNodes = false;
  opterr = 0;
  for (int c; (c = getopt(argc, argv, "n:N:p:z:t:sSm:d:q:wflh?")) != -1;) {
    switch (c) {
      case 'n':
      case 'N':
        if (!device.empty()) fail(r, E_INVAL, DetailTwoDevices);
        if (strlen(optarg) > MaxDeviceLen) fail(r, E_INVAL, DetailLongDevice);
        device = optarg;
        action = char(c);
        break;
      case 'p':
      case 'z':
        if (!idArg.empty()) fail(r, E_INVAL, DetailTwoIds);
        if (strlen(optarg) > MaxIdLen) fail(r, E_INVAL, DetailLongId);
        idArg = optarg;
        action = char(c);
        break;
      case 't':
        type = strcmp(optarg, "zdisk") == 0 ? "generic" : std::string(optarg).substr(0, 11);
        break;
      case 's':
      case 'S':
        action = char(c);
        break;
      case 'q':
        if (std::vector<int32_t> check; !parseNodes(optarg, &check))
          fail(r, E_INVAL, DetailCombination);
        nodeList = optarg;
        haveNodes = true;
        break;
      case 'w':
        onlyNew = true;
        break;
      case 'l':
        list = true;
        break;
      case 'h':
        usage();
        fail(r, E_INVAL, DetailUsage);
      case '?':
        if (optopt == '?' || optopt == 0) {
          usage();
          fail(r, E_INVAL, DetailUsage);
        }
        fail(r, E_INVAL, DetailBadOption);
      default:
        // Moving a file-system descriptor (-m, -d, -f) is refused.
        fail(r, E_INVAL, DetailBadOption);
    }
  }
  if (optind != argc || action == 0) fail(r, E_INVAL, DetailCombination);
  r.device = device;
  switch (action) {
    case 'n':
    case 'N':
      if (haveNodes || list) fail(r, E_INVAL, DetailCombination);
      r.device = devicePath(device);
      prepare(r, r.device, action == 'N');
    case 's':
    case 'S': {
      int step = 0;
      if (Errno rc = listAllNsds(stdout, &step, action == 'S')) fail(r, rc, step);
      finish(r);
    }
    default:
      break;
  }
  NsdId id;
  if (type.empty() || !NsdId::parse(idArg.c_str(), &id) || (action == 'z' && (haveNodes || list)) ||
      (haveNodes && list))
    fail(r, E_INVAL, DetailCombination);
  r.id = idText(id);
  char dev[256];
  int64_t size = 0;
  int step = 0;
  if (Errno rc = findDiskForPvid(dev, sizeof dev, id, &size, type.c_str(), &step))
    fail(r, rc, step);
  r.device = dev;
  r.size = long(size);
  r.state = "old";
  if (action == 'z') {
    clearId(r, dev);
    finish(r);
  }
  if (haveNodes) {
    std::vector<int32_t> nodes;
    parseNodes(nodeList.c_str(), &nodes);
    initPaxos(r, dev, nodes, onlyNew);
  }
  if (list) listPaxos(r, dev);
  finish(r);
}
