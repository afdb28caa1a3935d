// A new file system's reserved files, in the order their inodes are
// numbered: each made from the format-time map with the default metadata
// replication, given its first contents and made durable before the next.

#include "stripe/format/ReservedFiles.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "cfgmgr/cmdconn/CmdLineErr.h"
#include "cfgmgr/cmdconn/CmdPrint.h"
#include "classes/basic/ByteOrder.h"
#include "dir/DirFormat.h"
#include "disk/Buffer.h"
#include "fs/InodeFormat.h"
#include "fs/SGAllocMap.h"
#include "fs/SysFileFormat.h"
#include "ialloc/SGInodeMap.h"
#include "inode/AclDataFile.h"
#include "inode/LLOpenFile.h"
#include "stripe/SGMapLayout.h"
#include "stripe/StripeGroup.h"
#include "stripe/format/FormatLog.h"
#include "stripe/format/InodeFormatWork.h"
#include "stripe/fsobj/SGFormatLayout.h"

namespace {

constexpr int FormatMsgSet = SGFormatMsgSet;
// A new inode file's free inodes carry generation 1.
constexpr uint32_t NewInodeGeneration = 1;

using FileP = std::unique_ptr<LLOpenFile>;

// A system file object over inodeFile (null: the inode file itself).
Errno newFile(StripeGroup* sg, LLOpenFile* inodeFile, FileP* out) {
  // The constructor reports its failure through rc. The object stays in *out even then, so the
  // caller's pointer frees it on its way out.
  Errno rc = E_OK;
  out->reset(new LLOpenFile(sg, inodeFile, &rc));
  if (*out == nullptr) return E_NOMEM;
  return rc;
}

// The replica counts come from the descriptor and the last argument names no disk (-1), where
// llCreateLog asks for one replica on a disk it chose.
Errno createFile(StripeGroup* sg, LLOpenFile* inodeFile, BaseAllocMap* map, int ino, int subblocks,
                 FileP* out) {
  if (Errno rc = newFile(sg, inodeFile, out)) return rc;
  const StripeGroupDesc& d = sg->sgDesc;
  return (*out)->create(ino, SNAPID_ROOT, map, subblocks, d.defaultMetadataReplicas,
                        d.defaultMaxMetadataReplicas, INDIRECTION_DIRECT, -1);
}

void setStatus(char* inode, int status) {
  auto* h = reinterpret_cast<InodeHeaderRec*>(inode);
  // Only the status bits change; the other bits of levelStatus keep what formatFreeInodeBlock put
  // there.
  h->levelStatus = uint8_t((h->levelStatus & ~InodeHeaderRec::InodeStatusMask) | status);
}

// Inode 0 lives in the inode-0 sector of each disk that holds a replica of
// the inode file's first block.
RepDiskAddr inode0AddrOf(const StripeGroupDesc& d, const RepDiskAddr& block0) {
  RepDiskAddr a;
  for (int k = 0; k < block0.nReplicas && k < MAX_REPLICAS; k++) {
    DiskAddr96 da = block0.addrs[k];
    // A disk number in an address is one above its index in diskDataPP: number 3 looks at entry 2,
    // and number 0 gives -1 and is refused.
    const int disk = da.getDiskNum() - 1;
    if (da.isBroken() || disk < 0 || disk >= d.nDiskDataItems || d.diskDataPP[disk] == nullptr) {
      // A replica that cannot be resolved still takes its place as a broken address, so that
      // replica k here stays replica k of the block.
      a.append(realBrknDiskAddr96);
      continue;
    }
    // The disk is kept and only the sector replaced, by the one that disk's own descriptor entry
    // names.
    da.setSector(uint64_t(d.diskDataPP[disk]->inode0Sector));
    a.append(da);
  }
  return a;
}

// Step 1 to 3: the inode file, its blocks of free inodes, opened for the
// other files' inodes.
Errno makeInodeFile(StripeGroup* sg, StripeGroupDesc* d, int nBlocks, BaseAllocMap* map, int conn,
                    Buffer* tmpl, FileP* out) {
  cprintf(conn, FormatMsgSet, 127, "Creating Inode File\n");
  FileP& f = *out;
  if (Errno rc = createFile(sg, nullptr, map, INODENUM_INODE_FILE, d->subblocksPerInodeBlock, &f)) return rc;
  char* block = tmpl->getDataP();
  formatFreeInodeBlock(block, d->dataBytesPerFullBlock, d->inodesPerBlock, d->inodeSize, d->diskAddrSize,
                       NewInodeGeneration);
  // The block pointer is also the first record's, which in block 0 is inode 0, the inode file
  // itself. It is marked reserved for this one append.
  setStatus(block, InodeReserved);
  RepDiskAddr block0;
  Errno rc = f->append(tmpl, &block0);
  // The template goes back to free inodes only, because formatInodeFileBlocks writes it to every
  // later block, where the first record is an ordinary free inode.
  setStatus(block, InodeDeleted);
  // These appends only add the blocks; their contents are written at the end, once the file is
  // reopened. With nBlocks 4, blocks 1, 2 and 3 are added here.
  for (int b = 1; rc == E_OK && b < nBlocks; b++) rc = f->append(nullptr, nullptr);
  if (rc != E_OK) {
    printErrnoMsg(conn, rc, sg);
    eprtInodeFileFail(conn, rc);
    return rc;
  }
  {
    ThMutexHolder h(&sg->descMutex);
    d->inode0Addr = inode0AddrOf(*d, block0);
  }
  // The address is known only since block 0 was appended, and the file object gets it before its
  // first sync and the reopening.
  f->llInode0DA = d->inode0Addr;
  if ((rc = f->sync())) return rc;
  // Reopened with records of the inode size, the form in which the caller hands it on as the inode
  // file of all the others.
  if ((rc = f->open(INODENUM_INODE_FILE, SNAPID_ROOT, d->inodeSize, nullptr))) return rc;
  return formatInodeFileBlocks(sg, conn, f.get(), tmpl, nBlocks);
}

using AllocFileFn = Errno (*)(StripeGroupDesc*, LLOpenFile*, bufmgr::Buffer*);

// A map file: its blocks, unwritten until the open file system formats
// them.
Errno makeMapFile(StripeGroup* sg, StripeGroupDesc* d, LLOpenFile* inodeFile, BaseAllocMap* map, int ino,
                  int subblocks, AllocFileFn alloc, int conn) {
  FileP f;
  Errno rc = createFile(sg, inodeFile, map, ino, subblocks, &f);
  // Each step runs only if the one before succeeded, so every failure ends at the one message
  // below.
  if (rc == E_OK) rc = alloc(d, f.get(), nullptr);
  if (rc == E_OK) rc = f->sync();
  if (rc != E_OK) eprtAllocMapFail(conn, rc);
  return rc;
}

// The root directory or the ACL file with its first block.
Errno makeSpecialFile(StripeGroup* sg, LLOpenFile* inodeFile, BaseAllocMap* map, SpecialFile which, int conn) {
  const StripeGroupDesc& d = sg->sgDesc;
  const bool root = which == SpecialFile::RootDir;
  FileP f;
  Errno rc = createFile(sg, inodeFile, map, root ? INODENUM_ROOT_DIR : INODENUM_ACLDATA_FILE,
                        root ? d.subblocksPerDirBlock : d.subblocksPerFullBlock, &f);
  std::unique_ptr<Buffer> buf;
  if (rc == E_OK) {
    // The buffer is sized from the created file, as the two files have different block sizes; it
    // can only be made after the create.
    buf.reset(Buffer::newBuffer(f->dataBytesPerFileBlock, BufLLData));
    if (buf == nullptr) rc = E_NOMEM;
  }
  if (rc == E_OK) rc = root ? QVSInitRootDir(sg, *f, buf.get()) : AclDataFile::initFile(sg, *f, buf.get());
  if (rc == E_OK) rc = f->sync();
  if (rc != E_OK) eprtSpecialFileFail(conn, which, rc);
  return rc;
}

// Step 6: the logs, one a disk in turn over the failure groups.
Errno makeLogs(StripeGroup* sg, StripeGroupDesc* d, LLOpenFile* inodeFile, BaseAllocMap* map, int nLogs,
               int conn) {
  std::vector<int> disks;
  // One disk per log is settled before any log is made, so a lack of metadata disks is found with
  // no log written.
  if (Errno rc = chooseFormatLogDisks(*d, nLogs, &disks)) return rc;
  // One buffer serves all the logs: llCreateLog clears it before its appends, so nothing of one
  // log reaches the next.
  std::unique_ptr<Buffer> buf(Buffer::newBuffer(d->dataBytesPerFullBlock, BufLogData));
  if (buf == nullptr) return E_NOMEM;
  for (int i = 0; i < nLogs; i++) {
    FileP f;
    if (Errno rc = newFile(sg, inodeFile, &f)) return rc;
    uint32_t gen = 0;
    DiskAddr96 da0;
    int sectors = 0;
    // Inode numbers follow the log index, so the third log (i = 2) gets INODENUM_FIRST_LOG + 2.
    const int ino = INODENUM_FIRST_LOG + i;
    // The layout checked that a block holds the log's header area.
    if (Errno rc = llCreateLog(sg, *f, buf.get(), map, ino, disks[size_t(i)], d->logFileSize, &gen, &da0, &sectors))
      return rc;
    {
      ThMutexHolder h(&sg->descMutex);
      // logDataP must already have room for nLogs entries; nothing here enlarges it.
      SGLogData& l = d->logDataP[i];
      l.logGroupNum = -1;
      l.da = da0;
      l.unused = 0;
      // The generation is kept big-endian in the entry, while its neighbours are assigned as they
      // are.
      putBE32(&l.logGenNum, gen);
      l.logInodeNum = ino;
      l.nSectors = sectors;
      // The count rises in the same hold of the mutex that fills the entry, so a holder never sees
      // a counted entry half filled. QVSBuildAllocMaps later derives the number of inodes in use
      // from it.
      d->nLogDataItems = i + 1;
    }
    if (Errno rc = chk_for_client_term(conn)) return rc;
  }
  return E_OK;
}

}  // namespace

// The inode file comes first and stays open to the end, because every later file is created over
// it. The other file objects are dropped as soon as their file is synced.
Errno CreateReservedFiles(StripeGroup* sg, StripeGroupDesc* d, int nInodeFileBlocks, BaseAllocMap* map,
                          int nLogs, int conn) {
  std::unique_ptr<Buffer> tmpl(Buffer::newBuffer(d->dataBytesPerFullBlock, BufLLData));
  if (tmpl == nullptr) return E_NOMEM;
  FileP inodeFile;
  if (Errno rc = makeInodeFile(sg, d, nInodeFileBlocks, map, conn, tmpl.get(), &inodeFile)) return rc;
  // Only the inode file needs the template; its block of memory is given back before the logs take
  // one of their own.
  tmpl.reset();

  if (Errno rc = chk_for_client_term(conn)) return rc;
  cprintf(conn, FormatMsgSet, 128, "Creating Allocation Maps\n");
  if (Errno rc = makeMapFile(sg, d, inodeFile.get(), map, INODENUM_ALLOC_FILE, d->subblocksPerAllocMapBlock,
                             SGAllocMap::allocFile, conn))
    return rc;
  if (Errno rc = makeMapFile(sg, d, inodeFile.get(), map, INODENUM_IALLOC_FILE, d->subblocksPerIAllocMapBlock,
                             SGInodeMap::allocFile, conn))
    return rc;

  for (SpecialFile which : {SpecialFile::RootDir, SpecialFile::AclData}) {
    if (Errno rc = makeSpecialFile(sg, inodeFile.get(), map, which, conn)) return rc;
    if (Errno rc = chk_for_client_term(conn)) return rc;
  }

  if (Errno rc = makeLogs(sg, d, inodeFile.get(), map, nLogs, conn)) return rc;

  // Made last, although its inode number (5) lies below those of the logs.
  FileP xattr;
  {
    ThMutexHolder h(&sg->descMutex);
    // Replaces the -1 that the new descriptor carried for a file system without this file.
    d->xAttrFileInode = INODENUM_XATTR_FILE;
  }
  Errno rc = createFile(sg, inodeFile.get(), map, INODENUM_XATTR_FILE, xattrFileBlockSubblocks(d->subblockSize),
                        &xattr);
  // No block is appended: the file starts empty and only its creation is made durable.
  if (rc == E_OK) rc = xattr->sync();
  if (rc == E_OK) rc = chk_for_client_term(conn);
  return rc;
}
