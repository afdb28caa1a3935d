// LinkCount.h: ChangeNlink and the check of a count before it.

#include "dir/LinkCount.h"

#include <vector>

#include "classes/basic/LogAssert.h"
#include "dir/DirReplay.h"
#include "dir/NewInode.h"
#include "fs/InodeFormat.h"
#include "fs/fserrlog.h"
#include "log/LogFile.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "tasking/linux/kxCalls.h"

namespace {

// kxUpdateOSNode's flags: the node's times and its link count.
constexpr int KxUpdateTimesAndLinks = 0x21;

}  // namespace

// The test is on the count asked for, not the stored one: a stored 65535 raised by one arrives as
// 65536 and is refused. A directory may drop to 0 but never rest at 1.
Errno checkNlinkChange(StripeGroup* sg, OpenFile* file, int nlink) {
  const FileMetadata& m = file->metadata;
  if (nlink >= 0 && nlink <= MaxNlink && !(m.inode.isDirectory() && nlink == 1)) return E_OK;
  const std::vector<char> image = storedInodeImage(sg, m);
  LogFSError(FSErrCreate, sg->volumeName(), "4 v", m.inodeNumber(), image.data(),
             uint32_t(Inode::getHeaderLen(sg->sgDesc.diskAddrSize) + 24));
  return E_METADATA;
}

// Memory changes first and the record follows, so a failed append leaves the new count in the
// cached inode. The caller has to treat that as past undoing.
Errno ChangeNlink(OpenFile* file, int nlink, CompoundLogRecordKind kind, int64_t* lsnOut) {
  FileMetadata& m = file->metadata;
  LOGASSERT(nlink >= 0);
  LOGASSERT(nlink <= MaxNlink);
  LOGASSERT(!(m.inode.isDirectory() && nlink == 1));
  LOGASSERT(file->inodeLk.get_obj_status() == lkValid);
  m.setNlink(uint16_t(nlink));
  m.setTimes(4, nullptr);
  int64_t version;
  {
    // The raised version is kept in a local, so the record carries the number given to this very
    // change.
    AVPHolder avp;
    version = int64_t(++m.inode.objectVersion);
  }
  // Copied after setTimes, so that the record holds the times as this change left them.
  const HiResTime mtime = m.inode.mtime, ctime = m.inode.ctime;
  // AppendReserved draws on log space the caller must have reserved for a LogSnapFileNlink record
  // beforehand.
  const Errno rc = file->sgP->lfP->append(LogSnapFileNlink, kind, LogFile::AppendReserved, 0, lsnOut,
                                          SnapFileNlinkLogFormat, &m.inodeDAm->recDA, int(m.inodeDAm->nSectors),
                                          version, nlink, uint32_t(mtime.seconds), uint32_t(mtime.nanoseconds),
                                          uint32_t(ctime.seconds), uint32_t(ctime.nanoseconds),
                                          uint32_t(m.inode.fileModifiedSnapId));
  if (rc == E_OK) noteModifiedSnapLsn(m, *lsnOut);
  (void)kxUpdateOSNode(file, KxUpdateTimesAndLinks);
  return rc;
}
