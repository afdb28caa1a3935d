// The options of a file-system creation read into a new descriptor: each
// option once, with its value checked against its range, the disks built
// from the descriptor list, and the disks to be formatted shown.

#include "stripe/fsobj/SGCreateFSParams.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "cfgmgr/cmdconn/CmdConn.h"
#include "cfgmgr/cmdconn/CmdLineErr.h"
#include "cfgmgr/cmdconn/CmdPrint.h"
#include "cfgmgr/cmdconn/CmdTable.h"
#include "cfgmgr/cmdconn/CmdUsage.h"
#include "cfgmgr/cmdconn/CmdValidate.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/StrParse.h"
#include "disk/Disk.h"
#include "fs/SysFileFormat.h"
#include "log/LogFile.h"
#include "stripe/ParsedDiskDesc.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"
#include "stripe/fsobj/SGDeleteFS.h"
#include "tasking/config/ConfigKeys.h"

namespace {

constexpr int CmdMsgSet = 8;
constexpr int MaxIntValue = 2147483647;

// Settings of every new file system.
constexpr int32_t NewOrigFmtVersion = 802;
constexpr int32_t NewCurFmtVersion = 801;
constexpr int32_t NewSGMgrVersion = 802;
constexpr int32_t NewHelperVersion = 801;
constexpr int32_t NewMNodeVersion = 801;
constexpr int32_t NewDescAreaSize = 2089984;
constexpr int32_t NewAtomicSectorSize = 512;
// A full block is this many subblocks: the default subblock of 8192 bytes gives blocks of 262144
// bytes. The same number bounds -f in readOptions.
constexpr int32_t NewSubblocksPerBlock = 32;
constexpr int NewSnapItems = 31;
constexpr int ScatterMinNodes = 8;
constexpr int ScatterMinDisks = 8;
constexpr int64_t ScatterMinBlockBytes = 262144;

// The options in the order of the usage text; the index is the bit of
// "given" and of the value array.
enum Opt : int {
  OptDiskList, OptFile, OptNodes, OptAvgFile, OptStripe, OptSector, OptSubblock, OptInode,
  OptIndirect, OptMetaRep, OptMaxMetaRep, OptDataRep, OptMaxDataRep, OptPrefetch, OptIOTime,
  OptWide, OptVerify, OptParallel, OptTokenPrefetch, OptInodes, OptDmapi, OptSemantic, OptLogSize,
  OptMapType, OptAcl, NOpts
};

// Selects how readOptions treats the value: Text is taken from the word or the descriptor file,
// Int is checked against the row's range, YesNo and Choice go to their own validators.
enum class Kind : uint8_t { Text, Int, YesNo, Choice };

// One row per Opt value, in the same order: findOpt returns a row's index and the callers use it
// as an Opt. A row moved or inserted without its enumerator would store values under the wrong
// option. min and max count only for Int rows.
struct OptRow {
  const char* name;
  Kind kind;
  int64_t min, max;  // Int: the range after the suffix
  bool suffix;
  int defaultValue;
};

// -f's upper bound depends on the configuration and is filled in per call.
const OptRow optRows[NOpts] = {
    {"-d", Kind::Text, 0, 0, false, 0},
    {"-F", Kind::Text, 0, 0, false, 0},
    {"-n", Kind::Int, 1, 4096, false, 8},
    {"-a", Kind::Int, 0, MaxIntValue, true, -1},
    {"-s", Kind::Choice, 0, 0, false, 0},
    {"-l", Kind::Int, 512, 32768, true, -1},
    {"-f", Kind::Int, 0, 0, true, 8192},
    {"-i", Kind::Int, 0, 4096, true, -1},
    {"-I", Kind::Int, 512, 32768, true, -1},
    {"-m", Kind::Int, 1, 8, false, 1},
    {"-M", Kind::Int, 1, 8, false, 2},
    {"-r", Kind::Int, 1, 8, false, 1},
    {"-R", Kind::Int, 1, 8, false, 2},
    {"-p", Kind::Int, 0, 256, false, 0},
    {"-w", Kind::Int, 0, MaxIntValue, false, 500},
    {"-u", Kind::YesNo, 0, 0, false, 1},
    {"-v", Kind::YesNo, 0, 0, false, 1},
    {"-c", Kind::Int, 0, 2, false, 1},
    {"-x", Kind::Int, 0, 4, false, 0},
    {"-N", Kind::Int, 6, MaxIntValue, true, -1},
    {"-z", Kind::YesNo, 0, 0, false, 0},
    {"-D", Kind::Choice, 0, 0, false, 0},
    {"-L", Kind::Int, 262144, 16777216, true, 4194304},
    {"-j", Kind::Choice, 0, 0, false, -1},
    {"-k", Kind::Choice, 0, 0, false, AclTraditional},
};

// The comparison is exact and keeps case, which "-m" and "-M" or "-r" and "-R" depend on.
int findOpt(const char* word) {
  for (int i = 0; i < NOpts; i++)
    if (strcmp(word, optRows[i].name) == 0) return i;
  return -1;
}

// The option values read so far.
struct CreateOpts {
  // Not initialised here: readOptions fills in every default before it reads a word.
  int value[NOpts];
  // Tells an option that was typed from one left at its default. Only dup_opt_chk gets to mark it,
  // so that call must come before any test of the entry.
  unsigned given[NOpts] = {};
  // Points into argv for "-d" or into fileText for "-F" and owns nothing, so it is good only while
  // this object lives.
  const char* diskList = nullptr;
  char* fileText = nullptr;  // the "-F" contents, heap
  // fileText is released with free, as readOptions does with a refused text. The object must not
  // be copied, or the text would be freed twice.
  ~CreateOpts() { free(fileText); }
};

// "/a/b/zvcrfs" gives "zvcrfs" and a name without a slash comes back as it is. The result points
// into the argument.
const char* baseName(const char* program) {
  const char* slash = strrchr(program, '/');
  return slash != nullptr ? slash + 1 : program;
}

// Gives usageZVCRFS the signature that dup_opt_chk takes for its callback, with a program name
// that is not const.
void usageOf(int fd, char* program) { usageZVCRFS(fd, program); }

// A choice value as its stored number; 22 (choices printed) when none.
Errno readChoice(int fd, int opt, const char* value, int* out) {
  // Stays -1 until a word matches, which the last line turns into an error even if the validator
  // returned none.
  int index = -1;
  Errno rc = E_OK;
  switch (opt) {
    case OptStripe:
      rc = validate_and_cvt_str_choice(fd, "-s", value, &index, "roundRobin", nullptr);
      *out = StripeRoundRobin;
      break;
    case OptSemantic:
      // The word's place in the list is itself the stored number, 0 for posix and 1 for nfs4, so
      // reordering the words would change what goes into the descriptor.
      rc = validate_and_cvt_str_choice(fd, "-D", value, &index, "posix", "nfs4", nullptr);
      *out = index;
      break;
    case OptMapType:
      rc = validate_and_cvt_str_choice(fd, "-j", value, &index, "scatter", "cluster", nullptr);
      *out = index == 0 ? ImapScatter : ImapCluster;
      break;
    case OptAcl: {
      // The words and the table below must keep the same order: "nfs4" is word 1 and picks acl[1].
      // AclTraditional, the default, has no word and is reached only by leaving the option out.
      rc = validate_and_cvt_str_choice(fd, "-k", value, &index, "posix", "nfs4", "all", nullptr);
      static const int acl[] = {AclPosix, AclNfs4, AclAll};
      // Without a match index is -1, which would read before the table.
      if (index >= 0) *out = acl[index];
      break;
    }
    default:
      break;
  }
  return rc != E_OK || index < 0 ? Errno(E_INVAL) : Errno(E_OK);
}

// Steps 3-6 of the option reading: every pair read and checked.
Errno readOptions(int argc, char** argv, int fd, uint32_t descPid, CreateOpts* o) {
  char* program = argv[0];
  for (int i = 0; i < NOpts; i++) o->value[i] = optRows[i].defaultValue;
  const int maxBlock = cfgHeaderWord(CfgHdrMaxBlockSize);
  // argv[0] is the program and argv[1] the file system, so the pairs of option and value start at
  // 2.
  for (int a = 2; a < argc; a += 2) {
    const char* word = argv[a];
    const int opt = findOpt(word);
    if (opt < 0) {
      printCLEM(fd, CLEM_BAD_ARG, word);
      usageZVCRFS(fd, program);
      return E_CMDLINE_REPORTED;
    }
    // Runs before argv[a + 1] is used and is told how many words are left, which is 1 for an
    // option at the end with no value behind it.
    if (Errno rc = dup_opt_chk(fd, &o->given[opt], word, usageOf, program, argc - a)) return rc;
    const char* value = argv[a + 1];
    const OptRow& row = optRows[opt];
    switch (row.kind) {
      case Kind::Text: {
        // "-d" and "-F" exclude each other in either order: whichever comes second finds the other
        // one marked and is refused.
        const bool other = opt == OptDiskList ? o->given[OptFile] : o->given[OptDiskList];
        if (other || value[0] == '\0') {
          printCLEM(fd, CLEM_BAD_VALUE, "", word);
          usageZVCRFS(fd, program);
          return E_CMDLINE_REPORTED;
        }
        if (opt == OptDiskList) {
          o->diskList = value;
          break;
        }
        char* text = nullptr;
        // The word after "-F" is only checked for being non-empty. The contents come from
        // getDiskDesc, which finds them by descPid.
        const Errno rc = getDiskDesc(fd, int(descPid), &text);
        if (rc != E_OK || text == nullptr || text[0] == '\0') {
          free(text);
          printCLEM(fd, CLEM_BAD_VALUE, "", word);
          usageZVCRFS(fd, program);
          return rc != E_OK ? rc : Errno(E_CMDLINE_REPORTED);
        }
        // From here the options own the text, and diskList points at it so that the later steps
        // need not know which option supplied the disks.
        o->fileText = text;
        o->diskList = text;
        break;
      }
      case Kind::Int: {
        // A block of 32 subblocks must not exceed the configured maximum: with a maximum of
        // 1048576 bytes, "-f" may go up to 32768.
        const int64_t max = opt == OptSubblock ? maxBlock / NewSubblocksPerBlock : row.max;
        if (validate_and_cvt_int(fd, word, value, &o->value[opt], row.suffix, 1, int(row.min),
                                 int(max), 1) != E_OK)
          return E_CMDLINE_REPORTED;
        break;
      }
      case Kind::YesNo:
        if (Errno rc = validate_and_cvt_no_yes(fd, word, value, &o->value[opt])) return rc;
        break;
      case Kind::Choice:
        if (Errno rc = readChoice(fd, opt, value, &o->value[opt])) return rc;
        break;
    }
  }
  // Checked only after all pairs are read, since the disks may be named by any of them.
  if (!o->given[OptDiskList] && !o->given[OptFile]) {
    printCLEM(fd, CLEM_REQUIRED_OPT, "-d");
    usageZVCRFS(fd, program);
    return E_CMDLINE_REPORTED;
  }
  return E_OK;
}

// Step 9: the option values and the fixed settings of a new file system.
void fillNewDesc(StripeGroup* sg, const CreateOpts& o) {
  // The caller holds descMutex. Nothing is returned: a failed allocation shows as a null nameP,
  // which the caller tests.
  StripeGroupDesc& d = sg->sgDesc;
  const int* v = o.value;
  // The descriptor may still hold a name from before, so that one is freed first.
  delete[] d.nameP;
  d.nameP = new (std::nothrow) char[strlen(sg->nameP) + 1];
  if (d.nameP != nullptr) strcpy(d.nameP, sg->nameP);
  d.origFmtVersion = NewOrigFmtVersion;
  d.curFmtVersion = NewCurFmtVersion;
  d.curSGMgrVersion = NewSGMgrVersion;
  d.curHelperVersion = NewHelperVersion;
  d.curMNodeVersion = NewMNodeVersion;
  d.origFmtSysFlags = StripeGroupDesc::getSysFlags();
  d.configVersion = 1;
  d.sgState = 0;
  d.sgDescAreaSize = NewDescAreaSize;
  d.metadataAtomicSectorSize = NewAtomicSectorSize;
  d.subblocksPerFullBlock = NewSubblocksPerBlock;
  d.stripeMethod = StripeRoundRobin;
  d.nReservedInodes = INODENUM_FIRST_LOG;
  d.bytesPerAllocSegment = d.nAllocRegions = d.nSegmentsPerRegion = 0;
  d.zvchfsVersion = d.AllocBlockTime = d.maxLogGroupNum = 0;
  d.dmSGEventList = 0;
  d.longIOWarnSpare = 0;
  // -1 stands for a file that does not exist yet; CreateReservedFiles later fills in
  // xAttrFileInode.
  d.userQFInode = d.groupQFInode = d.xAttrFileInode = -1;
  d.nNodes = v[OptNodes];
  d.avgFileSize = v[OptAvgFile];
  // Still -1 when "-l" was left out, as inodeSize is without "-i". parseCreateFSParams replaces
  // both once the disks have been read.
  d.sectorSize = v[OptSector];
  d.subblockSize = v[OptSubblock];
  d.inodeSize = v[OptInode];
  // Without "-I" an indirect block is two subblocks, 16384 bytes for the default subblock of 8192.
  d.indirectBlockSize = o.given[OptIndirect] ? v[OptIndirect] : 2 * v[OptSubblock];
  d.defaultMetadataReplicas = v[OptMetaRep];
  d.defaultMaxMetadataReplicas = d.maxAllowedReplicas = v[OptMaxMetaRep];
  d.defaultDataReplicas = v[OptDataRep];
  d.defaultMaxDataReplicas = v[OptMaxDataRep];
  d.prefetchBuffers = v[OptPrefetch];
  // The option is in milliseconds and is split into seconds and nanoseconds: 1500 becomes 1 and
  // 500000000.
  d.longIOWarnLen = HiResTime(unsigned(v[OptIOTime] / 1000), unsigned(v[OptIOTime] % 1000) * 1000000u);
  d.diskAddrSize = v[OptWide] ? WIDEDASIZE : NARROWDASIZE;
  // 0 on the command line is stored as -1; 1 and 2 are stored as they are.
  d.ioParallelism = v[OptParallel] == 0 ? -1 : v[OptParallel];
  d.tokenPrefetchLevel = v[OptTokenPrefetch];
  d.maxInodes = v[OptInodes];
  d.EnableDmapi = v[OptDmapi];
  d.SMBCIFSSemantic = v[OptSemantic];
  // For now the whole size as typed; parseCreateFSParams takes the header area off later.
  d.logFileSize = v[OptLogSize];
  d.AclSupport = v[OptAcl];
  d.snapDataVersion = d.nSGSnapItems = d.maxSGSnapId = 0;
  d.resIdFlags = ResIdClean;
  d.resIdVersion = toBE32(1);
  memset(d.resIdSnapId, 0, sizeof d.resIdSnapId);
  memset(d.resIdTime, 0, sizeof d.resIdTime);
  d.resIdStripeId = d.uid;
  d.diskConfigVersion = 1;
  d.EnablePyxolon = 1;
  d.sgnameChgInProgress = 0;
  sg->PyxolonEnabled = 1;
  // A new file system's DMAPI needs the daemon's as well.
  sg->dmapiEnabled = 0;
}

// Step 10: the list cut at each ";" into entries of the create form.
Errno parseDiskList(int fd, StripeGroup* sg, const char* text, ParsedDiskDescEntryList* list) {
  // strtok_r writes into the text it cuts, so it works on a copy and leaves argv or the file's
  // text whole. It also skips empty pieces: "a;;b" gives two entries.
  std::unique_ptr<char[]> copy(new (std::nothrow) char[strlen(text) + 1]);
  if (copy == nullptr) return E_NOMEM;
  strcpy(copy.get(), text);
  char* save = nullptr;
  for (char* piece = strtok_r(copy.get(), ";", &save); piece != nullptr;
       piece = strtok_r(nullptr, ";", &save)) {
    Errno rc = E_OK;
    // The entry is numbered by the list's current count, so entries are numbered in the order of
    // the text.
    auto* e = new (std::nothrow) ParsedDiskDescEntry(fd, list->count, sg, piece, 1, 0, &rc,
                                                      ZvDiskDescriptor);
    if (e == nullptr) return E_NOMEM;
    // The entry holds its own copy of the fields; the piece goes with copy.
    e->descriptor = nullptr;
    // Once added, the entry is the list's. One that failed to parse or to be added is deleted
    // here, while those added earlier stay on the caller's list.
    if (rc == E_OK) list->addtoList(fd, e, &rc);
    if (rc != E_OK) {
      delete e;
      return rc;
    }
  }
  return E_OK;
}

}  // namespace

void usageZVCRFS(int fd, const char* program) { printCmdUsage(fd, CmdCodeCreateFS, baseName(program)); }

void PrintDiskFormatMsg(StripeGroup* sg, ParsedDiskDescEntryList* list, int fd) {
  // The array starts zeroed and gethostname gets one byte less than its size, so even a truncated
  // name ends in a zero.
  char host[258] = "";
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  cprintf(fd, CmdMsgSet, 1, "\nThe following disks of %s will be formatted on node %s:\n",
          sg->getFullName(), host);
  for (int i = 0; i < list->count; i++) {
    // The disk is found through the slot in its entry, so the entries must have their disks by
    // now; the call comes after makeDisks.
    const int slot = list->entries[i]->diskIndex;
    const Disk* d = sg->disk(slot);
    if (d == nullptr) continue;
    // diskSize counts 512-byte units, two to a KB: 2048 is shown as 1024 KB.
    cprintf(fd, CmdMsgSet, 112, "    %s: size %llu KB\n", d->nameP,
            (unsigned long long)(d->diskSize / 2));
  }
}

// Nodes and disks must exceed their limits while the block size need only reach its own. 9 nodes,
// 9 disks and 262144-byte blocks give scatter, but the default of 8 nodes gives cluster whatever
// the disks.
int defaultBlockMapType(int nNodes, int nDisks, int64_t fullBlockBytes) {
  return nNodes > ScatterMinNodes && nDisks > ScatterMinDisks && fullBlockBytes >= ScatterMinBlockBytes
             ? ImapScatter
             : ImapCluster;
}

// Gives back what parseCreateFSParams took: the being-formatted mark, the permission to run and
// the mount mutex. It must run once for each call that got as far as the mutex, by that function
// itself when it fails and by its caller after a success.
void endCreateFSParams(StripeGroup* sg, int fd) {
  sg->setBeingFormatted(false);
  sg->relPermissionToRun(fd, PgmCreateFS);
  sg->mountMutex().release();
  // Only a creation that did not end in a formatted file system lets go of the object; keepObject
  // is changed under the table's mutex.
  if (!sg->isFormatted()) {
    ThMutexHolder t(&StripeGroupCfg::SGTableMutex);
    sg->keepObject = false;
  }
}

// On success this returns with the permission and the mount mutex still held and the file system
// marked as being formatted, so that nothing comes between the options and the format. The caller
// must end with endCreateFSParams. On failure nothing stays held.
Errno parseCreateFSParams(int argc, char** argv, int fd, StripeGroup* sg,
                          ParsedDiskDescEntryList* list, uint32_t descPid) {
  // The least that can work is four words: program, file system, and one option with its value.
  if (argc < 4) {
    printCLEM(fd, CLEM_TOO_FEW_ARGS);
    usageZVCRFS(fd, argc > 0 ? argv[0] : "zvcrfs");
    return E_CMDLINE_REPORTED;
  }
  CreateOpts o;
  if (Errno rc = readOptions(argc, argv, fd, descPid, &o)) return rc;

  // A failure up to here returns directly, as there is nothing to undo yet. From the mutex on,
  // every failure has to reach endCreateFSParams at the bottom.
  if (Errno rc = sg->getPermissionToRun(fd, PgmCreateFS)) return rc;
  sg->mountMutex().acquire();
  Errno rc = E_OK;
  // A file system being made may have no manager yet: only a use known to
  // be there refuses it.
  if (sgUseElsewhere(sg) == E_BUSY) {
    eprintf(fd, CmdMsgSet, 64, "%s is still in use.\n", bypassDevPrefix(argv[1]));
    rc = E_BUSY;
  }
  // Filled in by makeDisks with the sector size of the disks.
  int diskSector = -1;
  if (rc == E_OK) {
    sg->setBeingFormatted(true);
    {
      ThMutexHolder dh(&sg->descMutex);
      fillNewDesc(sg, o);
      if (sg->sgDesc.nameP == nullptr) rc = E_NOMEM;
    }
    if (rc == E_OK) rc = sg->sgDesc.setMaxSnapItems(NewSnapItems);
    if (rc == E_OK) rc = parseDiskList(fd, sg, o.diskList, list);
  }
  if (rc == E_OK) {
    // The default map type depends on the number of disks, so it can be chosen only after the list
    // is parsed. The block size is multiplied in 64 bits, as a large subblock times 32 may not fit
    // an int.
    const int mapType = o.given[OptMapType] ? o.value[OptMapType]
                                            : defaultBlockMapType(o.value[OptNodes], list->count,
                                                                  int64_t(o.value[OptSubblock]) *
                                                                      NewSubblocksPerBlock);
    sg->sgDesc.blockMapType = mapType;
    rc = sg->makeDisks(fd, list, &diskSector, 0, o.value[OptVerify]);
    // E_CMDLINE_REPORTED means the user has already been told, so only other errors get this
    // message.
    if (rc != E_OK && rc != E_CMDLINE_REPORTED) eprintf(fd, CmdMsgSet, 57, "Error accessing disks.\n");
  }
  if (rc == E_OK) {
    ThMutexHolder dh(&sg->descMutex);
    StripeGroupDesc& d = sg->sgDesc;
    // Left out, the sector size is the disks' own; given, it must equal theirs, so "-l 4096" on
    // disks with 512-byte sectors ends in 22.
    if (!o.given[OptSector]) {
      d.sectorSize = diskSector;
    } else if (d.sectorSize != diskSector) {
      eprintf(fd, CmdMsgSet, 91, "Logical sector size %d must be the same as disk sector size.\n",
              d.sectorSize);
      rc = E_INVAL;
    }
    if (rc == E_OK) {
      // Has to follow the sector size, which it copies: disks with 512-byte sectors give 512-byte
      // inodes.
      if (!o.given[OptInode]) d.inodeSize = d.sectorSize;
      d.subblocksPerInodeBlock = d.subblocksPerFullBlock;
      // "-L" covers the header area too, so what remains is the log's data. The header size is
      // computed from the descriptor, which is why the sector and inode sizes are settled first.
      d.logFileSize = o.value[OptLogSize] - LogFile::calcLogHeaderSize(d);
      // Comes last because it works from the descriptor's basic sizes, which are final only now.
      rc = d.calcStripeGroupParms1(fd);
    }
  }
  // Leaves without endCreateFSParams on purpose: the locks stay with the caller for the format.
  if (rc == E_OK) {
    PrintDiskFormatMsg(sg, list, fd);
    return E_OK;
  }
  endCreateFSParams(sg, fd);
  return rc;
}
