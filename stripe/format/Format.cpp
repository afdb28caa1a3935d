// A new file system formatted in the command's thread: laid out, its
// reserved files made, opened here, its maps written; every step after
// the first is preceded by a check that the command's program is still
// there.

#include "stripe/format/Format.h"

#include "cfgmgr/cmdconn/CmdLineErr.h"
#include "cfgmgr/cmdconn/CmdPrint.h"
#include "fs/SGAllocMap.h"
#include "fs/SysFileFormat.h"
#include "ialloc/SGInodeMap.h"
#include "inode/FileSystem.h"
#include "stripe/SGMapLayout.h"
#include "stripe/StripeGroup.h"
#include "stripe/format/ReservedFiles.h"
#include "stripe/fsobj/SGFormatLayout.h"
#include "stripe/fsobj/SGOpenFS.h"

namespace {

constexpr int FormatMsgSet = SGFormatMsgSet;

void lowLevelFailed(StripeGroup* sg, int conn) {
  eprintf(conn, FormatMsgSet, 96, "Unable to complete lowlevel format for %s\n", sg->getFullName());
}

// The steps after the layout; plan's map is the caller's.
Errno formatFromPlan(StripeGroup* sg, int conn, FormatPlan* plan) {
  StripeGroupDesc& d = sg->sgDesc;
  if (Errno rc = chk_for_client_term(conn)) return rc;
  if (Errno rc = CreateReservedFiles(sg, &d, plan->nInodeFileBlocks, plan->map.get(), plan->nLogs, conn)) {
    lowLevelFailed(sg, conn);
    return rc;
  }
  if (Errno rc = chk_for_client_term(conn)) return rc;
  {
    ThMutexHolder h(&sg->descMutex);
    if (Errno rc = d.assignQuorums()) {
      printErrnoMsg(conn, rc, sg);
      return rc;
    }
    // Nothing is known of the new files' placement until a check runs.
    for (int f = 0; f < NFileStateFlags; f++) d.fileStateFlags[f] = d.reportedFileStateFlags[f] = 1;
  }
  if (Errno rc = chk_for_client_term(conn)) return rc;
  sg->setFormatted(true);
  // From the open on, every failure gives up what the open made (a failed
  // open too, which may have opened some of it).
  Errno rc = QVSOpenFS(sg, OpenNoLog, 0, conn);
  if (rc == E_OK) rc = chk_for_client_term(conn);
  FileSystem* fs = sg->fsP;
  if (rc == E_OK) rc = fs != nullptr ? QVSBuildAllocMaps(fs, sg, plan->map.get(), conn) : Errno(E_CANCELED);
  if (rc != E_OK) {
    abandonFormatOpen(sg);
    lowLevelFailed(sg, conn);
    return rc;
  }
  printLargestAddableDisk(conn, d, *plan);
  return E_OK;
}

}  // namespace

void dropFormatOpen(StripeGroup* sg) {
  if (fsLayerCalls.closeAllocation != nullptr) fsLayerCalls.closeAllocation(sg);
  if (fsLayerCalls.closeFiles != nullptr) fsLayerCalls.closeFiles(sg);
}

void abandonFormatOpen(StripeGroup* sg) {
  sg->setFormatted(false);
  dropFormatOpen(sg);
}

Errno QVSBuildAllocMaps(FileSystem* fs, StripeGroup* sg, LLAllocMap* llMap, int conn) {
  SGInodeMap* im = fs->inodeMapP;
  SGAllocMap* am = SGAllocMap::of(sg);
  if (im == nullptr || am == nullptr) return E_CANCELED;
  cprintf(conn, FormatMsgSet, 131, "Clearing Inode Allocation Map\n");
  if (Errno rc = im->formatIAlloc(sg->sgDesc.nLogDataItems + INODENUM_FIRST_LOG, 0)) return rc;
  cprintf(conn, FormatMsgSet, 130, "Clearing Block Allocation Map\n");
  if (Errno rc = am->format(llMap, conn)) return rc;
  if (Errno rc = chk_for_client_term(conn)) return rc;
  cprintf(conn, FormatMsgSet, 129, "Flushing Allocation Maps\n");
  if (Errno rc = am->flush()) return rc;
  if (Errno rc = chk_for_client_term(conn)) return rc;
  if (Errno rc = im->flushIAlloc()) return rc;
  return chk_for_client_term(conn);
}

Errno QVSFormat(StripeGroup* sg, int conn) {
  FormatPlan plan;
  if (Errno rc = QVSFormatLayout(sg, conn, &plan)) return rc;
  // The format-time map goes with plan on every path.
  return formatFromPlan(sg, conn, &plan);
}
