// The format-time directory choices of a new file system and the root
// directory's first block.

#include "dir/DirFormat.h"

#include <cstring>

#include "dir/Direct.h"
#include "disk/Buffer.h"
#include "inode/LLOpenFile.h"
#include "stripe/StripeGroup.h"

// Both choices follow from subblockSize alone and are stored in desc, where formatRootDirBlock
// reads them for its layout, so this must run first.
void Direct::dformat(StripeGroupDesc* desc) {
  dirFormatChoice(desc->subblockSize, &desc->subblocksPerDirBlock, &desc->dirAlignmentShift);
}

Errno formatRootDirBlock(const StripeGroupDesc& desc, char* buf, int len) {
  DirLayout l;
  l.init(desc.metadataAtomicSectorSize, desc.subblockSize, desc.subblocksPerDirBlock, desc.dirAlignmentShift,
         desc.diskAddrSize);
  // buf may be longer than a directory block: all len bytes are zeroed, but dmkdir is given only
  // dirBlockSize.
  if (len < l.dirBlockSize) return E_INVAL;
  memset(buf, 0, size_t(len));
  DirFsFacts fs;
  fs.volume = desc.nameP;
  fs.curFmtVersion = desc.curFmtVersion;
  const FileUID root{SNAPID_ROOT, uint32_t(INODENUM_ROOT_DIR), GenNum::fromHost(1).stored};
  Direct dir;
  if (Errno rc = dir.dinitContig(&l, fs, root, 0, buf, len, 0)) return rc;
  return dir.dmkdir(l.dirBlockSize, root);
}

// The block is formatted in the caller's buffer before the append, so a formatting error returns
// with nothing appended to rootDir.
Errno QVSInitRootDir(StripeGroup* sg, LLOpenFile& rootDir, Buffer* buffer) {
  const int len = rootDir.dataBytesPerFileBlock;
  if (len <= 0 || buffer->getDataLen() < len) return E_INVAL;
  if (Errno rc = formatRootDirBlock(sg->sgDesc, buffer->getDataP(), len)) return rc;
  return rootDir.append(buffer, nullptr);
}
