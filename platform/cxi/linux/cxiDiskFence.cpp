// The fence tables of disk files: this node's gate on every write, the
// fence and admission of a node, and the tables attached to open disks.
//
// Locks: tableLock and a table's holders mutex are never held together; a
// write's byte-range lock is taken and given back under the holders mutex.

#include "platform/cxi/cxiDiskFence.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

// The writes of this process in progress on one table, per node they act
// for. A byte-range lock of an open file description is one lock however
// often it is taken, and the first unlock ends it: the first write of a node
// takes its byte, the last gives it back.
struct CxiFenceHolders {
  int fd;
  std::mutex m;
  std::vector<std::pair<int32_t, int>> counts;  // (node, writes in progress)
  explicit CxiFenceHolders(int f) : fd(f) {}
  int& countOf(int32_t node) {
    for (auto& c : counts)
      if (c.first == node) return c.second;
    counts.emplace_back(node, 0);
    return counts.back().second;
  }
};

namespace {

constexpr char Fenced = 1;
constexpr char Admitted = 0;
constexpr int PollMs = 10;

struct Table {
  uint64_t devId;
  std::shared_ptr<CxiFenceHolders> holders;
  std::string path;
};

std::atomic<int32_t> myNode{-1};
std::atomic<bool (*)()> memberNow{nullptr};
// Set once any table is attached: until then a write costs one load.
std::atomic<bool> anyTable{false};
std::shared_mutex tableLock;
std::vector<Table> tables;

std::string tablePath(const char* path) { return std::string(path) + ".fence"; }

int openTable(const char* path) {
  return open(tablePath(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
}

bool inRange(int32_t node) { return node >= 0 && node < CXI_FENCE_NODES; }

// One byte-range lock on node's byte; F_OFD_SETLK(W) as cmd.
int lockByte(int fd, int32_t node, short type, int cmd) {
  struct flock l;
  memset(&l, 0, sizeof l);
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = node;
  l.l_len = 1;
  for (;;) {
    if (fcntl(fd, cmd, &l) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

std::shared_ptr<CxiFenceHolders> tableHolders(uint64_t devId) {
  std::shared_lock<std::shared_mutex> g(tableLock);
  for (const Table& t : tables)
    if (t.devId == devId) return t.holders;
  return nullptr;
}

Errno writeByte(int fd, int32_t node, char value) {
  if (pwrite(fd, &value, 1, node) != 1) return errno != 0 ? errno : E_IO;
  return fdatasync(fd) != 0 ? errno : E_OK;
}

}  // namespace

void cxiDiskFenceSetNode(int32_t node) { myNode.store(node, std::memory_order_release); }
int32_t cxiDiskFenceNode() { return myNode.load(std::memory_order_acquire); }
void cxiDiskFenceSetAdmission(bool (*isMember)()) { memberNow.store(isMember, std::memory_order_release); }

Errno cxiDiskFenceAttach(uint64_t devId, const char* path) {
  const int fd = openTable(path);
  if (fd < 0) return errno;
  {
    std::unique_lock<std::shared_mutex> g(tableLock);
    Table* found = nullptr;
    for (Table& t : tables)
      if (t.devId == devId) found = &t;
    if (found == nullptr) {
      tables.push_back(Table{devId, std::make_shared<CxiFenceHolders>(fd), path});
    } else if (found->path != path) {
      // The old descriptor stays open: a write may hold it still.
      *found = Table{devId, std::make_shared<CxiFenceHolders>(fd), path};
    } else {
      close(fd);
    }
    anyTable.store(true, std::memory_order_release);
  }
  const int32_t me = cxiDiskFenceNode();
  bool (*member)() = memberNow.load(std::memory_order_acquire);
  if (member == nullptr || !inRange(me) || !cxiDiskFenced(path, me) || !member()) return E_OK;
  return cxiDiskFenceSet(path, me, false);
}

Errno cxiDiskFenceSet(const char* path, int32_t node, bool fenced, int waitMs) {
  if (!inRange(node)) return E_INVAL;
  const int fd = openTable(path);
  if (fd < 0) return errno;
  // The node's writes in progress end first; a node stopped in the middle
  // of one holds its byte until it runs again or dies.
  int rc = 0;
  for (int waited = 0;; waited += PollMs) {
    rc = lockByte(fd, node, F_WRLCK, F_OFD_SETLK);
    if ((rc != EAGAIN && rc != EACCES) || waited >= waitMs) break;
    timespec t{0, PollMs * 1000000L};
    nanosleep(&t, nullptr);
  }
  Errno result = rc == EAGAIN || rc == EACCES ? Errno(E_BUSY) : Errno(rc);
  if (result == E_OK) {
    result = writeByte(fd, node, fenced ? Fenced : Admitted);
    lockByte(fd, node, F_UNLCK, F_OFD_SETLK);
  }
  close(fd);
  return result;
}

bool cxiDiskFenced(const char* path, int32_t node) {
  if (!inRange(node)) return false;
  const int fd = open(tablePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char b = Admitted;
  const bool fenced = pread(fd, &b, 1, node) == 1 && b == Fenced;
  close(fd);
  return fenced;
}

CxiFenceGate::CxiFenceGate(uint64_t devId) : CxiFenceGate(devId, cxiDiskFenceNode()) {}

CxiFenceGate::CxiFenceGate(uint64_t devId, int32_t me) {
  if (!anyTable.load(std::memory_order_acquire)) return;
  if (!inRange(me)) return;
  std::shared_ptr<CxiFenceHolders> h = tableHolders(devId);
  if (h == nullptr) return;
  {
    // A table that cannot be locked or read admits nobody.
    std::lock_guard<std::mutex> g(h->m);
    int& count = h->countOf(me);
    if (count == 0 && lockByte(h->fd, me, F_RDLCK, F_OFD_SETLKW) != 0) {
      admitted_ = false;
      return;
    }
    count++;
  }
  holders_ = std::move(h);
  node_ = me;
  char b = Fenced;
  const ssize_t got = pread(holders_->fd, &b, 1, me);
  // Past the end of the table: never fenced.
  admitted_ = got == 0 || (got == 1 && b != Fenced);
}

CxiFenceGate::~CxiFenceGate() {
  if (holders_ == nullptr) return;
  std::lock_guard<std::mutex> g(holders_->m);
  if (--holders_->countOf(node_) == 0) lockByte(holders_->fd, node_, F_UNLCK, F_OFD_SETLK);
}
