// One FUSE low-level session per mount, the module's slots behind its
// requests. The record of a mount (FuseMount) is the operating system's
// file system the module keeps as its kernel vfs; its inode table holds
// one entry per node id, the module's node stored with it, counting the
// kernel's lookups and the module's references.

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "classes/basic/ErrnoConv.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/LogAssert.h"
#include "classes/basic/Trace.h"
#include "platform/cxi/cxiFuse.h"
#include "platform/cxi/cxiKernel.h"
#include "platform/cxi/cxiNode.h"
#include "platform/cxi/cxiUio.h"

namespace {

// A slot's entry point while the table is held; 38 when it is empty. The
// tables' lock comes before a mount's own (FuseMount::use), as device calls
// hold it when they end a mount: the stages of an unmount call run under
// the call's hold (Tables::Held), those of the session's end take it.
using TablesHeld = cxiTablesShared;
enum class Tables { Take, Held };
template <typename Fn, typename... A>
Errno callSlotHeld(unsigned slot, A... args) {
  Fn fn = reinterpret_cast<Fn>(orvo_ops[slot]);
  if (fn == nullptr) return E_NOSYS;
  return fn(args...);
}
template <typename Fn, typename... A>
Errno callSlot(unsigned slot, A... args) {
  TablesHeld tables;
  return callSlotHeld<Fn>(slot, args...);
}
// Runs f with the tables held: taken here, or the caller's.
template <typename F>
auto withTables(Tables t, F f) {
  if (t == Tables::Held) {
    LOGASSERT(TablesHeld::heldHere());
    return f();
  }
  TablesHeld tables;
  return f();
}
void callVoidSlot(Tables t, unsigned slot, orvoVfsData_t* vfs) {
  withTables(t, [&] {
    if (auto fn = reinterpret_cast<OrvoVfsFn>(orvo_ops[slot])) fn(vfs);
  });
}

struct FuseMount;

// An entry of a mount's inode table (the OS inode), with the module's node
// (sized by the module) in the same allocation after it. Its counts and
// state change under the mount's m, which comes after the module's node
// locks: m is never held while the module is called.
struct OsInode {
  enum State { Filling, Live, Going, Freed };
  FuseMount* fm;
  fuse_ino_t ino;
  uint64_t lookups = 0;  // the kernel's: entry replies less forgets
  int64_t refs = 0;      // the module's counted references
  State state = Filling;

  static constexpr size_t NodeOffset = 64;
  cxiNode_t* node() { return reinterpret_cast<cxiNode_t*>(reinterpret_cast<char*>(this) + NodeOffset); }
  static OsInode* make(FuseMount* fm, fuse_ino_t ino, size_t nodeSize) {
    void* mem = std::calloc(1, NodeOffset + nodeSize);
    if (mem == nullptr) return nullptr;
    auto* i = new (mem) OsInode;
    i->fm = fm;
    i->ino = ino;
    i->node()->osNode = i;
    return i;
  }
  static void destroy(OsInode* i) {
    i->~OsInode();
    std::free(i);
  }
};
static_assert(sizeof(OsInode) <= OsInode::NodeOffset && OsInode::NodeOffset % alignof(std::max_align_t) == 0);

// Notifications of one kind to the kernel of a session, sent in order by a
// thread of their own. The kernel may wait, before it takes one, for locks
// a request being served holds: no request thread sends one, and no lock
// of the module or of the layer is held while one is sent. The mutex is
// innermost.
class Notifier {
 public:
  // No name: the attributes of inode ino; else the entry of name in
  // directory parent.
  struct Note {
    fuse_ino_t parent;
    fuse_ino_t ino;
    std::string name;
  };
  ~Notifier() { stop(); }
  void start(fuse_session* session) {
    std::lock_guard<std::mutex> g(m);
    se = session;
    running = true;
    thread = std::thread([this] { run(); });
  }
  // The note's number, for waitSent; 0 while no session is connected (its
  // kernel caches nothing).
  uint64_t post(Note n) {
    std::lock_guard<std::mutex> g(m);
    if (!running || stopping) return 0;
    q.push_back(std::move(n));
    more.notify_one();
    return ++posted;
  }
  // Until the note numbered seq has been sent, or the notifier stopped.
  void waitSent(uint64_t seq) {
    std::unique_lock<std::mutex> g(m);
    sentCv.wait(g, [&] { return sent >= seq || !running; });
  }
  // Notes not yet sent are dropped: the session ends.
  void stop() {
    {
      std::lock_guard<std::mutex> g(m);
      if (!running) return;
      stopping = true;
      more.notify_one();
    }
    thread.join();
    std::lock_guard<std::mutex> g(m);
    q.clear();
    running = stopping = false;
    sent = posted;
    sentCv.notify_all();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> g(m);
    for (;;) {
      more.wait(g, [&] { return stopping || !q.empty(); });
      if (stopping) return;
      Note n = std::move(q.front());
      q.pop_front();
      g.unlock();
      // -ENOENT: the kernel has forgotten the node or the name.
      if (n.name.empty())
        (void)fuse_lowlevel_notify_inval_inode(se, n.ino, -1, 0);
      else
        (void)fuse_lowlevel_notify_inval_entry(se, n.parent, n.name.c_str(), n.name.size());
      g.lock();
      sent++;
      sentCv.notify_all();
    }
  }
  std::mutex m;
  std::condition_variable more, sentCv;
  std::deque<Note> q;
  uint64_t posted = 0, sent = 0;
  bool running = false, stopping = false;
  fuse_session* se = nullptr;
  std::thread thread;
};

// A name the layer answered with a node, which a notification drops from
// the kernel's names.
struct EntryName {
  fuse_ino_t parent;
  std::string name;
};
// The names kept per node (hard links beyond them are answered uncached).
constexpr size_t MaxNamesPerNode = 16;

struct FuseMount {
  std::string fsName, mountPoint;
  fuse_session* se = nullptr;
  // The module's record, null once slot 42 freed it. A request uses it
  // under use held shared; the last stage takes use whole, so that no
  // request still served after a lazy detach finds it freed.
  orvoVfsData_t* vfs = nullptr;
  // Set, under use held whole, once slot 41 has unmounted the daemon's
  // side: requests find the mount stale, though vfs stays for slot 42.
  bool daemonUnmounted = false;
  std::shared_mutex use;
  std::mutex m;
  std::unordered_map<fuse_ino_t, OsInode*> nodes;
  std::condition_variable changed;  // an entry was filled or went
  // Entries the module freed (slot 36's or unCache's remove) whose memory
  // goes once the module is done with them: at the release's end, or with
  // the mount.
  std::vector<OsInode*> freed;
  // The names answered per node id, under m.
  std::unordered_map<fuse_ino_t, std::vector<EntryName>> names;
  // Attributes first, names on a thread of their own: a name's
  // notification may wait for a request in its directory, an attribute's
  // never does, so that a caller may wait for those.
  Notifier attrNotes, entryNotes;
  ~FuseMount() {
    for (OsInode* i : freed) OsInode::destroy(i);
  }
  // Who ends the mount, under m. An unmount call owns the end while it
  // runs (ending and byCall); the kernel's end of the session that comes
  // meanwhile is then left to it (kernelEnded), and the call finishes that
  // end when it stops short. Otherwise the session's end owns it. The one
  // that sees the other gone frees the record.
  bool ending = false;       // the unmount stages run, or have run
  bool byCall = false;       // an unmount call runs them
  bool kernelEnded = false;  // the kernel ended the session (destroy, or the loop's end)
  bool loopDone = false;
  // Slots 40 and 41 ran, and the kernel refused the detach: the session's
  // end runs slot 42 alone (ending stays set, so no call asks again).
  bool lastStageLeft = false;
  // Opens handed to the kernel whose close has not begun, by their
  // records, and closes running, under m. The kernel sends an open's
  // RELEASE after close(2) has returned, so a mount it finds idle may
  // still have closes on their way; an end that no RELEASE can follow (a
  // forced unmount, the kernel's end of the session) closes those left.
  struct OpenOut {
    orvoNode_t* node;
    int openFlags;  // as the module reads them
  };
  std::unordered_map<void*, OpenOut> opensOut;
  int closesRunning = 0;
  std::condition_variable opensChanged;
  // Passes of the flush thread that took the record from the mounts, under
  // mountsMutex: the record stays until they are done with it.
  int flushes = 0;
};

std::mutex mountsMutex;
std::map<std::string, FuseMount*> mounts;  // by mount point
std::condition_variable flushesDone;       // a pass let go of its mounts

// Threads of the sessions carry kernel thread ids as the layer's others do.
struct KernelThreadId {
  KernelThreadId() { cxiSetKernelThreadId(); }
  ~KernelThreadId() { cxiReleaseKernelThreadId(); }
};
void asKernelThread() { thread_local KernelThreadId id; }
// The calling thread serves a session's requests: it never waits for a
// notification.
thread_local bool servesRequests = false;

// An entry neither the kernel nor the module holds any more, under fm->m:
// it is going (busy for the module) and must be released.
bool goingLocked(OsInode* i) {
  if (i->state != OsInode::Live || i->lookups != 0 || i->refs != 0) return false;
  i->state = OsInode::Going;
  __atomic_store_n(&i->node()->busy, uint8_t(1), __ATOMIC_RELEASE);
  return true;
}

// The entry the kernel no longer refers to, to be released once fm->m is
// given up; null when it stays.
OsInode* forgetLocked(FuseMount* fm, fuse_ino_t ino, uint64_t n) {
  auto it = fm->nodes.find(ino);
  if (it == fm->nodes.end()) return nullptr;
  OsInode* i = it->second;
  i->lookups = n >= i->lookups ? 0 : i->lookups - n;
  // The root is the mount's own: the module lets go of it at the unmount.
  if (ino == FUSE_ROOT_ID) return nullptr;
  return goingLocked(i) ? i : nullptr;
}

// Slot 13 (36 at the unmount) for a going entry, under the tables; the
// entry leaves the table and its memory goes.
void releaseEntry(OsInode* i, bool dropped = true, bool awaited = false) {
  FuseMount* fm = i->fm;
  auto* node = reinterpret_cast<orvoNode_t*>(i->node());
  // The kernel's last reference gone: the daemon frees a removed file now,
  // told without a reply so that no FUSE thread waits for it, unless the
  // daemon unmounts next (awaited): the free must come first.
  ext_cred_t kernel{};
  if (dropped && orvo_ops[OrvoSlotInodeDelete] != nullptr)
    (void)callSlotHeld<OrvoInodeDeleteFn>(OrvoSlotInodeDelete, fm->vfs, node, awaited ? 0u : 1u, &kernel);
  else
    callSlotHeld<OrvoReleFn>(OrvoSlotRele, fm->vfs, node);
  {
    std::lock_guard<std::mutex> g(fm->m);
    auto f = std::find(fm->freed.begin(), fm->freed.end(), i);
    if (f != fm->freed.end()) fm->freed.erase(f);
    auto it = fm->nodes.find(i->ino);
    if (it != fm->nodes.end() && it->second == i) {
      fm->nodes.erase(it);
      fm->names.erase(i->ino);
    }
  }
  fm->changed.notify_all();
  OsInode::destroy(i);
}

// Entries handed back to the module, under the mount's use held shared.
void releaseNodes(FuseMount* fm, const std::vector<OsInode*>& nodes) {
  if (nodes.empty()) return;
  TablesHeld tables;
  std::shared_lock<std::shared_mutex> g(fm->use);
  for (OsInode* i : nodes)
    if (i != nullptr) releaseEntry(i);
}

// Slot 42: the module's record goes once no request uses it.
void finishMount(Tables t, FuseMount* fm) {
  withTables(t, [fm] {
    std::unique_lock<std::shared_mutex> g(fm->use);
    // The nodes the kernel still held, and the root, go back before the
    // record does.
    std::vector<OsInode*> held;
    {
      std::lock_guard<std::mutex> n(fm->m);
      for (auto& [ino, i] : fm->nodes)
        if (i->state == OsInode::Live) {
          i->state = OsInode::Going;
          __atomic_store_n(&i->node()->busy, uint8_t(1), __ATOMIC_RELEASE);
          held.push_back(i);
        }
    }
    for (OsInode* i : held) releaseEntry(i, false);
    if (auto fn = reinterpret_cast<OrvoVfsFn>(orvo_ops[OrvoSlotFinishUnmount])) fn(fm->vfs);
    fm->vfs = nullptr;
  });
}

// The last stage; the table's entries went with the mount.
void lastStage(Tables t, FuseMount* fm) { finishMount(t, fm); }

void closeOpensLeft(FuseMount* fm);

// Slots 40, 41 (forced) and 42, with no notification: the connection may
// be gone.
void endStages(Tables t, FuseMount* fm) {
  withTables(t, [fm] { closeOpensLeft(fm); });
  callVoidSlot(t, OrvoSlotUncache, fm->vfs);
  const Errno rc = withTables(t, [fm] { return callSlotHeld<OrvoUnmountFn>(OrvoSlotUnmount, fm->vfs, 1); });
  TRACE(TRC_KERNEL, 2, TRC_VFS_UNMOUNT, 1u, static_cast<uint32_t>(rc));
  lastStage(t, fm);
}

// The kernel's end of the session (or a session that never served): the
// stages run once per mount, here unless an unmount call owns the end;
// after a refused detach only the last is left.
void endMount(FuseMount* fm) {
  bool lastOnly;
  {
    std::lock_guard<std::mutex> g(fm->m);
    fm->kernelEnded = true;
    fm->opensChanged.notify_all();
    if (fm->ending && !fm->lastStageLeft) return;
    lastOnly = fm->lastStageLeft;
    fm->lastStageLeft = false;
    fm->ending = true;
  }
  if (lastOnly)
    lastStage(Tables::Take, fm);
  else
    endStages(Tables::Take, fm);
}

// The record leaves the mounts; a pass of the flush thread that took it
// before is done with it on the return, so that it may go.
void forgetMount(FuseMount* fm) {
  std::unique_lock<std::mutex> g(mountsMutex);
  auto it = mounts.find(fm->mountPoint);
  if (it != mounts.end() && it->second == fm) mounts.erase(it);
  flushesDone.wait(g, [fm] { return fm->flushes == 0; });
}

void opInit(void*, fuse_conn_info* conn) {
  conn->want |= conn->capable & (FUSE_CAP_EXPORT_SUPPORT | FUSE_CAP_DONT_MASK);
  // The module decides on the privilege bits of a write, and ACLs are its
  // own checks: the kernel's would add default_permissions.
  conn->want &= ~(FUSE_CAP_HANDLE_KILLPRIV | FUSE_CAP_POSIX_ACL);
  // A truncating open comes as an open and then a SETATTR of the size:
  // one truncation serves it, truncate and ftruncate alike.
  conn->want &= ~FUSE_CAP_ATOMIC_O_TRUNC;
}

void opDestroy(void* userdata) { endMount(static_cast<FuseMount*>(userdata)); }

void opStatfs(fuse_req_t req, fuse_ino_t) {
  auto* fm = static_cast<FuseMount*>(fuse_req_userdata(req));
  cxiStatfs_t s{};
  Errno rc;
  {
    TablesHeld tables;
    std::shared_lock<std::shared_mutex> g(fm->use);
    rc = fm->vfs && !fm->daemonUnmounted ? callSlotHeld<OrvoStatfsFn>(OrvoSlotStatfs, fm->vfs, &s)
                                         : Errno(E_STALE);
  }
  if (rc != E_OK) {
    fuse_reply_err(req, cxiSlotErrno(OrvoSlotStatfs, rc));
    return;
  }
  struct statvfs out = cxiStatfsToStatvfs(s);
  fuse_reply_statfs(req, &out);
}

// The module's node of a node id, under the request's holds: false when
// the kernel holds no lookup of it or the mount is gone.
bool nodeOf(FuseMount* fm, fuse_ino_t ino, cxiNode_t** node) {
  std::lock_guard<std::mutex> n(fm->m);
  auto it = fm->nodes.find(ino);
  if (it == fm->nodes.end() || it->second->state != OsInode::Live) return false;
  *node = it->second->node();
  return true;
}

// Slot 30 for a node id: 116 for one the kernel holds no lookup of, or a
// mount that is gone.
// call(node) with the module's node of a node id, under the tables and the
// mount's use: 116 for an id the kernel holds no lookup of, or a mount that
// is gone.
template <typename Call>
Errno onNode(FuseMount* fm, fuse_ino_t ino, Call call) {
  TablesHeld tables;
  std::shared_lock<std::shared_mutex> g(fm->use);
  cxiNode_t* node = nullptr;
  if (!nodeOf(fm, ino, &node) || fm->vfs == nullptr || fm->daemonUnmounted) return E_STALE;
  return call(reinterpret_cast<orvoNode_t*>(node));
}

Errno attrsOf(FuseMount* fm, fuse_ino_t ino, cxiVattr_t* va) {
  return onNode(fm, ino, [&](orvoNode_t* node) {
    return callSlotHeld<OrvoGetattrFn>(OrvoSlotGetattr, fm->vfs, node, va, 0);
  });
}

// How long the kernel may keep what it was told of a file: until the
// daemon's invalidation, which comes before any change another node or the
// daemon makes, or this bound.
constexpr double CacheSeconds = 10.0;

// Attributes the kernel may keep: those of a file without an ACL, whose
// stat no check but the walk's search guards. Those of an entry reply are
// not kept: the kernel may make the inode after an invalidation that
// found none, and only a GETATTR of an inode it has is told apart from a
// later invalidation.
double attrTimeoutOf(const cxiVattr_t& va) { return (va.attrFlags & CXI_ATTR_HAS_ACL) ? 0.0 : CacheSeconds; }

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  auto* fm = static_cast<FuseMount*>(fuse_req_userdata(req));
  cxiVattr_t va{};
  Errno rc = attrsOf(fm, ino, &va);
  if (rc != E_OK) {
    fuse_reply_err(req, cxiSlotErrno(OrvoSlotGetattr, rc));
    return;
  }
  const struct stat st = cxiVattrToStat(va);
  fuse_reply_attr(req, &st, attrTimeoutOf(va));
}

// The caller of a request as the module checks it, held for the request.
struct CallerCred : cxiCallerCred {
  explicit CallerCred(fuse_req_t req)
      : cxiCallerCred(fuse_req_ctx(req)->uid, fuse_req_ctx(req)->gid,
                      [req](int room, gid_t* list) { return fuse_req_getgroups(req, room, list); }) {}
};

// A caller whose credential could not be had is answered here, refused.
bool refusedCaller(fuse_req_t req, const CallerCred& cred) {
  if (cred.rc() == E_OK) return false;
  fuse_reply_err(req, cred.rc());
  return true;
}

// Whether the caller may read a file of these attributes, by its mode bits
// as the system's own check reads them: the owner's, a group's the caller
// is in, or the others'; the superuser always. A caller whose groups
// cannot be read is refused.
bool mayRead(fuse_req_t req, const cxiVattr_t& va) {
  const fuse_ctx* c = fuse_req_ctx(req);
  if (c->uid == 0) return true;
  if (c->uid == va.uid) return (va.mode & S_IRUSR) != 0;
  CallerCred cred(req);
  if (cred.rc() != E_OK) return false;
  const bool inGroup = cxiIsGroupmember(va.gid, nullptr, cred.get());
  return (va.mode & (inGroup ? S_IRGRP : S_IROTH)) != 0;
}

// Slot 31 for a node id: the module's check of access (4 read, 2 write, 1
// execute or search) for the request's caller, by the file's mode bits or
// its ACL; 38 when the module has no such slot.
Errno moduleAccess(FuseMount* fm, fuse_ino_t ino, fuse_req_t req, int access) {
  CallerCred cred(req);
  if (cred.rc() != E_OK) return cred.rc();
  return onNode(fm, ino, [&](orvoNode_t* node) {
    return callSlotHeld<OrvoAccessFn>(OrvoSlotAccess, fm->vfs, node, access, 0, cred.get());
  });
}

// The errno of a request whose ENOSYS the kernel takes as "this file
// system never serves it": every later OPEN, OPENDIR or CREATE would then
// succeed without the module (opens without a record), every ACCESS
// without a check and every FSYNC without writing anything. What the
// module cannot do for one call is refused as not supported for that call
// only.
int oneCallErrno(int e) { return e == ENOSYS ? EOPNOTSUPP : e; }

// ACCESS (access(2)) through slot 31; F_OK asks only that the file is there.
void opAccess(fuse_req_t req, fuse_ino_t ino, int mask) {
  auto* fm = static_cast<FuseMount*>(fuse_req_userdata(req));
  if ((mask & ~(R_OK | W_OK | X_OK)) != 0) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  fuse_reply_err(req, oneCallErrno(cxiSlotErrno(OrvoSlotAccess, moduleAccess(fm, ino, req, mask))));
}

// A directory open keeps no record: the read check is made here, before it
// opens, by the module (the directory's ACL counts), or by the mode bits of
// its attributes where the module has no access check.
void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto* fm = static_cast<FuseMount*>(fuse_req_userdata(req));
  cxiVattr_t va{};
  Errno rc = attrsOf(fm, ino, &va);
  // Without the attributes (a stale mount) the open stands: every read of
  // the directory answers the same error, so nothing is shown unchecked.
  if (rc != E_OK) rc = E_OK;
  else if ((va.mode & S_IFMT) != S_IFDIR) rc = E_NOTDIR;
  else if (orvo_ops[OrvoSlotAccess] == nullptr) rc = mayRead(req, va) ? E_OK : E_ACCES;
  else rc = cxiSlotErrno(OrvoSlotAccess, moduleAccess(fm, ino, req, 4));
  if (rc != E_OK) {
    fuse_reply_err(req, oneCallErrno(rc));
    return;
  }
  fi->fh = 0;
  fuse_reply_open(req, fi);
}

void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

// The reply of one READDIR. The kernel wants with each entry the offset of
// the entry after it, slot 32's fill routine gets each entry's own: one
// entry is held back until the next one (or the end) gives its offset. An
// entry that does not fit is not written and is offered again at the next
// call, which starts at the offset of the last one written.
struct DirFill {
  fuse_req_t req = nullptr;
  std::vector<char> buf;
  size_t used = 0;
  bool holding = false;
  bool full = false;
  std::string name;
  struct stat st {};

  // The held entry written with off: false when it does not fit.
  bool writeHeld(long long off) {
    const size_t need = fuse_add_direntry(req, nullptr, 0, name.c_str(), nullptr, 0);
    if (used + need > buf.size()) return false;
    fuse_add_direntry(req, buf.data() + used, buf.size() - used, name.c_str(), &st, off);
    used += need;
    holding = false;
    return true;
  }
  static int fill(void* ctx, const char* n, int len, long long cookie, unsigned long ino, unsigned modeType) {
    auto* f = static_cast<DirFill*>(ctx);
    if (f->full) return -1;
    if (f->holding && !f->writeHeld(cookie)) {
      f->full = true;
      return -1;
    }
    f->name.assign(n, static_cast<size_t>(len));
    f->st = {};
    f->st.st_ino = ino;
    f->st.st_mode = modeType;
    f->holding = true;
    return 0;
  }
};

void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  auto* fm = static_cast<FuseMount*>(fuse_req_userdata(req));
  DirFill f;
  f.req = req;
  f.buf.resize(size);
  long long next = off;
  Errno rc = E_STALE;
  {
    TablesHeld tables;
    std::shared_lock<std::shared_mutex> g(fm->use);
    cxiNode_t* node = nullptr;
    if (nodeOf(fm, ino, &node) && fm->vfs && !fm->daemonUnmounted)
      rc = callSlotHeld<OrvoReaddirFn>(OrvoSlotReaddir, fm->vfs, reinterpret_cast<orvoNode_t*>(node),
                                       static_cast<void*>(&f), &DirFill::fill, &next, 0u);
  }
  if (rc != E_OK) {
    fuse_reply_err(req, cxiSlotErrno(OrvoSlotReaddir, rc));
    return;
  }
  if (f.holding && !f.full) f.writeHeld(next);
  fuse_reply_buf(req, f.buf.data(), f.used);
}

void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t n) {
  auto* fm = static_cast<FuseMount*>(fuse_req_userdata(req));
  std::vector<OsInode*> gone;
  {
    std::lock_guard<std::mutex> g(fm->m);
    gone.push_back(forgetLocked(fm, ino, n));
  }
  if (gone[0] == nullptr) gone.clear();
  releaseNodes(fm, gone);
  fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  auto* fm = static_cast<FuseMount*>(fuse_req_userdata(req));
  std::vector<OsInode*> gone;
  {
    std::lock_guard<std::mutex> g(fm->m);
    for (size_t i = 0; i < count; i++)
      if (OsInode* n = forgetLocked(fm, forgets[i].ino, forgets[i].nlookup)) gone.push_back(n);
  }
  releaseNodes(fm, gone);
  fuse_reply_none(req);
}

// A node id per file of the mount: its inode number, with a snapshot's id
// above it; the mount's root directory (inode 3 of the active file
// system) is the root id, and an inode 1 moves out of its way.
fuse_ino_t nodeIdOf(const cxiIGetArg_t& r) {
  constexpr uint32_t RootInode = 3;
  if (r.snapId == 0 && r.inodeNum == RootInode) return FUSE_ROOT_ID;
  if (r.snapId == 0 && r.inodeNum == FUSE_ROOT_ID) return (fuse_ino_t(0xFFFFFFFFu) << 32) | FUSE_ROOT_ID;
  return (fuse_ino_t(static_cast<uint32_t>(r.snapId)) << 32) | r.inodeNum;
}

// The kernel's entry of a looked-up or created file, neither the name nor
// its attributes kept (see attrTimeoutOf). A name is asked for again at
// every use: a directory whose search permission the daemon takes away
// (an ACL or mode changed here or on another node) would otherwise leave
// the kernel walking through names it kept, with no check, until their
// notification arrives, and that cannot be waited for while the changer
// holds the file a lookup in the directory waits for.
fuse_entry_param entryOf(fuse_ino_t ino, const cxiVattr_t& va) {
  fuse_entry_param e{};
  e.ino = ino;
  e.generation = va.generation;
  e.attr = cxiVattrToStat(va);
  e.attr_timeout = 0.0;
  e.entry_timeout = 0.0;
  return e;
}

// The module's counted reference on a node it handed out (slot 37 or 34)
// becomes one kernel lookup of its entry (none for the root, the mount's
// own); the entry's node id. Under the tables and the mount's use.
// The name is recorded with the entry, for the notifications that drop it.
fuse_ino_t enterNode(FuseMount* fm, orvoNode_t* node, fuse_ino_t parent, const char* name) {
  auto* i = static_cast<OsInode*>(reinterpret_cast<cxiNode_t*>(node)->osNode);
  std::lock_guard<std::mutex> n(fm->m);
  if (i->ino != FUSE_ROOT_ID) i->lookups++;
  i->refs--;
  std::vector<EntryName>& kept = fm->names[i->ino];
  const bool named = std::any_of(kept.begin(), kept.end(),
                                 [&](const EntryName& e) { return e.parent == parent && e.name == name; });
  if (!named && kept.size() < MaxNamesPerNode) kept.push_back({parent, name});
  return i->ino;
}

// An entry reply the kernel did not take: its lookup is undone.
void undoEntry(FuseMount* fm, fuse_ino_t ino) {
  std::vector<OsInode*> gone;
  {
    std::lock_guard<std::mutex> g(fm->m);
    if (OsInode* n = forgetLocked(fm, ino, 1)) gone.push_back(n);
  }
  releaseNodes(fm, gone);
}

// An open's record handed to the kernel, which ends it with closeOpen;
// under the tables and the mount's use held since the slot made it, so
// that closeOpensLeft sees every open the module made.
void openHandedOut(FuseMount* fm, orvoNode_t* node, int openFlags, void* vinfo) {
  if (vinfo == nullptr) return;
  std::lock_guard<std::mutex> g(fm->m);
  fm->opensOut[vinfo] = {node, openFlags};
}

// Slot 22 for an open's record, under the tables and the mount's use. A
// record closeOpensLeft closed already has nothing left to end.
Errno closeOpen(FuseMount* fm, orvoNode_t* node, int openFlags, void* vinfo) {
  Errno rc = E_STALE;
  {
    TablesHeld tables;
    std::shared_lock<std::shared_mutex> g(fm->use);
    if (vinfo != nullptr) {
      std::lock_guard<std::mutex> n(fm->m);
      if (fm->opensOut.erase(vinfo) == 0) return E_OK;
      fm->closesRunning++;
    }
    if (fm->vfs != nullptr) rc = callSlotHeld<OrvoCloseFn>(OrvoSlotClose, fm->vfs, node, openFlags, vinfo, 1);
  }
  if (vinfo != nullptr) {
    std::lock_guard<std::mutex> g(fm->m);
    fm->closesRunning--;
    fm->opensChanged.notify_all();
  }
  return rc;
}

// The opens whose RELEASE will never come, closed through slot 22 before
// the daemon unmounts, and then the entries the kernel will never forget
// let go as its forget lets them go: otherwise their instances stay open
// there, and a removed file is never freed. The mount is stale from here
// on (also when the daemon then refuses to unmount): once the requests
// that were in it are out, none uses a record or an entry. The closes
// hold the use shared only, as a release's do, so that requests coming
// meanwhile get their 116 without waiting for the daemon. Under the
// tables.
void closeOpensLeft(FuseMount* fm) {
  std::unordered_map<void*, FuseMount::OpenOut> left;
  {
    std::unique_lock<std::shared_mutex> g(fm->use);
    fm->daemonUnmounted = true;
    std::lock_guard<std::mutex> n(fm->m);
    left.swap(fm->opensOut);
  }
  std::shared_lock<std::shared_mutex> g(fm->use);
  if (fm->vfs == nullptr) return;
  for (auto& [vinfo, open] : left)
    (void)callSlotHeld<OrvoCloseFn>(OrvoSlotClose, fm->vfs, open.node, open.openFlags, vinfo, 1);
  std::vector<OsInode*> held;
  {
    std::lock_guard<std::mutex> n(fm->m);
    fm->opensChanged.notify_all();
    for (auto& [ino, i] : fm->nodes)
      if (ino != FUSE_ROOT_ID && i->state == OsInode::Live) {
        i->lookups = 0;
        if (goingLocked(i)) held.push_back(i);
      }
  }
  for (OsInode* i : held) releaseEntry(i, true, true);
}

// The closes of opens the kernel has let go of, awaited before an unforced
// unmount tells the daemon: an unmount ahead of a file's close would leave
// the close undone. Bounded, so that a close the kernel never sends delays
// the unmount only.
void awaitCloses(FuseMount* fm) {
  constexpr auto Bound = std::chrono::seconds(60);
  std::unique_lock<std::mutex> g(fm->m);
  fm->opensChanged.wait_for(
      g, Bound, [fm] { return (fm->opensOut.empty() && fm->closesRunning == 0) || fm->kernelEnded; });
}

// LOOKUP through slot 37. A missing name is a plain error, not a cached
// negative entry: a name another node makes is seen at once.
void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto* fm = static_cast<FuseMount*>(fuse_req_userdata(req));
  CallerCred cred(req);
  if (refusedCaller(req, cred)) return;
  cxiVattr_t va{};
  orvoNode_t* found = nullptr;
  Errno rc = E_STALE;
  fuse_ino_t ino = 0;
  {
    TablesHeld tables;
    std::shared_lock<std::shared_mutex> g(fm->use);
    cxiNode_t* dir = nullptr;
    if (nodeOf(fm, parent, &dir) && fm->vfs != nullptr && !fm->daemonUnmounted)
      rc = callSlotHeld<OrvoLookupFn>(OrvoSlotLookup, fm->vfs, reinterpret_cast<orvoNode_t*>(dir), name, cred.get(),
                                      &found, &va);
    if (rc == E_OK) ino = enterNode(fm, found, parent, name);
  }
  if (rc != E_OK) {
    fuse_reply_err(req, cxiSlotErrno(OrvoSlotLookup, rc));
    return;
  }
  const fuse_entry_param e = entryOf(ino, va);
  if (fuse_reply_entry(req, &e) != 0) undoEntry(fm, e.ino);
}

// The module's open flags of an open's flags (with the create and
// exclusive bits the open carries).
int moduleOpenFlags(int flags) {
  int m = 0;
  switch (flags & O_ACCMODE) {
    case O_RDONLY: m = 0x1; break;
    case O_WRONLY: m = 0x2; break;
    default: m = 0x3; break;
  }
  if (flags & O_CREAT) m |= 0x40;
  if (flags & O_EXCL) m |= 0x80;
  if (flags & O_TRUNC) m |= 0x200;
  if (flags & O_APPEND) m |= 0x400;
  if (flags & O_NONBLOCK) m |= 0x800;
  if (flags & (O_SYNC | O_DSYNC)) m |= 0x1000;
  if (flags & O_DIRECT) m |= 0x4000;
  return m;
}

// A name made in parent by make (the slot that makes it, given the parent's
// node), after the module's check of write and search on parent: the made
// node's reference becomes one kernel lookup, *ino its id.
template <typename Make>
Errno makeInDir(FuseMount* fm, fuse_req_t req, fuse_ino_t parent, const char* name, Make make, orvoNode_t** made,
                fuse_ino_t* ino) {
  if (orvo_ops[OrvoSlotAccess] != nullptr)
    if (Errno rc = moduleAccess(fm, parent, req, 2 | 1)) return rc;
  TablesHeld tables;
  std::shared_lock<std::shared_mutex> g(fm->use);
  cxiNode_t* dir = nullptr;
  if (!nodeOf(fm, parent, &dir) || fm->vfs == nullptr || fm->daemonUnmounted) return E_STALE;
  const Errno rc = make(reinterpret_cast<orvoNode_t*>(dir));
  if (rc == E_OK) *ino = enterNode(fm, *made, parent, name);
  return rc;
}

// CREATE through slot 34: the file made and opened at once, after the
// module's check of write and search on the directory. The open's record
// is the kernel's file handle; RELEASE ends it. The new entry is as a
// looked-up one's.
void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  auto* fm = static_cast<FuseMount*>(fuse_req_userdata(req));
  CallerCred cred(req);
  if (refusedCaller(req, cred)) return;
  const unsigned umask = fuse_req_ctx(req)->umask;
  const int openFlags = moduleOpenFlags(fi->flags | O_CREAT);
  cxiVattr_t va{};
  orvoNode_t* made = nullptr;
  void* vinfo = nullptr;
  fuse_ino_t ino = 0;
  const Errno rc = makeInDir(
      fm, req, parent, name,
      [&](orvoNode_t* dir) {
        const Errno created = callSlotHeld<OrvoCreateFn>(OrvoSlotCreate, fm->vfs, dir, name,
                                                         static_cast<unsigned>(mode), umask, openFlags, cred.get(),
                                                         &made, &va, &vinfo);
        if (created == E_OK) openHandedOut(fm, made, openFlags, vinfo);
        return created;
      },
      &made, &ino);
  if (rc != E_OK) {
    fuse_reply_err(req, oneCallErrno(cxiSlotErrno(OrvoSlotCreate, rc)));
    return;
  }
  const fuse_entry_param e = entryOf(ino, va);
  fi->fh = reinterpret_cast<uint64_t>(vinfo);
  fi->direct_io = 1;
  if (fuse_reply_create(req, &e, fi) != 0) {
    // The kernel has no open and no entry: both are undone.
    closeOpen(fm, made, openFlags, vinfo);
    undoEntry(fm, e.ino);
  }
}

// A name made in parent through slot by call (given the mount, the
// parent's node, the caller, and the new node and attributes out); the
// reply is the kernel's entry of the new file, as a lookup's, or the
// slot's error.
template <typename Call>
void makeEntry(fuse_req_t req, fuse_ino_t parent, const char* name, OrvoSlot slot, Call call) {
  auto* fm = static_cast<FuseMount*>(fuse_req_userdata(req));
  CallerCred cred(req);
  if (refusedCaller(req, cred)) return;
  cxiVattr_t va{};
  orvoNode_t* made = nullptr;
  fuse_ino_t ino = 0;
  const Errno rc = makeInDir(
      fm, req, parent, name, [&](orvoNode_t* dir) { return call(fm, dir, cred.get(), &made, &va); }, &made, &ino);
  if (rc != E_OK) {
    fuse_reply_err(req, cxiSlotErrno(slot, rc));
    return;
  }
  const fuse_entry_param e = entryOf(ino, va);
  if (fuse_reply_entry(req, &e) != 0) undoEntry(fm, e.ino);
}

// UNLINK and RMDIR through slots 16 and 18, after the module's check of
// write and search on the parent. The victim's node comes from a lookup of
// its own, undone once the slot has answered; the sticky rule is the
// kernel's, checked before the request comes.
void removeIn(fuse_req_t req, fuse_ino_t parent, const char* name, unsigned slot) {
  auto* fm = static_cast<FuseMount*>(fuse_req_userdata(req));
  CallerCred cred(req);
  if (refusedCaller(req, cred)) return;
  Errno rc = orvo_ops[OrvoSlotAccess] != nullptr ? moduleAccess(fm, parent, req, 2 | 1) : E_OK;
  fuse_ino_t victim = 0;
  if (rc == E_OK) {
    TablesHeld tables;
    std::shared_lock<std::shared_mutex> g(fm->use);
    cxiNode_t* dir = nullptr;
    rc = E_STALE;
    if (nodeOf(fm, parent, &dir) && fm->vfs != nullptr && !fm->daemonUnmounted) {
      auto* d = reinterpret_cast<orvoNode_t*>(dir);
      cxiVattr_t va{};
      orvoNode_t* found = nullptr;
      rc = callSlotHeld<OrvoLookupFn>(OrvoSlotLookup, fm->vfs, d, name, cred.get(), &found, &va);
      if (rc == E_OK) {
        victim = enterNode(fm, found, parent, name);
        rc = callSlotHeld<OrvoRemoveFn>(slot, fm->vfs, found, d, name, cred.get());
      }
    }
  }
  if (victim != 0) undoEntry(fm, victim);
  fuse_reply_err(req, rc == E_OK ? 0 : cxiSlotErrno(slot, rc));
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) { removeIn(req, parent, name, OrvoSlotRemove); }
void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { removeIn(req, parent, name, OrvoSlotRmdir); }

// RENAME through slot 17, after the module's check of write and search on
// both parents. The moved file and the file the new name has now (none
// when the lookup finds none) come from lookups of their own, undone once
// the slot has answered. A rename with flags (no replace, exchange) is
// not served: EINVAL.
void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
              unsigned flags) {
  auto* fm = static_cast<FuseMount*>(fuse_req_userdata(req));
  if (flags != 0) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  CallerCred cred(req);
  if (refusedCaller(req, cred)) return;
  Errno rc = E_OK;
  if (orvo_ops[OrvoSlotAccess] != nullptr) {
    rc = moduleAccess(fm, parent, req, 2 | 1);
    if (rc == E_OK && newParent != parent) rc = moduleAccess(fm, newParent, req, 2 | 1);
  }
  fuse_ino_t moved = 0, replaced = 0;
  if (rc == E_OK) {
    TablesHeld tables;
    std::shared_lock<std::shared_mutex> g(fm->use);
    cxiNode_t *from = nullptr, *to = nullptr;
    rc = E_STALE;
    if (nodeOf(fm, parent, &from) && nodeOf(fm, newParent, &to) && fm->vfs != nullptr && !fm->daemonUnmounted) {
      auto* src = reinterpret_cast<orvoNode_t*>(from);
      auto* dst = reinterpret_cast<orvoNode_t*>(to);
      cxiVattr_t va{};
      orvoNode_t *found = nullptr, *existing = nullptr;
      rc = callSlotHeld<OrvoLookupFn>(OrvoSlotLookup, fm->vfs, src, name, cred.get(), &found, &va);
      if (rc == E_OK) {
        moved = enterNode(fm, found, parent, name);
        rc = callSlotHeld<OrvoLookupFn>(OrvoSlotLookup, fm->vfs, dst, newName, cred.get(), &existing, &va);
        if (rc == E_OK) replaced = enterNode(fm, existing, newParent, newName);
        else if (rc == E_NOENT) rc = E_OK;
      }
      if (rc == E_OK)
        rc = callSlotHeld<OrvoRenameFn>(OrvoSlotRename, fm->vfs, found, src, name, existing, dst, newName, cred.get());
    }
  }
  if (replaced != 0) undoEntry(fm, replaced);
  if (moved != 0) undoEntry(fm, moved);
  fuse_reply_err(req, rc == E_OK ? 0 : cxiSlotErrno(OrvoSlotRename, rc));
}

// MKDIR through slot 9.
void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  const unsigned umask = fuse_req_ctx(req)->umask;
  makeEntry(req, parent, name, OrvoSlotMkdir,
            [&](FuseMount* fm, orvoNode_t* dir, ext_cred_t* cred, orvoNode_t** made, cxiVattr_t* va) {
              return callSlotHeld<OrvoMkdirFn>(OrvoSlotMkdir, fm->vfs, dir, name, static_cast<unsigned>(mode),
                                               umask, cred, made, va);
            });
}

// MKNOD through slot 35. A device's number goes as the inode keeps it,
// major and minor in a byte each: one they do not fit is refused.
void opMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  const unsigned umask = fuse_req_ctx(req)->umask;
  const bool device = S_ISCHR(mode) || S_ISBLK(mode);
  if (device && (major(rdev) > 0xFF || minor(rdev) > 0xFF)) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  const uint64_t dev = device ? uint64_t{major(rdev)} << 8 | minor(rdev) : 0;
  makeEntry(req, parent, name, OrvoSlotMknod,
            [&](FuseMount* fm, orvoNode_t* dir, ext_cred_t* cred, orvoNode_t** made, cxiVattr_t* va) {
              return callSlotHeld<OrvoMknodFn>(OrvoSlotMknod, fm->vfs, dir, name, static_cast<unsigned>(mode),
                                               umask, dev, cred, made, va);
            });
}

// SYMLINK through slot 20.
void opSymlink(fuse_req_t req, const char* linkText, fuse_ino_t parent, const char* name) {
  makeEntry(req, parent, name, OrvoSlotSymlink,
            [&](FuseMount* fm, orvoNode_t* dir, ext_cred_t* cred, orvoNode_t** made, cxiVattr_t* va) {
              return callSlotHeld<OrvoSymlinkFn>(OrvoSlotSymlink, fm->vfs, dir, name, linkText, cred, made, va);
            });
}

// READLINK through slot 33, into a buffer that holds the longest text
// whole: the kernel gets it all.
void opReadlink(fuse_req_t req, fuse_ino_t ino) {
  auto* fm = static_cast<FuseMount*>(fuse_req_userdata(req));
  constexpr size_t LongestLinkText = 1023;
  char text[LongestLinkText + 1];
  size_t n = 0;
  Errno rc = E_STALE;
  {
    TablesHeld tables;
    std::shared_lock<std::shared_mutex> g(fm->use);
    cxiNode_t* node = nullptr;
    if (nodeOf(fm, ino, &node) && fm->vfs != nullptr && !fm->daemonUnmounted)
      rc = callSlotHeld<OrvoReadlinkFn>(OrvoSlotReadlink, fm->vfs, reinterpret_cast<orvoNode_t*>(node), text,
                                        LongestLinkText, &n);
  }
  if (rc != E_OK) {
    fuse_reply_err(req, cxiSlotErrno(OrvoSlotReadlink, rc));
    return;
  }
  text[n] = '\0';
  fuse_reply_readlink(req, text);
}

// LINK through slot 10: the new name's entry is the target's node, with
// the lookup the reply gives the kernel, as a lookup's.
void opLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* newName) {
  makeEntry(req, newParent, newName, OrvoSlotLink,
            [&](FuseMount* fm, orvoNode_t* dir, ext_cred_t* cred, orvoNode_t** bound, cxiVattr_t* va) {
              cxiNode_t* target = nullptr;
              if (!nodeOf(fm, ino, &target)) return Errno(E_STALE);
              return callSlotHeld<OrvoLinkFn>(OrvoSlotLink, fm->vfs, reinterpret_cast<orvoNode_t*>(target), dir,
                                              newName, cred, bound, va);
            });
}

// OPEN of an existing file through slot 11, after the module's check of
// what the flags ask (read, write; write for a truncate). The record is
// the kernel's file handle, as for a create.
void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto* fm = static_cast<FuseMount*>(fuse_req_userdata(req));
  CallerCred cred(req);
  if (refusedCaller(req, cred)) return;
  const int openFlags = moduleOpenFlags(fi->flags & ~(O_CREAT | O_EXCL));
  int access = 0;
  if (openFlags & 0x1) access |= 4;
  if (openFlags & (0x2 | 0x200)) access |= 2;
  Errno rc = orvo_ops[OrvoSlotAccess] != nullptr ? moduleAccess(fm, ino, req, access) : E_OK;
  void* vinfo = nullptr;
  cxiNode_t* node = nullptr;
  if (rc == E_OK) {
    rc = E_STALE;
    TablesHeld tables;
    std::shared_lock<std::shared_mutex> g(fm->use);
    if (nodeOf(fm, ino, &node) && fm->vfs != nullptr && !fm->daemonUnmounted)
      rc = callSlotHeld<OrvoOpenFn>(OrvoSlotOpen, fm->vfs, reinterpret_cast<orvoNode_t*>(node), openFlags, 0,
                                    static_cast<void*>(nullptr), &vinfo, cred.get());
    if (rc == E_OK) openHandedOut(fm, reinterpret_cast<orvoNode_t*>(node), openFlags, vinfo);
  }
  if (rc != E_OK) {
    fuse_reply_err(req, oneCallErrno(cxiSlotErrno(OrvoSlotOpen, rc)));
    return;
  }
  fi->fh = reinterpret_cast<uint64_t>(vinfo);
  fi->direct_io = 1;
  if (fuse_reply_open(req, fi) != 0) closeOpen(fm, reinterpret_cast<orvoNode_t*>(node), openFlags, vinfo);
}

// RELEASE through slot 22 with the open's record; an open without one
// (fh 0) has nothing to end.
void opRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto* fm = static_cast<FuseMount*>(fuse_req_userdata(req));
  void* vinfo = reinterpret_cast<void*>(fi->fh);
  Errno rc = E_OK;
  if (vinfo != nullptr) {
    cxiNode_t* node = nullptr;
    {
      TablesHeld tables;
      std::shared_lock<std::shared_mutex> g(fm->use);
      (void)nodeOf(fm, ino, &node);
    }
    rc = closeOpen(fm, reinterpret_cast<orvoNode_t*>(node), moduleOpenFlags(fi->flags), vinfo);
  }
  fuse_reply_err(req, cxiSlotErrno(OrvoSlotClose, rc));
}

// FLUSH: opens here write through to the daemon, nothing waits in the
// layer.
void opFlush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

// Slot 19 for a node id, one command.
Errno setattrOf(FuseMount* fm, fuse_ino_t ino, long command, long first, long second, long third,
                ext_cred_t* cred) {
  return onNode(fm, ino, [&](orvoNode_t* node) {
    return callSlotHeld<OrvoSetattrFn>(OrvoSlotSetattr, fm->vfs, node, command, first, second, third, cred);
  });
}

HiResTime hiResOf(const struct timespec& t) {
  return HiResTime(static_cast<unsigned>(t.tv_sec), static_cast<unsigned>(t.tv_nsec));
}

// The times of a SETATTR as slot 19's command: both now is all three now,
// which whoever may write the file may ask; an explicit time is the
// owner's (the other, when now, taken now); a single time now, stored as
// now, is again anyone's who may write.
Errno setTimesOf(FuseMount* fm, fuse_ino_t ino, const struct stat* attr, int toSet, ext_cred_t* cred) {
  const bool a = toSet & FUSE_SET_ATTR_ATIME, m = toSet & FUSE_SET_ATTR_MTIME;
  const bool aNow = toSet & FUSE_SET_ATTR_ATIME_NOW, mNow = toSet & FUSE_SET_ATTR_MTIME_NOW;
  if (a && aNow && m && mNow) return setattrOf(fm, ino, OrvoSetTimesNow, 0, 0, 0, cred);
  HiResTime now;
  cxiGetTOD(&now);
  const HiResTime at = aNow ? now : hiResOf(attr->st_atim), mt = mNow ? now : hiResOf(attr->st_mtim);
  const auto word = [](bool given, const HiResTime& t) { return given ? reinterpret_cast<long>(&t) : 0L; };
  if ((a && !aNow) || (m && !mNow)) return setattrOf(fm, ino, OrvoSetTimes, word(a, at), word(m, mt), 0, cred);
  return setattrOf(fm, ino, OrvoSetGivenTimes, word(a, at), word(m, mt), word(true, now), cred);
}

// A SETATTR's size: through the open's record with slot 27 (ftruncate;
// the kernel checked that it writes), else through slot 19 after the
// module's check of write (truncate, and a truncating open, whose kernel
// sends no record).
Errno truncateOf(FuseMount* fm, fuse_req_t req, fuse_ino_t ino, off_t size, fuse_file_info* fi,
                 ext_cred_t* cred) {
  if (size < 0) return E_INVAL;
  int64_t newSize = size;
  if (fi != nullptr && fi->fh != 0 && orvo_ops[OrvoSlotFtrunc] != nullptr)
    return onNode(fm, ino, [&](orvoNode_t* node) {
      return callSlotHeld<OrvoFtruncFn>(OrvoSlotFtrunc, fm->vfs, node, moduleOpenFlags(O_WRONLY), newSize,
                                        reinterpret_cast<void*>(fi->fh), cred, 1);
    });
  if (orvo_ops[OrvoSlotAccess] != nullptr)
    if (Errno rc = moduleAccess(fm, ino, req, 2)) return rc;
  return setattrOf(fm, ino, OrvoSetSize, reinterpret_cast<long>(&newSize), 0, 0, cred);
}

// SETATTR through slots 27 and 19, one command a change: the size first,
// then the owner (the kernel sends with it the mode it takes the set-id
// bits from), then the mode, then the times; the reply carries the
// attributes as GETATTR's.
void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi) {
  auto* fm = static_cast<FuseMount*>(fuse_req_userdata(req));
  CallerCred cred(req);
  if (refusedCaller(req, cred)) return;
  Errno rc = E_OK;
  if (toSet & FUSE_SET_ATTR_SIZE) rc = truncateOf(fm, req, ino, attr->st_size, fi, cred.get());
  if (rc == E_OK && (toSet & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))) {
    const long keep = ((toSet & FUSE_SET_ATTR_UID) ? 0L : long(OrvoKeepOwner)) |
                      ((toSet & FUSE_SET_ATTR_GID) ? 0L : long(OrvoKeepGroup));
    rc = setattrOf(fm, ino, OrvoSetOwner, keep, long(attr->st_uid), long(attr->st_gid), cred.get());
  }
  if (rc == E_OK && (toSet & FUSE_SET_ATTR_MODE))
    rc = setattrOf(fm, ino, OrvoSetMode, long(attr->st_mode & 07777), 0, 0, cred.get());
  if (rc == E_OK && (toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)))
    rc = setTimesOf(fm, ino, attr, toSet, cred.get());
  cxiVattr_t va{};
  if (rc == E_OK) rc = attrsOf(fm, ino, &va);
  if (rc != E_OK) {
    fuse_reply_err(req, cxiSlotErrno(OrvoSlotSetattr, rc));
    return;
  }
  const struct stat st = cxiVattrToStat(va);
  fuse_reply_attr(req, &st, attrTimeoutOf(va));
}

// FSYNC and FSYNCDIR through slot 7: the whole file, data and inode alike,
// whichever the caller asked.
void opFsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
  auto* fm = static_cast<FuseMount*>(fuse_req_userdata(req));
  CallerCred cred(req);
  if (refusedCaller(req, cred)) return;
  const Errno rc = onNode(fm, ino, [&](orvoNode_t* node) {
    return callSlotHeld<OrvoFsyncFn>(OrvoSlotFsync, fm->vfs, node, 0, cred.get());
  });
  fuse_reply_err(req, oneCallErrno(cxiSlotErrno(OrvoSlotFsync, rc)));
}

// The most a READ or WRITE asks at once (the kernel's own limit is far
// below): a larger size is refused before any memory is taken for it.
constexpr size_t MaxTransfer = size_t(16) << 20;

// Slot 28 or 29 for the open's record over uio, the open's flags as the
// module reads them.
Errno moveData(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, OrvoSlot slot, cxiUio_t* uio) {
  auto* fm = static_cast<FuseMount*>(fuse_req_userdata(req));
  CallerCred cred(req);
  if (cred.rc() != E_OK) return cred.rc();
  void* vinfo = reinterpret_cast<void*>(fi->fh);
  return onNode(fm, ino, [&](orvoNode_t* node) {
    return callSlotHeld<OrvoReadFn>(slot, fm->vfs, node, moduleOpenFlags(fi->flags), uio, vinfo, cred.get());
  });
}

// READ through slot 28 into a buffer of the request's size; the reply holds
// what the slot read (nothing at the end of the file).
void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  if (size > MaxTransfer || off < 0) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  std::unique_ptr<char[]> buf(new (std::nothrow) char[size > 0 ? size : 1]);
  if (!buf) {
    fuse_reply_err(req, ENOMEM);
    return;
  }
  cxiIovec_t iov;
  cxiUio_t uio;
  cxiUioInit(&uio, &iov, buf.get(), size, off);
  const Errno rc = moveData(req, ino, fi, OrvoSlotRead, &uio);
  if (rc != E_OK) {
    fuse_reply_err(req, cxiSlotErrno(OrvoSlotRead, rc));
    return;
  }
  fuse_reply_buf(req, buf.get(), size - size_t(uio.resid));
}

// WRITE through slot 29 from the request's own bytes; the reply counts what
// the slot wrote. The offset of an append is the module's (the file size),
// whatever the kernel's cached size said.
void opWrite(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t off, fuse_file_info* fi) {
  if (size > MaxTransfer || off < 0) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  cxiIovec_t iov;
  cxiUio_t uio;
  // The slot only reads the request's bytes.
  cxiUioInit(&uio, &iov, const_cast<char*>(data), size, off);
  const Errno rc = moveData(req, ino, fi, OrvoSlotWrite, &uio);
  if (rc != E_OK) {
    fuse_reply_err(req, cxiSlotErrno(OrvoSlotWrite, rc));
    return;
  }
  fuse_reply_write(req, size - size_t(uio.resid));
}

// Requests whose slot the module leaves empty are not handled: libfuse
// answers them with 38.
fuse_lowlevel_ops sessionOps() {
  fuse_lowlevel_ops ops{};
  ops.init = opInit;
  ops.destroy = opDestroy;
  ops.forget = opForget;
  ops.forget_multi = opForgetMulti;
  TablesHeld tables;
  if (orvo_ops[OrvoSlotStatfs]) ops.statfs = opStatfs;
  if (orvo_ops[OrvoSlotGetattr]) ops.getattr = opGetattr;
  if (orvo_ops[OrvoSlotGetattr] && orvo_ops[OrvoSlotLookup] && orvo_ops[OrvoSlotRele]) ops.lookup = opLookup;
  if (orvo_ops[OrvoSlotGetattr] && orvo_ops[OrvoSlotReaddir]) {
    ops.opendir = opOpendir;
    ops.releasedir = opReleasedir;
    ops.readdir = opReaddir;
  }
  if (orvo_ops[OrvoSlotAccess]) ops.access = opAccess;
  if (ops.lookup && orvo_ops[OrvoSlotCreate] && orvo_ops[OrvoSlotClose]) {
    ops.create = opCreate;
    ops.release = opRelease;
    ops.flush = opFlush;
    if (orvo_ops[OrvoSlotOpen]) ops.open = opOpen;
  }
  if (ops.lookup && orvo_ops[OrvoSlotMkdir]) ops.mkdir = opMkdir;
  if (ops.lookup && orvo_ops[OrvoSlotMknod]) ops.mknod = opMknod;
  if (ops.lookup && orvo_ops[OrvoSlotRemove]) ops.unlink = opUnlink;
  if (ops.lookup && orvo_ops[OrvoSlotRmdir]) ops.rmdir = opRmdir;
  if (ops.lookup && orvo_ops[OrvoSlotRename]) ops.rename = opRename;
  if (ops.lookup && orvo_ops[OrvoSlotSymlink]) ops.symlink = opSymlink;
  if (orvo_ops[OrvoSlotReadlink]) ops.readlink = opReadlink;
  if (ops.lookup && orvo_ops[OrvoSlotLink]) ops.link = opLink;
  if (orvo_ops[OrvoSlotGetattr] && orvo_ops[OrvoSlotSetattr]) ops.setattr = opSetattr;
  if (orvo_ops[OrvoSlotFsync]) {
    ops.fsync = opFsync;
    ops.fsyncdir = opFsync;
  }
  if (ops.open && orvo_ops[OrvoSlotRead]) ops.read = opRead;
  if (ops.open && orvo_ops[OrvoSlotWrite]) ops.write = opWrite;
  return ops;
}

// A session's readers: each reads a request from the device and serves it.
// None is ever cancelled. The kernel's end of the connection wakes every
// reader with an error; a reader cancelled while the library reports such
// an error through stdio would leave the error stream locked for the
// whole process.
constexpr int kSessionReaders = 4;

void serveRequests(fuse_session* se) {
  asKernelThread();
  servesRequests = true;
  fuse_buf buf{};
  while (!fuse_session_exited(se)) {
    const int res = fuse_session_receive_buf(se, &buf);
    if (res == -EINTR || res == -EAGAIN) continue;
    if (res <= 0) break;
    fuse_session_process_buf(se, &buf);
  }
  free(buf.mem);
}

void sessionLoop(FuseMount* fm) {
  std::vector<std::thread> readers;
  for (int i = 1; i < kSessionReaders; i++) readers.emplace_back(serveRequests, fm->se);
  serveRequests(fm->se);
  for (std::thread& t : readers) t.join();
  fm->attrNotes.stop();
  fm->entryNotes.stop();
  // The loop ends when the kernel ends the connection: the mount is gone
  // already, and libfuse's unmount then only lets go of the device and
  // the mount point's name (it detaches nothing on a severed connection).
  fuse_session_unmount(fm->se);
  fuse_session_destroy(fm->se);
  {
    std::lock_guard<std::mutex> g(fm->m);
    fm->se = nullptr;
  }
  // A session the kernel never initialised gets no destroy.
  endMount(fm);
  bool freeHere;
  {
    std::lock_guard<std::mutex> g(fm->m);
    fm->loopDone = true;
    freeHere = !fm->byCall;
  }
  if (freeHere) {
    forgetMount(fm);
    delete fm;
  }
}

// Characters that would end a FUSE option or escape one.
bool plainOption(const char* s) { return s[0] != 0 && strpbrk(s, ",\\=") == nullptr; }

Errno startSession(FuseMount* fm, bool readOnly) {
  std::string opts = "allow_other,fsname=" + fm->fsName + ",subtype=orvo";
  if (readOnly) opts += ",ro";
  const char* argv[] = {"vlexkernel", "-o", opts.c_str()};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  const fuse_lowlevel_ops ops = sessionOps();
  fm->se = fuse_session_new(&args, &ops, sizeof ops, fm);
  fuse_opt_free_args(&args);
  if (fm->se == nullptr) return E_INVAL;
  errno = 0;
  if (fuse_session_mount(fm->se, fm->mountPoint.c_str()) != 0) {
    const Errno rc = errno ? static_cast<Errno>(errno) : E_IO;
    fuse_session_destroy(fm->se);
    fm->se = nullptr;
    return rc;
  }
  fm->attrNotes.start(fm->se);
  fm->entryNotes.start(fm->se);
  std::thread(sessionLoop, fm).detach();
  return E_OK;
}

Errno copyString(uint64_t addr, char* buf, size_t size) {
  size_t len = 0;
  if (addr == 0) return E_FAULT;
  // The copy ends the string, or fails (36).
  return cxiCopyInstr(reinterpret_cast<const void*>(addr), buf, size, &len);
}

}  // namespace

int cxiSlotErrno(unsigned slot, int rc) {
  if (rc < 200) return rc;
  const int mapped = VorleToUlmoErrno(rc);
  TRACE(TRC_KERNEL, 2, TRC_VFS_SLOT_MAPPED, slot, static_cast<uint32_t>(rc), static_cast<uint32_t>(mapped));
  return mapped;
}

struct statvfs cxiStatfsToStatvfs(const cxiStatfs_t& s) {
  struct statvfs out {};
  out.f_bsize = s.blockSize;
  out.f_frsize = s.blockSize;  // the totals are full blocks
  out.f_blocks = s.totalBlocks;
  out.f_bfree = s.freeBlocks;
  out.f_bavail = s.availBlocks;
  out.f_files = s.totalInodes;
  out.f_ffree = s.freeInodes;
  out.f_favail = s.freeInodes;
  out.f_namemax = s.nameMax;
  return out;
}

struct stat cxiVattrToStat(const cxiVattr_t& va) {
  struct stat st {};
  st.st_ino = va.inodeNum;
  st.st_mode = va.mode;
  st.st_nlink = va.nlink;
  st.st_uid = va.uid;
  st.st_gid = va.gid;
  st.st_rdev = makedev(static_cast<unsigned>(va.rdev >> 8), static_cast<unsigned>(va.rdev & 0xFF));
  st.st_size = static_cast<off_t>(va.size);
  st.st_blksize = va.blockSize;
  st.st_blocks = va.blocks;
  st.st_atim = {va.atime.sec, va.atime.nsec};
  st.st_mtim = {va.mtime.sec, va.mtime.nsec};
  st.st_ctim = {va.ctime.sec, va.ctime.nsec};
  return st;
}

static_assert(sizeof(gid_t) == sizeof(ext_cred_t::groups[0]));

cxiCallerCred::cxiCallerCred(uint32_t uid, uint32_t gid, const GroupsRead& read) {
  small_.uid = uid;
  small_.gid = gid;
  int room = EXT_CRED_MAX_GROUPS;
  // The total only grows past the room, up to what a count holds: the asking ends.
  for (;;) {
    const int n = read(room, reinterpret_cast<gid_t*>(cred_->groups));
    if (n < 0 || n > UINT16_MAX) {
      rc_ = E_ACCES;
      return;
    }
    if (n <= room) {
      cred_->ngroups = uint16_t(n);
      return;
    }
    large_ = std::make_unique<unsigned char[]>(extCredLength(uint32_t(n)));
    cred_ = new (large_.get()) ext_cred_t{};
    cred_->uid = uid;
    cred_->gid = gid;
    room = n;
  }
}

int cxiMountCall(const DevArgBlock& b) {
  if (!cxiIsSuperUser()) return cxiSysFail(E_PERM);
  std::vector<char> names(256 + PATH_MAX + 1024);
  char* const fsName = names.data();
  char* const mountPoint = fsName + 256;
  char* const options = mountPoint + PATH_MAX;
  if (Errno rc = copyString(b.w[0], fsName, 256)) return cxiSysFail(rc);
  if (Errno rc = copyString(b.w[1], mountPoint, PATH_MAX)) return cxiSysFail(rc);
  if (b.w[2] == 0)
    options[0] = 0;
  else if (Errno rc = copyString(b.w[2], options, 1024))
    return cxiSysFail(rc);
  const int mountId = static_cast<int32_t>(b.w[3] & 0xFFFFFFFFu);
  const int readOnly = (b.w[3] >> 32) != 0;
  const int cmdSock = static_cast<int32_t>(b.w[4]);
  if (!plainOption(fsName) || mountPoint[0] != '/') return cxiSysFail(E_INVAL);

  auto* fm = new (std::nothrow) FuseMount;
  if (fm == nullptr) return cxiSysFail(E_NOMEM);
  fm->fsName = fsName;
  fm->mountPoint = mountPoint;
  {
    std::lock_guard<std::mutex> g(mountsMutex);
    if (mounts.count(fm->mountPoint)) {
      delete fm;
      return cxiSysFail(E_BUSY);
    }
    mounts[fm->mountPoint] = fm;
  }
  orvoVfsData_t* vfs = nullptr;
  orvoNode_t* root = nullptr;
  int64_t rootInode = -1;
  Errno rc = callSlot<OrvoMountFn>(OrvoSlotMount, static_cast<void*>(fm), static_cast<int>(sysconf(_SC_PAGESIZE)),
                               static_cast<const char*>(fsName), static_cast<const char*>(mountPoint),
                               static_cast<const char*>(options), &vfs, &root, &rootInode,
                               static_cast<orvoVfsData_t*>(nullptr), cmdSock, mountId, readOnly, 0);
  TRACE(TRC_KERNEL, 2, TRC_VFS_MOUNT, static_cast<uint32_t>(mountId), static_cast<uint32_t>(rc));
  (void)root;
  if (rc == E_OK) {
    {
      // The flush thread may have the record already.
      std::unique_lock<std::shared_mutex> g(fm->use);
      fm->vfs = vfs;
    }
    rc = startSession(fm, readOnly != 0);
    if (rc != E_OK) {
      // Nothing mounted: the module's mount goes again.
      endMount(fm);
    }
  }
  if (rc != E_OK) {
    forgetMount(fm);
    delete fm;
    return cxiSysFail(cxiSlotErrno(OrvoSlotMount, rc));
  }
  return 0;
}

namespace {

// The end of an unmount call that owns it, from the stages it has left
// (all of them, or the last); the record goes here when the loop is over.
// An unmount call runs under its device call's hold of the tables.
Errno finishByCall(FuseMount* fm, bool firstStagesDone) {
  if (firstStagesDone)
    lastStage(Tables::Held, fm);
  else
    endStages(Tables::Held, fm);
  forgetMount(fm);
  bool freeHere;
  {
    std::lock_guard<std::mutex> g(fm->m);
    fm->byCall = false;
    freeHere = fm->loopDone;
  }
  if (freeHere) delete fm;
  return E_OK;
}

// An unmount call that stops before the detach gives the end back to the
// session, and the mount serves on. One whose detach the kernel refused
// after slot 41 unmounted the daemon's side (firstStagesDone) keeps the
// end: the mount answers 116 from now on, no call asks the daemon again,
// and the kernel's end of the session runs slot 42 alone. If the kernel
// ended the session while the call ran, its end was left to the call: the
// mount is gone, and the call finishes that end (success).
Errno giveBack(FuseMount* fm, Errno rc, bool firstStagesDone = false) {
  if (firstStagesDone) {
    std::unique_lock<std::shared_mutex> g(fm->use);
    fm->daemonUnmounted = true;
  }
  {
    std::lock_guard<std::mutex> g(fm->m);
    if (!fm->kernelEnded) {
      if (firstStagesDone)
        fm->lastStageLeft = true;
      else
        fm->ending = false;
      fm->byCall = false;
      return rc;
    }
  }
  return finishByCall(fm, firstStagesDone);
}

// Whether the kernel's mount on path is in use, asked without ending it:
// the kernel answers an expiry mark with EBUSY for a mount in use, and
// with EAGAIN for an idle one, which it marks (any use clears the mark).
// A mark left from before would make the question an unmount: a use of
// the mount point clears it first. E_OK idle; 22 when the mount is gone
// (the kernel ended it, or a mark came between and the question ended it);
// else the kernel's errno.
Errno kernelMountIdle(const std::string& path) {
  const int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return static_cast<Errno>(errno);
  close(fd);
  if (umount2(path.c_str(), MNT_EXPIRE) == 0) return E_INVAL;
  return errno == EAGAIN ? E_OK : static_cast<Errno>(errno);
}

// The unmount of the mount find gives under the mounts mutex (null: 22):
// slots 40 and 41, the operating system's detach, and slot 42. 16 while
// another end runs or, unforced, while the kernel uses the mount (the nodes
// its name cache keeps of looked-up files are no use: they go back at the
// end); those refusals, and one of slot 41, leave the
// mount serving. A detach refused after slot 41 leaves it stale until the
// kernel ends it. Reached by device calls (66 through the module, 123),
// which hold the tables.
template <typename Find>
Errno unmountSession(Find find, int force) {
  FuseMount* fm = nullptr;
  {
    std::lock_guard<std::mutex> g(mountsMutex);
    fm = find();
    if (fm == nullptr) return E_INVAL;
    std::lock_guard<std::mutex> f(fm->m);
    if (fm->ending || fm->se == nullptr) return E_BUSY;
    fm->ending = true;
    fm->byCall = true;
  }
  const std::string mountPoint = fm->mountPoint;
  // Unforced, the kernel's own refusal of a busy mount comes before the
  // daemon is told to unmount, so that it leaves the mount serving.
  if (!force) {
    const Errno idle = kernelMountIdle(mountPoint);
    // Gone: the session's end finishes the unmount (or the call, when
    // that end has come).
    if (idle == E_INVAL) return giveBack(fm, E_OK);
    if (idle != E_OK) return giveBack(fm, idle);
    awaitCloses(fm);
  }
  if (force) closeOpensLeft(fm);
  callVoidSlot(Tables::Held, OrvoSlotUncache, fm->vfs);
  Errno rc = callSlotHeld<OrvoUnmountFn>(OrvoSlotUnmount, fm->vfs, force);
  if (rc != E_OK) {
    TRACE(TRC_KERNEL, 2, TRC_VFS_UNMOUNT, 0u, static_cast<uint32_t>(rc));
    return giveBack(fm, rc);
  }
  // The daemon has unmounted: the mount goes. One the kernel's users hold
  // (forced, or a user that came after the question above) is detached
  // lazily, and what still reaches it finds the record gone (116). One the
  // kernel ended meanwhile (22) needs no detach.
  if (umount2(mountPoint.c_str(), 0) != 0 && errno != EINVAL) {
    rc = static_cast<Errno>(errno);
    if (umount2(mountPoint.c_str(), MNT_DETACH) == 0 || errno == EINVAL) rc = E_OK;
  }
  TRACE(TRC_KERNEL, 2, TRC_VFS_UNMOUNT, 0u, static_cast<uint32_t>(rc));
  if (rc != E_OK) return giveBack(fm, rc, true);
  return finishByCall(fm, true);
}

// The live mount whose record the module keeps as osVfs; under the mounts
// mutex.
FuseMount* mountOfM(void* osVfs) {
  for (auto& [point, fm] : mounts)
    if (fm == osVfs) return fm;
  return nullptr;
}

}  // namespace

int cxiUnmountCall(uint64_t mountPointAddr, uint64_t forceWord) {
  if (!cxiIsSuperUser()) return cxiSysFail(E_PERM);
  char mountPoint[PATH_MAX];
  if (Errno rc = copyString(mountPointAddr, mountPoint, sizeof mountPoint)) return cxiSysFail(rc);
  const Errno rc = unmountSession(
      [&]() -> FuseMount* {
        auto it = mounts.find(mountPoint);
        return it == mounts.end() ? nullptr : it->second;
      },
      forceWord != 0);
  return rc == E_OK ? 0 : cxiSysFail(cxiSlotErrno(OrvoSlotUnmount, rc));
}

Errno cxiUnmount(void* osVfs, int, int force) {
  return unmountSession([osVfs] { return mountOfM(osVfs); }, force == 1);
}

Errno cxiSetMountInfo(void* osVfs, uint64_t, int, void*, orvoNode_t* rootNode, orvoNode_t* currentRoot,
                      bool* dropRoot) {
  std::lock_guard<std::mutex> g(mountsMutex);
  FuseMount* fm = mountOfM(osVfs);
  if (fm == nullptr) return E_INVAL;
  std::lock_guard<std::mutex> f(fm->m);
  // The kernel's root node is never looked up nor forgotten: the module's
  // reference is the one the mount keeps, so a root it had already makes
  // the new reference one too many.
  auto it = fm->nodes.find(FUSE_ROOT_ID);
  if (rootNode == nullptr || it == fm->nodes.end() || it->second->node() != reinterpret_cast<cxiNode_t*>(rootNode)) return E_INVAL;
  it->second->lookups = 1;
  *dropRoot = currentRoot != nullptr;
  return E_OK;
}

void cxiFlushMounts() {
  std::vector<FuseMount*> taken;
  {
    std::lock_guard<std::mutex> g(mountsMutex);
    taken.reserve(mounts.size());
    for (auto& [point, fm] : mounts) {
      fm->flushes++;
      taken.push_back(fm);
    }
  }
  {
    TablesHeld tables;
    for (FuseMount* fm : taken) {
      std::shared_lock<std::shared_mutex> g(fm->use);
      // Not mounted yet, or the daemon's side unmounted: nothing to sync.
      if (fm->vfs == nullptr || fm->daemonUnmounted) continue;
      const Errno rc = callSlotHeld<OrvoSyncfsFn>(OrvoSlotSyncfs, fm->vfs);
      TRACE(TRC_KERNEL, 2, TRC_VFS_FLUSH, static_cast<uint32_t>(rc));
    }
  }
  {
    std::lock_guard<std::mutex> g(mountsMutex);
    for (FuseMount* fm : taken) fm->flushes--;
  }
  flushesDone.notify_all();
}

int cxiFuseMountCount() {
  std::lock_guard<std::mutex> g(mountsMutex);
  return static_cast<int>(mounts.size());
}

bool cxiFuseMounted(const char* mountPoint) {
  std::lock_guard<std::mutex> g(mountsMutex);
  return mounts.count(mountPoint) != 0;
}

bool cxiFuseServing(const char* mountPoint) {
  std::lock_guard<std::mutex> g(mountsMutex);
  auto it = mounts.find(mountPoint);
  if (it == mounts.end()) return false;
  std::lock_guard<std::mutex> f(it->second->m);
  return it->second->se != nullptr;
}

// ---- The inode table behind the module's node cache.

Errno cxiNewOSNode(void* osVfs, orvoVfsData_t* vfs, cxiNode_t** nodeOut, void** osNodeOut, uint32_t extInodeNum,
                   size_t nodeSize, cxiIGetArg_t* record) {
  *nodeOut = nullptr;
  *osNodeOut = nullptr;
  auto* fm = static_cast<FuseMount*>(osVfs);
  if (fm == nullptr || record == nullptr || nodeSize > 4096) return E_INVAL;
  auto findActor = reinterpret_cast<int (*)(cxiNode_t*, unsigned int, void*)>(orvo_ops[OrvoSlotInodeFindActor]);
  auto fill = reinterpret_cast<Errno (*)(orvoVfsData_t*, cxiNode_t*, unsigned int, void*)>(
      orvo_ops[OrvoSlotInodeRead]);
  if (findActor == nullptr || fill == nullptr) return E_NOSYS;
  const fuse_ino_t ino = nodeIdOf(*record);
  OsInode* i = nullptr;
  {
    std::unique_lock<std::mutex> g(fm->m);
    for (;;) {
      auto it = fm->nodes.find(ino);
      if (it == fm->nodes.end()) break;
      OsInode* have = it->second;
      if (have->state == OsInode::Live) {
        if (!findActor(have->node(), extInodeNum, record)) return E_STALE;
        have->refs++;
        *nodeOut = have->node();
        *osNodeOut = have;
        return E_OK;
      }
      // Being filled, or going: the entry's end or its fill decides.
      fm->changed.wait(g);
    }
    i = OsInode::make(fm, ino, nodeSize);
    if (i == nullptr) return E_NOMEM;
    i->refs = 1;
    fm->nodes[ino] = i;
  }
  // Filled with no layer lock held: the fill takes the module's node locks.
  const Errno rc = fill(vfs, i->node(), record->inodeNum, record);
  {
    std::lock_guard<std::mutex> g(fm->m);
    if (rc != E_OK)
      fm->nodes.erase(ino);
    else
      i->state = OsInode::Live;
  }
  fm->changed.notify_all();
  if (rc != E_OK) {
    OsInode::destroy(i);
    return rc;
  }
  *nodeOut = i->node();
  *osNodeOut = i;
  return E_OK;
}

int cxiRefOSNode(void*, cxiNode_t*, void* osNode, int count, unsigned int) {
  auto* i = static_cast<OsInode*>(osNode);
  std::lock_guard<std::mutex> g(i->fm->m);
  if (i->state != OsInode::Live) return -1;
  i->refs += count;
  return 1;
}

void cxiPutOSNode(void* osNode) {
  if (osNode == nullptr) return;
  auto* i = static_cast<OsInode*>(osNode);
  bool going;
  {
    std::lock_guard<std::mutex> g(i->fm->m);
    i->refs--;
    going = goingLocked(i);
  }
  if (going) withTables(TablesHeld::heldHere() ? Tables::Held : Tables::Take, [i] { releaseEntry(i); });
}

// Called under the file's lock: an invalidation of the attributes comes
// after it.
void cxiSetOSNode(void*, cxiNode_t* node, const cxiVattr_t* attr) {
  __atomic_store_n(&node->attrFlags, attr->attrFlags, __ATOMIC_RELEASE);
  __atomic_fetch_or(&node->validity, 3u, __ATOMIC_ACQ_REL);
}

void cxiSetOSNodeType(cxiNode_t* node, uint32_t mode, uint32_t) {
  __atomic_store_n(&node->nodeType, int32_t(modeToNodeType[(mode >> 12) & 15]), __ATOMIC_RELEASE);
}

// The kernel forgot the node (or the mount ends): nothing of it stays.
int cxiInactiveOSNode(void*, cxiNode_t*, void*, int* mayStayCached, int* keepNode) {
  *mayStayCached = 0;
  *keepNode = 0;
  return 0;
}

// The memory goes once the module is done with the node. The entry stays
// in the table until then: a new inode of the file waits for the release's
// end, after which the module no longer changes the file's record.
void cxiFreeOSNode(void*, cxiNode_t*, void* osNode) {
  auto* i = static_cast<OsInode*>(osNode);
  FuseMount* fm = i->fm;
  std::lock_guard<std::mutex> g(fm->m);
  i->state = OsInode::Freed;
  fm->freed.push_back(i);
}

// A node the kernel holds no lookup of may go (the root's one is the
// mount's own).
int cxiCanUncacheOSNode(void*, cxiNode_t* node, void** osNodeOut) {
  auto* i = static_cast<OsInode*>(node->osNode);
  *osNodeOut = nullptr;
  std::lock_guard<std::mutex> g(i->fm->m);
  if (i->state != OsInode::Live || (i->lookups != 0 && i->ino != FUSE_ROOT_ID)) return 0;
  i->state = OsInode::Going;
  __atomic_store_n(&node->busy, uint8_t(1), __ATOMIC_RELEASE);
  *osNodeOut = i;
  return 1;
}

// ---- Notifications of what the kernel caches of a node.

namespace {

OsInode* tableEntryOf(cxiNode_t* node) { return static_cast<OsInode*>(node->osNode); }

void tellNames(FuseMount* fm, const std::vector<EntryName>& names) {
  for (const EntryName& e : names) (void)fm->entryNotes.post({e.parent, 0, e.name});
}

std::vector<EntryName> takeNamesIn(FuseMount* fm, fuse_ino_t dir);

// The node's attributes, told before the return unless a request thread
// calls. A directory's may say who may search it: the names the kernel
// has of it go too.
void tellAttrs(OsInode* i) {
  if (cxiNodeTypeOf(i->node()) == CXI_NODE_DIR) tellNames(i->fm, takeNamesIn(i->fm, i->ino));
  const uint64_t seq = i->fm->attrNotes.post({0, i->ino, {}});
  if (!servesRequests) i->fm->attrNotes.waitSent(seq);
}

// The names answered with node id ino, taken off the mount's record.
std::vector<EntryName> takeNamesOf(FuseMount* fm, fuse_ino_t ino) {
  std::lock_guard<std::mutex> g(fm->m);
  auto it = fm->names.find(ino);
  if (it == fm->names.end()) return {};
  std::vector<EntryName> out = std::move(it->second);
  fm->names.erase(it);
  return out;
}

// The names answered in directory dir, taken off the mount's record.
std::vector<EntryName> takeNamesIn(FuseMount* fm, fuse_ino_t dir) {
  std::lock_guard<std::mutex> g(fm->m);
  std::vector<EntryName> out;
  for (auto& [ino, kept] : fm->names) {
    auto in = std::stable_partition(kept.begin(), kept.end(), [dir](const EntryName& e) { return e.parent != dir; });
    std::move(in, kept.end(), std::back_inserter(out));
    kept.erase(in, kept.end());
  }
  return out;
}

}  // namespace

int cxiInvalidatePerm(cxiNode_t* node) {
  tellAttrs(tableEntryOf(node));
  return 0;
}

int cxiInvalidateAttr(cxiNode_t* node) {
  tellAttrs(tableEntryOf(node));
  return 0;
}

int cxiInvalidateDCacheEntry(cxiNode_t* node) {
  OsInode* i = tableEntryOf(node);
  tellNames(i->fm, takeNamesOf(i->fm, i->ino));
  return 0;
}

int cxiPruneDCacheEntry(cxiNode_t* node) { return cxiInvalidateDCacheEntry(node); }

int cxiInvalidateNegDCacheEntry(cxiNode_t* node) {
  OsInode* i = tableEntryOf(node);
  tellNames(i->fm, takeNamesIn(i->fm, i->ino));
  return 0;
}

void cxiDestroyOSNode(void* osNode) {
  auto* i = static_cast<OsInode*>(osNode);
  tellNames(i->fm, takeNamesOf(i->fm, i->ino));
  tellAttrs(i);
}
