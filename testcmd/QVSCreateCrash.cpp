// The qvsopen command's "crash" step: a create of a name in a directory as
// the kernel's create request makes it, synchronous, then the directory's
// block, the new inode and the inode map written and the log forced, under
// the log of group 0 (installed by the command's "log 0" step before the
// maps are opened), cut by a crash after every disk write (CrashCuts), the
// log replayed, and the first replica of the directory's first block and of
// the new inode read back from the disks.
//
// After every cut the two agree: the name is there exactly when the inode
// is created with link count 1 and the generation the entry names, and the
// name is there once at most. Once the create's log record is on the disks
// the name survives every later cut.
//
// One line "crash NAME: writes W cuts C torn T present P absent A faults
// F", then a line per fault (the first few).

#include <cstring>
#include <string>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/ExtCred.h"
#include "dir/DirRemove.h"
#include "dir/Direct.h"
#include "dir/FileOpen.h"
#include "fs/inodcksm.h"
#include "fs/InodeFormat.h"
#include "ialloc/SGInodeMap.h"
#include "inode/FileMetadata.h"
#include "inode/FileSystem.h"
#include "inode/filedata/SysFile.h"
#include "log/LogFile.h"
#include "openfile/OpenFile.h"
#include "openfile/OpenInstance.h"
#include "stripe/StripeGroup.h"
#include "testcmd/CrashCuts.h"
#include "testcmd/InodeWriteTest.h"
#include "testcmd/QVSOpenTest.h"

namespace {

constexpr int LogGroup = 0;
constexpr int CreateFlags = 0x42;  // read-write, create
constexpr int ReadFlags = 0x1;

class CreateCrash {
 public:
  CreateCrash(StripeGroup* sg, FileUID dir, const char* name, unsigned mode, uint64_t rdev)
      : sg_(sg), dir_(dir), name_(name), mode_(mode), rdev_(rdev), cuts_(sg) {}

  void run() {
    const Errno rc = prepare();
    if (rc != E_OK) {
      dprintf("crash %s: err %d\n", name_, rc);
      return;
    }
    cuts_.cutAll([](const CrashWrite&) { return true; }, [this](int k, bool torn) { cut(k, torn); });
    dprintf("crash %s: writes %d cuts %d torn %d present %d absent %d faults %d\n", name_, cuts_.count(),
            cuts_.count() + 1, cuts_.torn(), nPresent_, nAbsent_, cuts_.faults());
    cuts_.printFaults();
  }

 private:
  // The file of id opened for reading, quietly: nothing of it is written.
  Errno openQuiet(FileUID id, OpenInstance** oi) {
    return QVSOpen(sg_, &id, ReadFlags, OpenNormal, nullptr, nullptr, oi, 1, 0, 0);
  }

  // The directory's block 0 and the new inode's record, as places; false
  // when an address cannot be had.
  bool findPlaces(OpenFile* dir, OpenFile* file) {
    fsDiskAddr a;
    unsigned resolve = 0;
    if (dir->metadata.retrieveDataBlockDiskAddr(0, &resolve, &a, nullptr, 0) != E_OK || a.nReplicas == 0)
      return false;
    const int64_t size = dir->metadata.inode.fileSize;
    const int64_t blockBytes = dir->metadata.getDataBytesPerFileBlock();
    dirBytes_ = int(size < blockBytes ? size : blockBytes);
    const int64_t ss = sg_->sgDesc.sectorSize;
    dirBlock_ = cuts_.placeOf(a.addrs[0], (dirBytes_ + ss - 1) / ss);
    const LLCachedRecAddr& rec = file->inodeRec;
    if (rec.recDA.nReplicas == 0) return false;
    inode_ = cuts_.placeOf(rec.recDA.addrs[0], rec.nSectors);
    layout_ = static_cast<const DirLayout*>(dir->metadata.dirLayoutP);
    return layout_ != nullptr;
  }

  // The create, synchronous, then the directory and the new file written
  // out: the change the cuts take apart.
  Errno change(OpenFile* dir) {
    ext_cred_t root{};
    unsigned existed = 0;
    const Errno rc = QVSCreate(sg_, dir_, name_, CreateFlags, &root, InodeUserFile, mode_, 0, rdev_, &id_,
                               nullptr, nullptr, 4, 0, &existed);
    if (rc != E_OK) return rc;
    if (existed) return E_EXIST;
    if (Errno f = flushWholeFile(dir, FF_DATA | FF_INODE)) return f;
    if (Errno o = openQuiet(id_, &fileOi_)) return o;
    if (Errno f = flushWholeFile(fileOi_->ofP, FF_DATA | FF_INODE)) return f;
    // The inode map's segment too, whose update the log holds.
    if (Errno f = sg_->fsP->inodeMapP->flushIAlloc()) return f;
    if (!findPlaces(dir, fileOi_->ofP)) return E_NOENT;
    // The log up to its last record, the map's done record with it.
    LogFile* lf = sg_->lfP;
    const int64_t last = lf->getLastLsn();
    ThMutexHolder h(&lf->mutex);
    return last != 0 ? lf->forceHaveLock(last) : Errno(E_OK);
  }

  Errno prepare() {
    if (sg_->lfP == nullptr) return E_NO_LOG;
    logAddr_ = inodeTestLogAddr(sg_);
    if (logAddr_.nReplicas == 0) return E_NODEV;
    OpenInstance* dirOi = nullptr;
    if (Errno rc = openQuiet(dir_, &dirOi)) return rc;
    OpenFile* dir = dirOi->ofP;
    LogFile* lf = sg_->lfP;
    Errno rc = E_OK;
    std::vector<CrashPlace> logPlaces;
    if (!cuts_.holdLog(*lf, &logPlaces)) rc = E_IO;
    if (rc == E_OK) {
      cuts_.start();
      const int from = cuts_.mark();
      rc = change(dir);
      const int to = cuts_.mark();
      cuts_.stop();
      if (rc == E_OK) cuts_.collect(from, to, [](const CrashWrite&) { return true; });
    }
    if (fileOi_ != nullptr) {
      const Errno closed = QVSClose(fileOi_, ReadFlags);
      if (rc == E_OK) rc = closed;
    }
    const Errno c = QVSClose(dirOi, ReadFlags);
    if (rc != E_OK) return rc;
    if (c != E_OK) return c;
    for (int i = 0; i < cuts_.count(); i++)
      if (isLog(logPlaces, cuts_.write(i))) lastLogWrite_ = i;
    return cuts_.count() > 0 ? Errno(E_OK) : Errno(E_INVAL);
  }

  static bool isLog(const std::vector<CrashPlace>& places, const CrashWrite& w) {
    for (const CrashPlace& p : places)
      if (p.holds(w)) return true;
    return false;
  }

  // How often the name is in the directory's block, and the identity of
  // the last entry of it; -1 for a block that fails its checks.
  int findName(std::string& block, FileUID* entry) const {
    Direct d;
    if (d.dinitContig(layout_, sg_, dir_, 0, block.data(), dirBytes_, 1) != E_OK || d.check() != 0) return -1;
    int found = 0;
    char name[256];
    FileUID e{};
    for (int cursor = 0;;) {
      const Errno rc = d.getEntry(&cursor, &e, name);
      if (rc == E_NOENT) return found;
      if (rc != E_OK) return -1;
      if (strcmp(name, name_) == 0) {
        found++;
        *entry = e;
      }
    }
  }

  void cut(int k, bool torn) {
    if (!cuts_.replayCut(k, torn, LogGroup, logAddr_)) return;
    std::string block(size_t(dirBlock_.end - dirBlock_.first), '\0');
    std::string ino(size_t(inode_.end - inode_.first), '\0');
    if (!cuts_.get(dirBlock_.slot, dirBlock_.first, block.data(), block.size()) ||
        !cuts_.get(inode_.slot, inode_.first, ino.data(), ino.size())) {
      cuts_.fault(k, torn, "read");
      return;
    }
    FileUID entry{};
    const int names = findName(block, &entry);
    if (names < 0) return cuts_.fault(k, torn, "directory block fails its checks");
    if (names > 1) return cuts_.fault(k, torn, "the name " + std::to_string(names) + " times");
    const auto* h = reinterpret_cast<const InodeHeaderRec*>(ino.data());
    // A file's identity carries the generation word as it is stored.
    uint32_t gen;
    memcpy(&gen, &h->generation, sizeof gen);
    const bool created = h->status() == InodeUserFile && gen == id_.gen;
    if (created && Inode::validateInode(h, sg_->sgDesc.inodeSize) != E_OK)
      return cuts_.fault(k, torn, "inode checksum");
    if (names == 1) {
      // The entry keeps 16 bits of the generation.
      if (entry.inodeNum != id_.inodeNum || !generationsMatch(entry.gen, id_.gen))
        return cuts_.fault(k, torn, "the entry names inode " + std::to_string(entry.inodeNum));
      if (!created || h->nlink.get() != 1)
        return cuts_.fault(k, torn, "the name without its inode (status " + std::to_string(h->status()) +
                                        " nlink " + std::to_string(h->nlink.get()) + ")");
      nPresent_++;
      return;
    }
    if (created) return cuts_.fault(k, torn, "the inode without its name");
    if (k > lastLogWrite_) return cuts_.fault(k, torn, "the name lost after its log record landed");
    nAbsent_++;
  }

  StripeGroup* sg_;
  FileUID dir_;
  const char* name_;
  unsigned mode_;
  uint64_t rdev_;
  CrashCuts cuts_;
  RepDiskAddr logAddr_;
  FileUID id_{};
  OpenInstance* fileOi_ = nullptr;
  CrashPlace dirBlock_{}, inode_{};
  int dirBytes_ = 0;
  const DirLayout* layout_ = nullptr;
  int lastLogWrite_ = -1;
  int nPresent_ = 0, nAbsent_ = 0;
};

}  // namespace

void runCreateCrash(StripeGroup* sg, FileUID dir, const char* name, unsigned mode, uint64_t rdev) {
  CreateCrash(sg, dir, name, mode, rdev).run();
}
