// The StripeGroup object: construction and its defaults, the small queries,
// the disk layer's view of the file system, the report of failed disks and
// the cached mount options.

#include "stripe/StripeGroup.h"

#include <bit>

#include <cstdio>
#include <cstring>
#include <new>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cmdconn/CmdLineErr.h"
#include "cfgmgr/cmdconn/EFOptions.h"
#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "disk/Disk.h"
#include "disk/DiskSched.h"
#include "kernext/SGModuleView.h"
#include "logger/ErrorLog.h"
#include "logger/ErrorLogEntry.h"
#include "pagemgr/StoragePool.h"
#include "tasking/config/ConfigKeys.h"

namespace {

constexpr int MountOptionsMax = 1024;

}  // namespace

// The module's record of the object lies just before it, in the same
// allocation (kernext/SGModuleView.h). The constructor, which runs next on
// the same thread, takes the record of the object it makes.
namespace {
// One per thread, so objects made at once on different threads cannot take each other's record; it
// is null again once the constructor has read it.
thread_local void* newestObject = nullptr;
}

// Being noexcept, it may return null, and a new-expression then yields null without running the
// constructor, so callers must test the pointer as well as *err.
void* StripeGroup::operator new(size_t n) noexcept {
  char* p = static_cast<char*>(sharedAlloc(int(n + kext::SGModuleViewBytes), mdLong, muGeneral));
  if (p == nullptr) return nullptr;
  kext::sgModuleViewInit(reinterpret_cast<kext::SGModuleView*>(p));
  newestObject = p + kext::SGModuleViewBytes;
  return newestObject;
}

// The pool must get back the start of the allocation, which is the record's address and not p; the
// record is ended while its memory still exists.
void StripeGroup::operator delete(void* p) {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - kext::SGModuleViewBytes;
  kext::sgModuleViewEnd(reinterpret_cast<kext::SGModuleView*>(base));
  sharedFree(base, muGeneral);
}

StripeGroup::StripeGroup(const char* name, ClusterConfiguration* cc, Errno* err)
    : SGCmdState(&sgMgrData.mgrRestricted, &externalQuiesce),
      nameP(this->name),
      sgMgrData(this),
      llMetadataMutex(MutexNameLLMetadata),
      pyxDataMutex(MutexNamePyxSGData) {
  *err = E_OK;
  // An object placed elsewhere, such as a local variable, does not match the address and keeps
  // moduleViewP null, which the publish methods accept. Clearing the mark next keeps a later
  // object at the same address from claiming a record it does not have.
  if (newestObject == this) moduleViewP = kext::sgModuleViewOf(this);
  newestObject = nullptr;
  ccP = cc;
  // A length equal to the array's size is refused too, since the terminator needs a byte. This
  // return leaves fullNameP null and the record unpublished; the destructor copes with both.
  if (name == nullptr || strlen(name) >= sizeof this->name) {
    *err = E_INVAL;
    return;
  }
  snprintf(this->name, sizeof this->name, "%s", name);
  const char* cluster = cc != nullptr ? cc->clusterName : "";
  // sizeof does not evaluate cc, so a null cluster is fine here. Cluster "c1" and name "fs1" give
  // "c1:fs1"; without a cluster it is ":fs1".
  char full[sizeof cc->clusterName + SG_NAME_MAX + 1];
  snprintf(full, sizeof full, "%s:%s", cluster, name);
  fullNameP = sharedCopy(full);
  // Construction goes on after this failure: getFullName falls back to the plain name, so
  // publishing below still has a name to write.
  if (fullNameP == nullptr) *err = E_NOMEM;
  if (cc != nullptr) {
    myAddr = cc->myAddr.get();
    const NodeInfo* ni = cc->addr2NodeInfo(myAddr);
    myIpAddr = ni != nullptr ? ni->iaddr : IpAddr(0xFFFFFFFFu);
  } else {
    myIpAddr = IpAddr(0xFFFFFFFFu);
  }
  stateTime = HiResTime::now();
  // Called for the member it sets; the returned value is not needed here.
  getEstimatedMaxDiskThroughput();
  // Stays last, because it copies the names and the cluster pointer set above.
  publishModuleView();
}

// The table destroys an object with its own mutex held, and nothing else
// reaches the object then: none of the object's mutexes is taken.
StripeGroup::~StripeGroup() {
  deleteDisks();
  forgetState();
  resetDesc();
  if (fullNameP != nullptr) sharedFree(fullNameP, muGeneral);
  fullNameP = nullptr;
  if (dirLayoutP != nullptr) sharedFree(dirLayoutP, muGeneral);
  dirLayoutP = nullptr;
}

void StripeGroup::publishModuleView() {
  kext::SGModuleView* v = moduleViewP;
  if (v == nullptr) return;
  snprintf(v->name, sizeof v->name, "%s", name);
  snprintf(v->fullName, sizeof v->fullName, "%s", getFullName());
  __atomic_store_n(&v->clusterValue, reinterpret_cast<uint64_t>(ccP), __ATOMIC_RELAXED);
  // The release store comes after the names and the cluster value, so a reader that acquires the
  // new mount id sees them as well.
  __atomic_store_n(&v->mountId, mountId(), __ATOMIC_RELEASE);
  kext::SGModuleStatfs& f = v->statfs;
  f.totalBlocks = sgDesc.nFullBlocks;
  f.blockSize = sgDesc.fullBlockSize;
  f.subblockSize = sgDesc.subblockSize;
  f.subblocksPerBlock = sgDesc.subblocksPerFullBlock;
  f.inodeLimit = sgDesc.maxInodes;
  __atomic_store_n(&v->aclSemantics, sgDesc.AclSupport, __ATOMIC_RELAXED);
  const bool storedLittle = (sgDesc.origFmtSysFlags & SysLittleEndian) != 0;
  // 1 when the descriptor's stored byte order differs from this machine's. On a little-endian
  // node, a descriptor with SysLittleEndian gives 0 and one without it gives 1.
  __atomic_store_n(&v->aclOtherOrder, storedLittle != (std::endian::native == std::endian::little) ? 1u : 0u,
                   __ATOMIC_RELAXED);
}

void StripeGroup::publishFreeSpace(bool has, int64_t freeData, int64_t freeDataLocal) {
  kext::SGModuleView* v = moduleViewP;
  if (v == nullptr) return;
  kext::SGModuleStatfs& f = v->statfs;
  __atomic_store_n(&f.freeSubblocks[0], freeData, __ATOMIC_RELAXED);
  __atomic_store_n(&f.freeSubblocks[1], freeDataLocal, __ATOMIC_RELAXED);
  // The flag goes last with release order: a reader that acquires 1 also sees the two figures
  // stored before it. Setting it first would let stale figures pass as valid.
  __atomic_store_n(&f.hasAllocMap, has ? 1 : 0, __ATOMIC_RELEASE);
}

void StripeGroup::publishInodeFigures(bool has, int32_t inodesAllocated, int64_t localFree, int64_t mapFree) {
  kext::SGModuleView* v = moduleViewP;
  if (v == nullptr) return;
  kext::SGModuleStatfs& f = v->statfs;
  __atomic_store_n(&f.inodesAllocated, inodesAllocated, __ATOMIC_RELAXED);
  __atomic_store_n(&f.localFreeInodes, localFree, __ATOMIC_RELAXED);
  __atomic_store_n(&f.mapFreeInodes, mapFree, __ATOMIC_RELAXED);
  __atomic_store_n(&f.hasInodeAlloc, has ? 1 : 0, __ATOMIC_RELEASE);
}

bool StripeGroup::takeFreeSpaceWanted() {
  kext::SGModuleView* v = moduleViewP;
  // A single exchange reads and clears the request. With a separate load and store, a request
  // arriving between them would be wiped out unseen.
  return v != nullptr && __atomic_exchange_n(&v->statfs.freeSpaceWanted, 0, __ATOMIC_ACQ_REL) != 0;
}

bool StripeGroup::isMountableRW() const {
  return isFormatted() && isOpen() && fsP != nullptr && lfP != nullptr;
}

double StripeGroup::getEstimatedMaxDiskThroughput() {
  // Decimal megabytes: 800 becomes 800,000,000. The product is formed in double, so a large
  // setting cannot overflow an integer.
  estMaxDiskThroughput = double(cfgValues.maxMBpS) * 1000000.0;
  return estMaxDiskThroughput;
}

void StripeGroup::updateFullBlockIOTimeEstimates(double* read, double* write) {
  ThMutexHolder h(&descMutex);
  double readSum = 0, writeSum = 0;
  int nRead = 0, nWrite = 0;
  for (int i = 0; i < sgDesc.nDiskDataItems && i < SGMaxDisks; i++) {
    const SGDiskData* r = sgDesc.diskDataPP[i];
    if (r == nullptr || !r->holdsData || r->status == DiskNotInUse || r->availability != AvailOK ||
        disk(i) == nullptr)
      continue;
    double rt = 0, wt = 0;
    disk(i)->updateIOTimeEstimatesAndClearStats(&rt, &wt);
    // A time of 0 is left out of both sum and count; averaging it in would pull the estimate down.
    if (rt > 0) {
      readSum += rt;
      nRead++;
    }
    if (wt > 0) {
      writeSum += wt;
      nWrite++;
    }
  }
  // Half the old estimate, half the disks' mean, so one odd interval moves it only partly: from
  // 0.05, disks at 0.01 and 0.03 (mean 0.02) give 0.035. With no disk counted the old value stays.
  if (nRead > 0) estFullBlockReadTime = (readSum / nRead + estFullBlockReadTime) / 2;
  if (nWrite > 0) estFullBlockWriteTime = (writeSum / nWrite + estFullBlockWriteTime) / 2;
  *read = estFullBlockReadTime;
  *write = estFullBlockWriteTime;
}

uint32_t StripeGroup::getNodeFailurePlusSGPanicCount(NodeAddr node) const {
  if (ccP == nullptr || ccP->addr2NodeInfo(node) == nullptr) return 0;
  const int n = node.nodeNumber();
  // Bounds the node number before panicCountOf uses it; a node outside the range counts as 0, like
  // one the cluster does not know.
  if (n < 0 || n >= SGMaxPanicNodes) return 0;
  return ccP->getNodeFailureCount(node) + panicCountOf(n);
}

// ---- The disk layer's view

bool StripeGroup::wideDiskAddrs() const { return sgDesc.diskAddrSize == WIDEDASIZE; }

int StripeGroup::homeCluster() const { return ccP != nullptr ? ccP->clusterIndex : 0; }

ClusterConfiguration* StripeGroup::clusterCfg() const {
  return ccP != nullptr ? ccP : myClusterCfg;
}

NodeAddr StripeGroup::knownManager() const {
  ClusterConfiguration* cc = clusterCfg();
  if (cc == nullptr) return NodeAddr(NODE_NONE);
  // The address is copied under the mutex, but the manager may change as soon as this returns, so
  // the result is a snapshot.
  ThMutexHolder h(&cc->ccMutex);
  return mgrAddr;
}

const char* StripeGroup::volumeName() const { return getFullName(); }

int StripeGroup::descAreaBytes() const { return sgDesc.sgDescAreaSize; }

int StripeGroup::fullBlockBytes() const { return sgDesc.fullBlockSize; }

HiResTime StripeGroup::longIOWarningLength() const { return sgDesc.longIOWarnLen; }

void StripeGroup::SGPanic(Errno rc, const char* where, int line) {
  SGPanic(where, line, rc, 0, PanicMsgNone);
}

// Failed disks are logged, then marked unavailable in the descriptor of
// every node (SGDiskFailure.cpp), unless so many failure groups are gone
// that the replicas of some block could all be on failed disks: then the
// first disk's error comes back and the caller panics the file system.
Errno StripeGroup::SGDiskFailed(int nDisks, const int* indices, Errno* errors) {
  for (int i = 0; i < nDisks; i++) {
    const int index = indices[i];
    const Disk* d = disk(index);
    const char* diskName = d != nullptr ? d->nameP : "";
    consprintf(stderr, CatGets(1, 63, "Disk failure.  Volume %s. rc = %d. Physical volume %s.\n"),
               volumeName(), errors[i], diskName);
    LOGSPECIFIC(1, ELOG_ID_DISKFAIL, logGetTag(),
                "Disk failure.  Volume %s. rc = %d. Physical volume %s", volumeName(), errors[i],
                diskName);
  }
  // Under mgrRestricted the failures are only printed and logged: no disk is marked and the caller
  // gets E_OK.
  if (nDisks <= 0 || sgMgrData.mgrRestricted) return E_OK;
  {
    ThMutexHolder h(&descMutex);
    // Failure groups of the failed disks and of those already unavailable; a
    // disk without a group (-1) is a group of its own.
    int groups[SGMaxDisks];
    int nGroups = 0;
    auto addGroup = [&](int index) {
      const int g = sgDesc.diskDataPP[index]->failureGroupId;
      // Ungrouped disks get keys from -2 downwards, disk 0 giving -2 and disk 3 giving -5, so they
      // match neither each other nor a group numbered 0 or more.
      const int key = g == -1 ? -2 - index : g;
      for (int k = 0; k < nGroups; k++)
        if (groups[k] == key) return;
      if (nGroups < SGMaxDisks) groups[nGroups++] = key;
    };
    for (int i = 0; i < sgDesc.nDiskDataItems && i < SGMaxDisks; i++) {
      const SGDiskData* r = sgDesc.diskDataPP[i];
      if (r != nullptr && r->status != DiskNotInUse && r->availability == AvailUnavailable) addGroup(i);
    }
    for (int i = 0; i < nDisks; i++)
      if (validDiskIndex(indices[i])) addGroup(indices[i]);
    // A maximum of 0 means none is recorded; the replica count of inode 0's address then serves as
    // the limit.
    const int replicaLimit =
        sgDesc.maxAllowedReplicas != 0 ? sgDesc.maxAllowedReplicas : sgDesc.inode0Addr.nReplicas;
    // With a limit of 2 and three failure groups, two failed disks in group 1 count once and go on
    // to be reported; another in group 2 makes two groups, and errors[0] is returned with no disk
    // marked.
    if (nGroups >= replicaLimit || nGroups >= sgDesc.nFailureGroups) return errors[0];
  }
  // descMutex was released at the end of the block above, so it is not held across the report,
  // which may go to another node.
  return reportFailedDisks(nDisks, indices);
}

// ---- Mount options

namespace {
// A comma-separated option that is the word, alone or with "=value".
bool optionWordPresent(const char* options, const char* word) {
  const size_t wlen = strlen(word);
  for (const char* p = options; *p != '\0';) {
    const char* end = strchr(p, ',');
    const size_t n = end != nullptr ? size_t(end - p) : strlen(p);
    // The character after the word must end the option or be '=': "rw,exclDisks=yes" matches
    // "exclDisks", while "exclDisksOld" does not.
    if (n >= wlen && strncmp(p, word, wlen) == 0 && (n == wlen || p[wlen] == '=')) return true;
    if (end == nullptr) break;
    p = end + 1;
  }
  return false;
}
}  // namespace

Errno StripeGroup::cacheMountOptions(int conn, int flags, int force) {
  if (!force && mountOptions() != nullptr && mountPoint() != nullptr) return E_OK;
  char options[MountOptionsMax];
  char mountPoint[EFMountPointMax];
  // An error here returns before anything cached has changed.
  if (Errno rc = getEFOptions(nameP, sizeof options, options, conn, unsigned(flags), mountPoint))
    return rc;
  if (!force && mountOptions() != nullptr) return E_OK;
  if (setMountOptions(options) != E_OK) {
    printErrnoMsg(conn, E_NOMEM, this);
    return E_NOMEM;
  }
  // The administration commands write "exclDisks=yes"; any value loads the list.
  if (optionWordPresent(mountOptions(), "exclDisks")) {
    if (Errno rc = cacheExclDiskList(conn)) return rc;
  } else {
    // New options without the word must not leave the list of earlier ones in force.
    dropExclDiskList();
  }
  // Without force, the mount point just read is discarded.
  return force ? setMountPoint(mountPoint) : Errno(E_OK);
}
