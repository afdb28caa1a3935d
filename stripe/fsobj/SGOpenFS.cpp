// Opening a file system here for one purpose: what each purpose needs of
// the manager, the log, the maps, the ACL file and the quota client, taken
// step by step, each skipped when it exists already.

#include "stripe/fsobj/SGOpenFS.h"

#include <new>

#include "cfgmgr/cmdconn/CmdLineErr.h"
#include "cfgmgr/cmdconn/CmdPrint.h"
#include "classes/basic/Console.h"
#include "classes/basic/StrParse.h"
#include "log/LogFile.h"
#include "log/LogRecovery.h"
#include "stripe/SGLogPlacement.h"
#include "stripe/StripeGroup.h"
#include "tasking/config/ConfigKeys.h"

namespace {

constexpr int OpenMsgSet = 8;
constexpr int LogBuffers = 3;
constexpr int LogBufferBytes = 65536;
constexpr int MostMountingNodes = 4096;

struct Purpose {
  const char* name;
  bool log;         // its log is opened, unless the caller asks for none
  int registers;    // 2 always, 1 when needed, 0 never
  bool maps;        // allocation maps and inode map
  bool acl;
  bool quota;       // when the mount options configure one
  bool allocMgr;    // the manager starts its allocation manager
};

// The table of purposes, by value.
constexpr Purpose Purposes[OpenFSForWhatCount] = {
    {"OpenForRecovery", true, 1, true, false, false, true},
    {"OpenForROMount", true, 2, true, true, true, true},
    {"OpenForRWMount", true, 2, true, true, true, true},
    {"OpenForRestrictedMount", false, 2, false, true, false, false},
    {"OpenForMgmnt", true, 1, true, true, true, true},
    {"OpenNoLog", false, 1, true, true, true, false},
    {"OpenNoLogForOffLineFSCK", false, 0, true, false, false, false},
    {"OpenForOffLineFSCK", true, 0, true, false, false, true},
    {"OpenForRestoreFS", true, 1, true, true, false, true},
    {"OpenForOffLineFSCKHelper", false, 1, true, false, false, true},
    {"OpenForDebug", false, 1, false, false, false, false},
};

// This node's log group: asked of the manager by the registration, or
// given by this node to itself when it is the manager.
void takeLogGroup(StripeGroup* sg, int32_t fromManager) {
  int32_t g = fromManager;
  RepDiskAddr rda;
  if (g < 0 && sg->sgMgrData.isMgr())
    if (Errno rc = sg->sgMgrData.getLogGroup(sg->myAddr, &g, &rda))
      consprintf(stderr, "File system %s: the manager has no log group for itself: error %d.\n", sg->getFullName(),
                 int(rc));
  if (g < 0) return;
  sg->sgMgrData.logGroupNum = g;
  sg->sgMgrData.logFileInodeDA = logGroupReplicas(sg, g);
}

// A log this node's previous daemon left to be replayed (it ended while it
// appended) is replayed before this daemon appends to it. Only on the
// manager: no other node's recovery replays the manager's own group, and
// on any other node the manager's recovery of the failed node does.
Errno replayOwnLog(StripeGroup* sg, int group, const RepDiskAddr& rda) {
  if (!sg->sgMgrData.isMgr()) return E_OK;
  LogFile probe;
  LogFile::RecoveryNeed need;
  if (Errno rc = probe.probeForRecovery(sg, group, rda, &need)) return rc;
  if (need != LogFile::logDirty) return E_OK;
  if (uint32_t(LogFile::lastUserAddr(sg, probe.desc.getUser())) != uint32_t(sg->myAddr)) return E_OK;
  return recoverLog(sg, group, rda);
}

// Step 6: this node's log opened for appending. A replica set that cannot
// be had is 224; a log that fails to open panics the file system.
Errno openLog(StripeGroup* sg, int cmdFd, OpenFSReport* report) {
  const RepDiskAddr rda = sg->sgMgrData.logFileInodeDA;
  if (sg->sgMgrData.logGroupNum < 0 || rda.nReplicas == 0 || rda.isBroken()) {
    consprintf(stderr, "File system %s: no log available to this node: log group %d, %d replicas%s.\n",
               sg->getFullName(), int(sg->sgMgrData.logGroupNum), int(rda.nReplicas),
               rda.isBroken() ? ", broken" : "");
    eprintf(cmdFd, OpenMsgSet, 97, "No log available.\n");
    return E_NO_LOG;
  }
  if (Errno rc = replayOwnLog(sg, sg->sgMgrData.logGroupNum, rda)) {
    sg->SGPanic("fs/mount", __LINE__, rc, 0, PanicMsgNone);
    return rc;
  }
  LogFile* lf = new (std::nothrow) LogFile;
  if (lf == nullptr) return E_NOMEM;
  const Errno rc = lf->openForAppend(sg, sg->sgMgrData.logGroupNum, rda, LogBuffers, LogBufferBytes);
  if (rc != E_OK) {
    delete lf;
    sg->SGPanic("fs/mount", __LINE__, rc, 0, PanicMsgNone);
    return rc;
  }
  sg->lfP = lf;
  report->logOpened = true;
  if (fsLayerCalls.giveLog != nullptr) fsLayerCalls.giveLog(sg, lf);
  return E_OK;
}

}  // namespace

RepDiskAddr logGroupReplicas(StripeGroup* sg, int g) {
  ThMutexHolder h(&sg->descMutex);
  return constructLogGroupDA(sg->sgDesc, g);
}

Errno takeOwnLogGroup(StripeGroup* sg) {
  if (sg->sgMgrData.logGroupNum >= 0) return E_OK;
  int32_t group = -1;
  if (Errno rc = sg->SGMount(&group)) return rc;
  takeLogGroup(sg, group);
  return sg->sgMgrData.logGroupNum >= 0 ? E_OK : E_NO_LOG;
}

FsLayerCalls fsLayerCalls;

Errno (*openFSRegister)(StripeGroup* sg, int32_t* logGroup) = [](StripeGroup* sg, int32_t* logGroup) {
  return sg->SGMount(logGroup);
};

const char* OpenFSForWhatName(int what) {
  return what >= 0 && what < OpenFSForWhatCount ? Purposes[what].name : "OpenFSForUNKNOWN";
}

Errno QVSOpenFS(StripeGroup* sg, OpenFSForWhat what, unsigned noLog, int cmdFd,
                OpenFSReport* report) {
  OpenFSReport none;
  if (report == nullptr) report = &none;
  if (what < 0 || what >= OpenFSForWhatCount) return E_INVAL;
  const Purpose& p = Purposes[what];
  const bool isMount = what == OpenForROMount || what == OpenForRWMount || what == OpenForRestrictedMount;
  const bool needLog = noLog == 0 && p.log;
  bool wasOpen = false;
  {
    ThMutexHolder oh(&sg->openSGMutex());
    wasOpen = sg->isOpen();
  }
  Errno rc = E_OK;
  sg->openCloseLock().acquireShared();
  // Registration with the manager, which gives this node its log group.
  int32_t group = -1;
  if (p.registers == 2 ||
      (p.registers == 1 &&
       (sg->sgDesc.curFmtVersion == 0 || (needLog && sg->sgMgrData.logGroupNum == -1) ||
        (cfgValues.clusterType != CLUSTER_SINGLE && sg->sgMgrData.tokenDomain() == nullptr)))) {
    rc = openFSRegister(sg, needLog ? &group : nullptr);
    report->registered = rc == E_OK;
  }
  sg->openCloseLock().upgradeToWeakExcl();
  if (rc == E_OK) {
    int flags = OpenSGReadDesc;
    if (isMount || sg->sgMgrData.isMgr()) flags |= OpenSGListUnavailable;
    // Registered above, or never for this purpose.
    if (p.registers == 0 || report->registered) flags |= OpenSGNoRegister;
    rc = sg->openSG(cmdFd, flags);
  }
  if (rc == E_OK && needLog && sg->sgMgrData.logGroupNum < 0) takeLogGroup(sg, group);
  if (rc == E_OK && needLog && sg->lfP == nullptr) rc = openLog(sg, cmdFd, report);
  if (rc == E_OK && fsLayerCalls.openFiles != nullptr) rc = fsLayerCalls.openFiles(sg, cmdFd);
  // The allocation manager of the file system this node manages.
  if (rc == E_OK && p.allocMgr && sg->sgMgrData.isMgr() && sgUpperHooks.startAllocManager != nullptr) {
    rc = sgUpperHooks.startAllocManager(sg);
    if (rc == E_NOT_LEADER) rc = E_OK;
    report->allocMgrStarted = rc == E_OK;
  }
  if (rc == E_OK && p.maps && fsLayerCalls.openAllocation != nullptr) {
    rc = fsLayerCalls.openAllocation(sg, cmdFd);
    report->mapsOpened = rc == E_OK;
  }
  const bool aclNeeded = p.acl && !sg->isBeingFormatted();
  const bool quotaWanted =
      p.quota && sg->mountOptions() != nullptr && parseOptions(sg->mountOptions(), "quota=", nullptr, 0) != nullptr;
  sg->openCloseLock().releaseWeakExcl();
  if (rc == E_OK && quotaWanted && fsLayerCalls.startQuotaClient != nullptr) {
    rc = fsLayerCalls.startQuotaClient(sg);
    if (rc == E_ALREADY) rc = E_OK;
    report->quotaStarted = rc == E_OK;
  }
  if (rc == E_OK && aclNeeded && fsLayerCalls.openAclFile != nullptr) {
    rc = fsLayerCalls.openAclFile(sg);
    // A file system without an ACL file (none reserved) has nothing to open.
    if (rc == E_NOENT) rc = E_OK;
    else report->aclOpened = rc == E_OK;
  }
  // The manager's first open for allocation follows a replay of its log
  // when its daemon ended while the file system was open: what that left
  // marked in the inode map is finished now.
  if (rc == E_OK && needLog && p.maps && sg->sgMgrData.isMgr() && fsLayerCalls.deferredDeletions != nullptr)
    fsLayerCalls.deferredDeletions(sg, false);
  if (rc != E_OK) {
    // A registration this open made for a file system that was not open
    // here is taken back.
    if (report->registered && !wasOpen) sg->SGUmount(false);
    if (rc == E_TOO_MANY_NODES)
      eprintf(cmdFd, OpenMsgSet, 116, "No more than %d nodes can mount a file system.\n", MostMountingNodes);
    eprintf(cmdFd, OpenMsgSet, 63, "Failed to open %s.\n", sg->getFullName());
    printErrnoMsg(cmdFd, rc, sg);
  }
  return rc;
}
