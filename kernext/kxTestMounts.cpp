// Test mounts: the kernel file-system layer's part of a mount (its OS file
// system, root node, node cache and unmount) kept to what the catalogue and
// the requests look at, and the test record of a daemon's file system.
//
// Lock order: stateLock alone; the unmount takes the mounts mutex through
// the catalogue with stateLock let go.

#include "kernext/kxTestMounts.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "classes/basic/ExtCred.h"
#include "kernext/kxInvalidate.h"
#include "kernext/vlexMount.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"

namespace kext {

namespace {

// The OS file system of a test mount.
struct TestOSVfs {
  // The way back from the OS object to the mount record: unmount is handed only the former.
  // addTestMount fills it in once kxAddMount has succeeded.
  orvoVfsData_t* vfs = nullptr;
  // Above 0, an unforced unmount is refused; guarded by stateLock.
  int busy = 0;
  int infoSets = 0;
};

// The generation is part of the key, so a reused inode number counts as a different node.
struct NodeKey {
  StripeGroup* sg;
  int32_t snap;
  uint32_t inode, gen;
  bool operator<(const NodeKey& o) const {
    return std::tie(sg, snap, inode, gen) < std::tie(o.sg, o.snap, o.inode, o.gen);
  }
};

// Guards the counts, the maps of nodes, opens, remappings and figures, the list of unmounted
// records, and the busy and infoSets fields of each TestOSVfs.
std::mutex stateLock;
KxTestLayerCounts counts;
std::map<NodeKey, int> invalidations;   // cached nodes and how often invalidated
// The open file serves as a key only and is not dereferenced here.
std::map<OpenFile*, int> versions;      // cached nodes by their open file
std::map<void*, VLEXVInfo*> opens;
// Records unmounted, kept for the life of the process: a test may still
// look at one it found before.
std::vector<orvoVfsData_t*>& unmounted() {
  // Allocated and not deleted, so no destructor runs on it at exit. Callers hold stateLock.
  static auto* kept = new std::vector<orvoVfsData_t*>;
  return *kept;
}
// Only the address is of use: there is no real node behind it, so nothing may read it as an
// orvoNode_t.
int rootNodes[1];                        // the root node and OS node every test mount shares

NodeKey keyOf(StripeGroup* sg, const FileUID& f) { return {sg, f.snapId, f.inodeNum, f.gen}; }

Errno setMountInfo(void* osVfs, uint64_t, int, void*, orvoNode_t*, orvoNode_t*, bool* dropRoot) {
  std::lock_guard<std::mutex> g(stateLock);
  static_cast<TestOSVfs*>(osVfs)->infoSets++;
  counts.setMountInfo++;
  *dropRoot = true;
  return E_OK;
}

// Both results are the same static address. No reference is taken, which is why putOSNode has only
// a count to keep.
Errno findRoot(KernelOperation*, orvoVfsData_t*, void** rootOSNode, orvoNode_t** rootNode) {
  *rootOSNode = &rootNodes[0];
  *rootNode = reinterpret_cast<orvoNode_t*>(&rootNodes[0]);
  return E_OK;
}

void putOSNode(void*) {
  std::lock_guard<std::mutex> g(stateLock);
  counts.putOSNode++;
}

// The unmount operation: in progress while the kernel operations already
// on the file system finish; then the record leaves the list.
Errno unmount(void* osVfs, int, int force) {
  auto* os = static_cast<TestOSVfs*>(osVfs);
  {
    std::lock_guard<std::mutex> g(stateLock);
    // Refused before any flag changes, so a busy mount stays exactly as it was. The block ends
    // here to let stateLock go before the mounts mutex is taken.
    if (os->busy > 0 && !force) return E_BUSY;
  }
  orvoVfsData_t* vfs = os->vfs;
  vlex_mounts_lock();
  // Both bits change in a single store, so a reader without the mutex sees no state in between.
  __atomic_store_n(&vfs->flags, (vfs->flags | VFS_UNMOUNT_IN_PROGRESS) & ~VFS_MOUNT_IN_PROGRESS,
                   __ATOMIC_RELEASE);
  vlex_mounts_unlock();
  // Called with the mounts mutex let go, and skipped for a mount whose file system the daemon has
  // not set up.
  if (vfs->fileSystem() != nullptr) kVfsUseTransition(vfs);
  vlex_mounts_lock();
  // VFS_MOUNTED goes only now, after the transition; until then the record shows as mounted with
  // the unmount in progress.
  __atomic_store_n(&vfs->flags, (vfs->flags | VFS_UNMOUNTED) & ~(VFS_MOUNTED | VFS_UNMOUNT_IN_PROGRESS),
                   __ATOMIC_RELEASE);
  vlex_mounts_unlock();
  // Takes the record off the list but does not free it; unmounted() holds it from here on.
  kxRemoveMount(vfs);
  std::lock_guard<std::mutex> g(stateLock);
  unmounted().push_back(vfs);
  counts.unmounts++;
  return E_OK;
}

void invalidateAllOSNode(int fsNumber, int flags) {
  std::lock_guard<std::mutex> g(stateLock);
  counts.invalidateAll++;
  counts.lastInvalidateAllFs = fsNumber;
  counts.lastInvalidateAllFlags = flags;
}

Errno invalidateOSNodeByUID(StripeGroup* sg, const FileUID& uid, int) {
  std::lock_guard<std::mutex> g(stateLock);
  counts.invalidateByUID++;
  // The call is counted above in any case, but a node's own count rises only if kxTestCacheNode
  // put the node there. An unknown node is no error.
  auto it = invalidations.find(keyOf(sg, uid));
  if (it != invalidations.end()) it->second++;
  return E_OK;
}

Errno updateOSNode(OpenFile* file, int) {
  std::lock_guard<std::mutex> g(stateLock);
  auto it = versions.find(file);
  // Returns before counts.updates, so that figure covers changed nodes only.
  if (it == versions.end()) return E_NOENT;
  it->second++;
  counts.updates++;
  return E_OK;
}

Errno invalidateVolatileOSNodes(int fsNumber, int) {
  std::lock_guard<std::mutex> g(stateLock);
  counts.volatileCalls++;
  counts.lastVolatileFs = fsNumber;
  return E_OK;
}

Errno cleanupStaleNFS() {
  std::lock_guard<std::mutex> g(stateLock);
  counts.staleNFS++;
  return E_OK;
}

// The pointer is the one given to kxTestSetOpen and still belongs to the test; the lock covers the
// lookup, not the later use.
VLEXVInfo* checkOpen(void* osNode) {
  std::lock_guard<std::mutex> g(stateLock);
  auto it = opens.find(osNode);
  return it == opens.end() ? nullptr : it->second;
}

// Filled by position, so the entries must follow the member order of KxVfsLayer.
const KxVfsLayer testLayer = {
    setMountInfo,          unmount,     findRoot,       putOSNode,
    invalidateAllOSNode,   invalidateOSNodeByUID,       updateOSNode,
    invalidateVolatileOSNodes, cleanupStaleNFS, checkOpen,
    [] { return false; },  [] { return false; },
};

// The test record of sg, or the view's own record for a file system that
// is not one; those live as long as the process.
KxTestFileSystem* fsOf(StripeGroup* sg) {
  auto* fs = reinterpret_cast<KxTestFileSystem*>(sg);
  // The acquire pairs with the release store in kxTestFileSystemInit: whoever sees the magic sees
  // the other fields filled in too.
  if (__atomic_load_n(&fs->magic, __ATOMIC_ACQUIRE) == KX_TEST_FS_MAGIC) return fs;
  static std::mutex ownLock;
  // Holds pointers and drops none of them, so a record's address, and that of its use member,
  // stays valid after ownLock is released.
  static auto* own = new std::map<StripeGroup*, KxTestFileSystem*>;
  std::lock_guard<std::mutex> g(ownLock);
  // The first lookup of sg inserts a null pointer, which the next lines replace; later lookups
  // return the same record.
  KxTestFileSystem*& mine = (*own)[sg];
  if (mine == nullptr) {
    mine = new KxTestFileSystem;
    kxTestFileSystemInit(mine, "", 0, 0);
  }
  return mine;
}

// The remapping settings and uid-domain caches of test file systems, set
// by the tests; a file system without is one of the local cluster.
struct TestRemap {
  KxSGRemap settings{};
  std::string domain, localDomain;
  bool hasDomain = false, hasLocal = false;
  std::map<uint32_t, std::pair<ext_cred_t, bool>> creds;                      // uid: cred, stale
  std::map<std::pair<uint32_t, uint32_t>, std::pair<uint32_t, bool>> ids;     // (kind, id): mapped, stale
};
// Not touched by kxTestLayerReset; kxTestClearRemaps empties it.
std::map<StripeGroup*, TestRemap> remaps;

void remapOf(StripeGroup* sg, KxSGRemap* out) {
  std::lock_guard<std::mutex> g(stateLock);
  auto it = remaps.find(sg);
  // The caller's defaults in out stay as they are.
  if (it == remaps.end()) return;
  *out = it->second.settings;
  // The pointers in the saved settings belonged to the test and may be gone, so they are replaced
  // by the copies. Those last until the next kxTestSetRemap for sg or kxTestClearRemaps. The flag
  // keeps "no name" (null) apart from an empty name.
  out->domainName = it->second.hasDomain ? it->second.domain.c_str() : nullptr;
  out->localDomainName = it->second.hasLocal ? it->second.localDomain.c_str() : nullptr;
}

Errno findCachedCred(StripeGroup* sg, uint32_t uid, ext_cred_t* out) {
  std::lock_guard<std::mutex> g(stateLock);
  auto it = remaps.find(sg);
  if (it == remaps.end()) return E_NOENT;
  auto c = it->second.creds.find(uid);
  if (c == it->second.creds.end()) return E_NOENT;
  // A stale entry is told apart from a missing one, and out is left unwritten in both cases.
  if (c->second.second) return E_STALE;
  *out = c->second.first;
  return E_OK;
}

Errno findCachedID(StripeGroup* sg, uint32_t id, uint32_t kind, uint32_t* mapped) {
  std::lock_guard<std::mutex> g(stateLock);
  auto it = remaps.find(sg);
  if (it == remaps.end()) return E_NOENT;
  // The key is (kind, id), the reverse of the parameter order; as both are uint32_t, a swap would
  // compile unnoticed.
  auto c = it->second.ids.find({kind, id});
  if (c == it->second.ids.end()) return E_NOENT;
  if (c->second.second) return E_STALE;
  *mapped = c->second.first;
  return E_OK;
}

// The statistics' figures of test file systems, and how often each was read.
struct TestStatfs {
  KxSGStatfs figures{};
  std::string fullName;
  int reads = 0;
};
std::map<StripeGroup*, TestStatfs> statfsFigures;

void statfsOf(StripeGroup* sg, KxSGStatfs* out) {
  std::lock_guard<std::mutex> g(stateLock);
  // Inserts an entry for a file system that has no figures yet, so that its reads are counted as
  // well.
  TestStatfs& t = statfsFigures[sg];
  t.reads++;
  *out = t.figures;
  // Points into the map entry, not to the test's string; good until kxTestSetStatfs for sg or
  // kxTestLayerReset.
  out->fullName = t.fullName.c_str();
}

// The ACL figures of test file systems.
std::map<StripeGroup*, KxSGAcl> aclFigures;

void aclOf(StripeGroup* sg, KxSGAcl* out) {
  std::lock_guard<std::mutex> g(stateLock);
  auto it = aclFigures.find(sg);
  *out = it == aclFigures.end() ? KxSGAcl{0, 0, 0} : it->second;
}

// Filled by position like testLayer, in the member order of KxSGView.
const KxSGView testView = {
    [](StripeGroup* sg) { return &fsOf(sg)->use; },
    [](StripeGroup* sg) { return fsOf(sg)->mountId; },
    [](StripeGroup* sg, const char* name) {
      return strncmp(fsOf(sg)->name, name, KX_TEST_FS_NAME) == 0;
    },
    [](StripeGroup* sg) { return fsOf(sg)->clusterValue; },
    // The active file system is slot 0, every snapshot the slot of its id.
    [](StripeGroup*, int snapId) { return snapId >= 0 && snapId < VFS_MOUNT_VERSIONS ? snapId : -1; },
    [](StripeGroup* sg) { return fsOf(sg)->shareMode; },
    remapOf,
    findCachedCred,
    findCachedID,
    statfsOf,
    [](StripeGroup* sg) { return __atomic_load_n(&fsOf(sg)->dmapiRights, __ATOMIC_ACQUIRE); },
    aclOf,
    // The whole test record is read at the address, its magic last.
    sizeof(KxTestFileSystem),
};

// On success the TestOSVfs goes with the mount record, until kxTestReleaseOSVfs frees it. The
// callers set the mount state, as this leaves the flags as kxAddMount made them.
Errno addTestMount(int mountId, const char* devName, const char* options, bool readOnly,
                   orvoVfsData_t** out, const char* mountPoint = nullptr) {
  auto* os = new (std::nothrow) TestOSVfs;
  if (os == nullptr) return E_NOMEM;
  if (Errno rc = kxAddMount(mountId, devName, mountPoint, options, readOnly, os, 0, nullptr, out)) {
    // No record took it over, so it is freed here.
    delete os;
    return rc;
  }
  os->vfs = *out;
  cxiIncModuleCounter(1);  // as the mount operation's success does
  return E_OK;
}


}  // namespace

void kxTestFileSystemInit(KxTestFileSystem* fs, const char* name, int mountId, uint64_t clusterValue) {
  // Wipes the use member's mutex and condition too, so it must not run on a record in use. It also
  // clears the magic while the fields are being filled.
  memset(static_cast<void*>(fs), 0, sizeof *fs);
  sgVfsUseInit(&fs->use);
  fs->mountId = mountId;
  fs->clusterValue = clusterValue;
  // Copies at most 31 characters; the zeroing above supplies the terminator.
  strncpy(fs->name, name, KX_TEST_FS_NAME - 1);
  // Stored last, since fsOf takes the magic as the sign of a complete record.
  __atomic_store_n(&fs->magic, KX_TEST_FS_MAGIC, __ATOMIC_RELEASE);
}

void kxUseTestMounts() {
  kxSetVfsLayer(&testLayer);
  kxSetSGView(&testView);
}

Errno kxTestMount(int mountId, const char* devName, const char* options, bool readOnly,
                  orvoVfsData_t** out) {
  if (Errno rc = addTestMount(mountId, devName, options, readOnly, out)) return rc;
  kxChangeMountFlags(*out, VFS_MOUNTED, VFS_MOUNT_IN_PROGRESS);
  return E_OK;
}

Errno kxTestMountAt(int mountId, const char* devName, const char* mountPoint, orvoVfsData_t** out) {
  if (Errno rc = addTestMount(mountId, devName, "rw", false, out, mountPoint)) return rc;
  kxChangeMountFlags(*out, VFS_MOUNTED, VFS_MOUNT_IN_PROGRESS);
  return E_OK;
}

Errno kxTestMountIn(int mountId, const char* devName, int state, orvoVfsData_t** out) {
  if (Errno rc = addTestMount(mountId, devName, "rw", false, out)) return rc;
  // For KX_TEST_MOUNTING nothing needs changing: the flags stay as kxAddMount left them.
  if (state == KX_TEST_UNMOUNTING) kxChangeMountFlags(*out, VFS_MOUNTED | VFS_UNMOUNT_IN_PROGRESS, VFS_MOUNT_IN_PROGRESS);
  return E_OK;
}

// A null or empty setting makes no mounts and succeeds. "a:ro,b" makes mount 1 on /dev/a with "ro"
// and mount 2 on /dev/b with "rw". On an error the mounts made before it remain.
Errno kxTestMountsFromSetting(const char* spec) {
  kxUseTestMounts();
  std::string all = spec ? spec : "";
  int id = 1;
  for (size_t at = 0; at < all.size(); id++) {
    size_t end = all.find(',', at);
    if (end == std::string::npos) end = all.size();
    std::string name = all.substr(at, end - at);
    // After the last name this is one past the size, which ends the loop. A trailing comma leaves
    // it equal to the size and adds no empty name.
    at = end + 1;
    // ":ro" read-only, ":rs" restricted (read-only too).
    const char* options = "rw";
    // The length test asks for a name before the suffix, so a bare ":ro" is taken as a name of its
    // own.
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ":ro") == 0) options = "ro";
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ":rs") == 0) options = "rs";
    const bool ro = strcmp(options, "rw") != 0;
    // Both suffixes are three characters long, so one cut serves either.
    if (ro) name.resize(name.size() - 3);
    // Reached by a leading or doubled comma, as in "a,,b", where a is already mounted.
    if (name.empty()) return E_INVAL;
    orvoVfsData_t* v = nullptr;
    if (Errno rc = kxTestMount(id, ("/dev/" + name).c_str(), options, ro, &v)) return rc;
    // The daemon that set it up went away.
    markAllDaemonUnmounted();
  }
  return E_OK;
}

KxTestLayerCounts kxTestLayerCounts() {
  std::lock_guard<std::mutex> g(stateLock);
  return counts;
}

// Remappings, unmounted records and busy counts of mounts outlast this reset.
void kxTestLayerReset() {
  std::lock_guard<std::mutex> g(stateLock);
  counts = KxTestLayerCounts{};
  invalidations.clear();
  versions.clear();
  opens.clear();
  statfsFigures.clear();
  aclFigures.clear();
}

void kxTestCacheNode(StripeGroup* sg, const FileUID& file, OpenFile* openFile) {
  std::lock_guard<std::mutex> g(stateLock);
  // Caching a node again starts its count over at 0.
  invalidations[keyOf(sg, file)] = 0;
  // Without an open file the node has no version, and updateOSNode cannot find it.
  if (openFile) versions[openFile] = 0;
}

int kxTestNodeInvalidations(StripeGroup* sg, const FileUID& file) {
  std::lock_guard<std::mutex> g(stateLock);
  auto it = invalidations.find(keyOf(sg, file));
  // -1 means not cached, 0 cached but not yet invalidated.
  return it == invalidations.end() ? -1 : it->second;
}

int kxTestNodeVersion(OpenFile* openFile) {
  std::lock_guard<std::mutex> g(stateLock);
  auto it = versions.find(openFile);
  return it == versions.end() ? -1 : it->second;
}

void kxTestSetOpen(void* osNode, VLEXVInfo* vinfo) {
  std::lock_guard<std::mutex> g(stateLock);
  if (vinfo)
    opens[osNode] = vinfo;
  else
    opens.erase(osNode);
}

void* kxTestNewOSVfs() { return new (std::nothrow) TestOSVfs; }

void kxTestFreeOSVfs(void* osVfs) { delete static_cast<TestOSVfs*>(osVfs); }

void kxTestReleaseOSVfs(orvoVfsData_t* vfs) {
  kxTestFreeOSVfs(vfs->osVfs);
  // Cleared so that a second release deletes null, which does nothing.
  vfs->osVfs = nullptr;
}

bool kxTestListed(orvoVfsData_t* vfs) {
  vlex_mounts_lock();
  bool found = false;
  for (orvoVfsData_t* v = vlex_mount_list; v && !found; v = v->next) found = v == vfs;
  // Compares addresses only and does not read vfs itself; the mutex keeps the list still during
  // the walk.
  vlex_mounts_unlock();
  return found;
}

void kxTestDropMount(orvoVfsData_t* vfs) {
  // Off the list first, so that a walk of it cannot reach the record while its parts are freed.
  kxRemoveMount(vfs);
  kxTestReleaseOSVfs(vfs);
  kxFreeMount(vfs);
  // The counterpart of the count that addTestMount raises.
  cxiIncModuleCounter(0);
}

void kxTestSetBusy(orvoVfsData_t* vfs, int refs) {
  std::lock_guard<std::mutex> g(stateLock);
  // The mount must still have its OS object: after kxTestReleaseOSVfs this would write through
  // null.
  static_cast<TestOSVfs*>(vfs->osVfs)->busy = refs;
}

void kxTestSetRemap(StripeGroup* sg, const KxSGRemap& settings) {
  std::lock_guard<std::mutex> g(stateLock);
  // Reuses an existing entry, so cached credentials and ids survive a change of settings.
  TestRemap& r = remaps[sg];
  r.settings = settings;
  r.hasDomain = settings.domainName != nullptr;
  r.domain = r.hasDomain ? settings.domainName : "";
  r.hasLocal = settings.localDomainName != nullptr;
  r.localDomain = r.hasLocal ? settings.localDomainName : "";
}

void kxTestCacheCred(StripeGroup* sg, uint32_t uid, const ext_cred_t& cred, bool stale) {
  std::lock_guard<std::mutex> g(stateLock);
  // Creates the entry for sg if there is none; from then on remapOf finds one and overwrites its
  // caller's defaults.
  remaps[sg].creds[uid] = {cred, stale};
}

void kxTestCacheID(StripeGroup* sg, uint32_t kind, uint32_t id, uint32_t mapped, bool stale) {
  std::lock_guard<std::mutex> g(stateLock);
  remaps[sg].ids[{kind, id}] = {mapped, stale};
}

void kxTestClearRemaps() {
  std::lock_guard<std::mutex> g(stateLock);
  remaps.clear();
}

void kxTestSetStatfs(StripeGroup* sg, const KxSGStatfs& figures) {
  std::lock_guard<std::mutex> g(stateLock);
  TestStatfs& t = statfsFigures[sg];
  t.figures = figures;
  // Copied, so the test's string need not outlive the call. The read count is kept when the
  // figures are replaced.
  t.fullName = figures.fullName ? figures.fullName : "";
}

void kxTestSetAcl(StripeGroup* sg, const KxSGAcl& figures) {
  std::lock_guard<std::mutex> g(stateLock);
  aclFigures[sg] = figures;
}

int kxTestStatfsReads(StripeGroup* sg) {
  std::lock_guard<std::mutex> g(stateLock);
  // Uses find rather than the index operator, so that asking does not create an entry.
  auto it = statfsFigures.find(sg);
  return it == statfsFigures.end() ? 0 : it->second.reads;
}

}  // namespace kext
