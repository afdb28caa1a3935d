#pragma once
// Test mounts: mount records as the mount operation makes them, with an OS
// file system, a root node and a node cache of the test's own behind them
// (no FUSE session), and file systems of the daemon read from a test
// record. They let the catalogue, the requests and the invalidation calls
// run in the in-process mode and, under the setting ORVO_KX_TEST_MOUNTS, in
// vlexkernel; the kernel file-system layer's own mounts replace them.

#include <cstdint>
#include <cstddef>

#include "classes/basic/Errno.h"
#include "fs/FileIds.h"
#include "kernext/SegmentHold.h"

class OpenFile;
struct orvoVfsData_t;
struct VLEXVInfo;
struct ext_cred_t;

namespace kext {

// A daemon's file system as the test view reads it: the record the
// daemon's side of a test lays out in its shared memory and names where a
// StripeGroup is named.
constexpr int KX_TEST_FS_NAME = 32;
struct KxTestFileSystem {
  SGVfsUse use;
  int32_t mountId;
  int32_t shareMode;
  uint64_t clusterValue;
  char name[KX_TEST_FS_NAME];
  int32_t dmapiRights;  // DMAPI access rights held on its files
  uint32_t magic;       // KX_TEST_FS_MAGIC
};
// A file system that a daemon names and that is no test record (a real
// daemon's own object) is never written: the view keeps a record of its
// own for it, with no name, mount id or cluster value.
constexpr uint32_t KX_TEST_FS_MAGIC = 0x54534631u;
static_assert(offsetof(KxTestFileSystem, mountId) == 80);
static_assert(offsetof(KxTestFileSystem, clusterValue) == 88);
static_assert(sizeof(KxTestFileSystem) == 136);
// Ready for use: its mutex and condition set up, name and mount id given.
void kxTestFileSystemInit(KxTestFileSystem* fs, const char* name, int mountId, uint64_t clusterValue);

// Installs the test layer and view.
void kxUseTestMounts();
// A mount of devName as the mount operation makes it, completed: mounted
// and catalogued, no file system until the daemon sets it up.
Errno kxTestMount(int mountId, const char* devName, const char* options, bool readOnly,
                  orvoVfsData_t** out);
// The same on an operating-system mount point.
Errno kxTestMountAt(int mountId, const char* devName, const char* mountPoint, orvoVfsData_t** out);
// A mount caught in the middle of the mount (1) or the unmount (2).
constexpr int KX_TEST_MOUNTING = 1;
constexpr int KX_TEST_UNMOUNTING = 2;
Errno kxTestMountIn(int mountId, const char* devName, int state, orvoVfsData_t** out);
// The setting's mounts: names separated by commas, each optionally
// followed by ":ro" (read-only) or ":rs" (restricted, options "rs"); mount
// ids 1, 2, ... in order, device "/dev/<name>".
// They are as after a daemon that had set them up went away: catalogued,
// without file system, not mounted.
Errno kxTestMountsFromSetting(const char* spec);

// What the test layer saw.
struct KxTestLayerCounts {
  int setMountInfo;        // cxiSetMountInfo calls
  int putOSNode;           // root OS nodes let go
  int invalidateAll;       // invalidateAllOSNode calls
  int lastInvalidateAllFs;
  int lastInvalidateAllFlags;
  int invalidateByUID;
  int updates;             // updateOSNode calls that changed a cached node
  int volatileCalls;
  int lastVolatileFs;
  int staleNFS;
  int unmounts;            // mounts the layer unmounted
};
KxTestLayerCounts kxTestLayerCounts();
void kxTestLayerReset();
// The test node cache: a node of file cached, with an attribute version
// that updateOSNode raises; its invalidations counted.
void kxTestCacheNode(StripeGroup* sg, const FileUID& file, OpenFile* openFile);
int kxTestNodeInvalidations(StripeGroup* sg, const FileUID& file);
int kxTestNodeVersion(OpenFile* openFile);
// An open of the file behind osNode, as cxiCheckOpen reports it (null: none).
void kxTestSetOpen(void* osNode, VLEXVInfo* vinfo);
// A test mount gone at once, its record freed: for a test that knows
// nothing follows it any more.
void kxTestDropMount(orvoVfsData_t* vfs);
// The test's OS file system of a mount let go, for a test whose mount
// record the unmount operation frees.
void kxTestReleaseOSVfs(orvoVfsData_t* vfs);
// An OS file system of the test layer's, for a mount the mount operation
// makes; freed by the test once the record is gone.
void* kxTestNewOSVfs();
void kxTestFreeOSVfs(void* osVfs);
// The record is on the module's mount list.
bool kxTestListed(orvoVfsData_t* vfs);
// References that keep an unforced unmount from going ahead (16).
void kxTestSetBusy(orvoVfsData_t* vfs, int refs);

// A test file system's remapping settings (names copied) and the entries
// of its owning cluster's uid-domain caches, fresh or stale.
struct KxSGRemap;
void kxTestSetRemap(StripeGroup* sg, const KxSGRemap& settings);
void kxTestCacheCred(StripeGroup* sg, uint32_t uid, const ext_cred_t& cred, bool stale);
void kxTestCacheID(StripeGroup* sg, uint32_t kind, uint32_t id, uint32_t mapped, bool stale);
void kxTestClearRemaps();
// A test file system's statistics figures (the name copied), and how often
// the module read them.
struct KxSGStatfs;
void kxTestSetStatfs(StripeGroup* sg, const KxSGStatfs& figures);
int kxTestStatfsReads(StripeGroup* sg);
// The ACL figures the view gives for sg (until kxTestLayerReset).
struct KxSGAcl;
void kxTestSetAcl(StripeGroup* sg, const KxSGAcl& figures);

}  // namespace kext
