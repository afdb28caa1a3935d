#include "vlexd/ZVDebug.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "classes/basic/ByteOrder.h"
#include "platform/cxi/cxiDiskFaults.h"
#include "bufmgr/PageAllocator.h"
#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "cfgmgr/cluster/RemoteCmd.h"
#include "cfgmgr/cmdproto/CmdCodes.h"
#include "cfgmgr/zvctl/ZvControl.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/LogAssert.h"
#include "classes/basic/NodeAddr.h"
#include "classes/zvcomm/NodeDirectory.h"
#include "classes/zvcomm/TcpConn.h"
#include "classes/zvcomm/ZvcTestService.h"
#include "disk/Buffer.h"
#include "disk/Disk.h"
#include "disk/DiskList.h"
#include "disk/DiskSched.h"
#include "fs/AllocOpen.h"
#include "log/LogFile.h"
#include "inode/filedata/FileRepair.h"
#include "inode/FileSystem.h"
#include "bufcache/InodePrefetch.h"
#include "bufcache/InodeScanInstance.h"
#include "inode/LLOpenFile.h"
#include "testcmd/IScanTest.h"
#include "testcmd/InodeTest.h"
#include "testcmd/OpenInstTest.h"
#include "testcmd/QVSOpenTest.h"
#include "testcmd/BufBlockTest.h"
#include "testcmd/DefragTest.h"
#include "testcmd/DirTest.h"
#include "testcmd/LockTabTest.h"
#include "testcmd/SnapDataTest.h"
#include "testcmd/FindAddrTest.h"
#include "testcmd/IndTreeTest.h"
#include "testcmd/InodeWriteTest.h"
#include "testcmd/AllocSegTest.h"
#include "testcmd/AllocBlocksTest.h"
#include "testcmd/AllocMapTest.h"
#include "testcmd/FileCreateTest.h"
#include "testcmd/IAllocTest.h"
#include "testcmd/FileAclTest.h"
#include "testcmd/IAccessTest.h"
#include "testcmd/LLFileTest.h"
#include "testcmd/RunPermTest.h"
#include "log/TestLog.h"
#include "logger/ErrorLog.h"
#include "nsd/NsdServer.h"
#include "bufcache/BufferDesc.h"
#include "openfile/FileCache.h"
#include "openfile/FileHashTab.h"
#include "openfile/GlobalFS.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/ipc/Mailbox.h"
#include "tasking/linux/kxCalls.h"
#include "tasking/segment/SharedSegment.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"
#include "tasking/threads/Thread.h"
#include "testcmd/AllocTest.h"
#include "testcmd/FileKeyFuzz.h"
#include "testcmd/FileMappedTest.h"
#include "testcmd/AclCheckFuzz.h"
#include "testcmd/DirReadFuzz.h"
#include "testcmd/KxReplyFuzz.h"
#include "vlexd/DumpCommand.h"
#include "vlexd/TestHooks.h"
#include "stripe/StripeGroup.h"
#include "stripe/fsobj/SGOpenFS.h"
#include "tm/CacheSizeChange.h"
#include "tm/TokenClass.h"
#include "tm/TokenMemoryHold.h"
#include "testcmd/TestThreads.h"
#include "testcmd/TokenTest.h"
#include "testcmd/VcmTest.h"

namespace {

constexpr int CommandStackBytes = 262144;
constexpr int DeadManSwitches = 32;
constexpr uint32_t TestSpecificErrorId = 0x94B1F045u;
// The entry's sense data field ("%156h") has no defined content: zeros.
constexpr int SenseDataBytes = 156;
const char noSenseData[SenseDataBytes] = {};
constexpr const char* TestSpecificFormat =
    "Invalid disk data structure.  Error code %d.  Volume %64s.  Sense Data %156h.";

enum Outcome { Done, Unrecognised, Quiet };

// How a subcommand's word is compared with word 1 of "test".
enum Match : uint8_t {
  Prefix,  // the word begins word 1 (a trailing blank in the word is required)
  Whole,   // the word is the whole of word 1
};

struct TestCmd {
  const char* word;
  Match match;
  Outcome (*run)(const char* arg, const char* whole);
};

// The node named by text in the local cluster, or false.
bool localNode(const char* text, NodeAddr* node) {
  NodeDirectory* cc = NodeDirectory::findClusterByIndex(0);
  return cc != nullptr && node->parse(cc, text) == E_OK;
}

Outcome errlogCmd(const char* rest, const char*) {
  const char* form = rest + strspn(rest, " ");
  Outcome out = Done;
  if (strcmp(form, "generic") == 0) {
    logGenIF(1, __FILE__, __LINE__, 0, 0, nullptr, nullptr, 0);
  } else if (strcmp(form, "specific") == 0) {
    LOGSPECIFIC(1, TestSpecificErrorId, 0, TestSpecificFormat, 101, "testspecific", noSenseData);
  } else if (strcmp(form, "pair") == 0) {
    const uint32_t tag = logGetTag();
    logGenIF(1, __FILE__, __LINE__, 0, 0, nullptr, nullptr, tag);
    LOGSPECIFIC(1, TestSpecificErrorId, tag, TestSpecificFormat, 102, "testpair", noSenseData);
  } else if (strcmp(form, "shutdown") == 0) {
    logShutdownCalled(1, __FILE__, __LINE__, E_STALE, 0, 0);
  } else if (strcmp(form, "traceback") == 0) {
    logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr, "0 != 0");
  } else {
    out = Unrecognised;
  }
  Thread::cede(0, "cede during errlog command");
  return out;
}

Outcome svcCmd(const char* rest, bool callback) {
  char node[129], text[256];
  int type = 0;
  if (sscanf(rest, "%128s %d %255[^\n\r]", node, &type, text) < 3) return Unrecognised;
  NodeAddr dest;
  if (!localNode(node, &dest)) {
    dprintf("invalid node name/ipaddr \"%s\".\n", node);
    return Unrecognised;
  }
  if (callback)
    testsvc_send_cb(type, text, &dest);
  else
    testsvc_send(type, text, &dest);
  return Done;
}
// "ccmtakeover": the node, and optionally a cluster index, after the word's
// further letters and digits and blanks.
Outcome ccmtakeover(const char* rest, const char*) {
  while (isalnum(static_cast<unsigned char>(*rest))) rest++;
  char node[129] = {};
  int index = 0;
  const int got = sscanf(rest, "%128s %d", node, &index);
  ClusterConfiguration* cc = ClusterConfiguration::findClusterByIndex(got >= 2 ? index : 0);
  NodeAddr a;
  if (got < 1 || cc == nullptr || a.parse(cc, node) != E_OK) {
    dprintf("invalid node name/ipaddr \"%s\".\n", got >= 1 ? node : "");
    return Unrecognised;
  }
  dprintf("initiating ccm takeover ...\n");
  StripeGroupCfg::HandleNodeFailurePhase1(cc, a);
  dprintf("ccm takeover returns %d.\n", 0);
  return Done;
}

Outcome svc(const char* rest, const char*) { return svcCmd(rest, false); }
Outcome svccb(const char* rest, const char*) { return svcCmd(rest, true); }

Outcome zvcperf(const char* rest, const char*) {
  int nDests = 0, nThreads = 0, nMsgs = 0, dataLen = 0;
  if (sscanf(rest, "n= %d %d %d %d", &nDests, &nThreads, &nMsgs, &dataLen) == 4) {
    MeasureZVCPerf(nThreads, nMsgs, dataLen, NodeDirectory::findClusterByIndex(0), nullptr,
                   nDests);
    return Done;
  }
  char node[129];
  if (sscanf(rest, "%128s %d %d %d", node, &nThreads, &nMsgs, &dataLen) != 4)
    return Unrecognised;
  for (int i = 0;; i++) {
    NodeDirectory* cc = NodeDirectory::findClusterByIndex(i);
    if (cc == nullptr) break;
    NodeAddr dest;
    if (dest.parse(cc, node) == E_OK) {
      MeasureZVCPerf(nThreads, nMsgs, dataLen, cc, &dest, 0);
      return Done;
    }
  }
  dprintf("invalid node name/ipaddr \"%s\".\n", node);
  return Unrecognised;
}

Outcome mallocCmd(const char* rest, const char*) {
  int nBlocks = 0, blockSize = 0, segment = 0;
  const int n = sscanf(rest, "%d %d %d", &nBlocks, &blockSize, &segment);
  if (n < 3) {
    dprintf("missing or invalid parameters. %d parameters out of 3\n", n < 0 ? 0 : n);
    dprintf("Syntax:\n");
    dprintf("vlexadm test malloc nBlocks blockSize segment\n");
    dprintf("Where:\n");
    dprintf("nBlocks   - number of blocks to allocate\n");
    dprintf("blockSize - size of each block'\n");
    dprintf("segment   - segment number: 3 shared segment,\n");
    dprintf("                            4 token manager segment\n");
    dprintf("                            2 daemon segment\n");
    return Done;
  }
  if (nBlocks < 1 || blockSize < 1 || segment < 2 || segment > 4) {
    dprintf("bad parameters. %d %d %d\n", nBlocks, blockSize, segment);
    return Done;
  }
  Shared* s = SharedSegmentBase;
  int got = 0;
  // The blocks are kept: the test fills memory on purpose.
  for (; got < nBlocks; got++) {
    void* p = nullptr;
    if (segment == 2)
      p = malloc(static_cast<size_t>(blockSize));
    else if (s != nullptr)
      p = (segment == 3 ? s->sharedPool : s->tokenPool).shAlloc(blockSize, mdPermanent, muGeneral);
    if (p == nullptr) {
      dprintf("no more memory: nBlocks %d got %d\n", nBlocks, got);
      break;
    }
  }
  return Done;
}

Outcome tracesynch(const char*, const char*) {
  SynchronizeTraces();
  return Done;
}

Outcome assertCmd(const char* rest, const char*) {
  const char* name = rest + strspn(rest, " ");
  if (*name == '\0') logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr, "!\"test assert\"");
  NodeAddr node;
  if (!localNode(name, &node)) {
    dprintf("invalid node name/ipaddr \"%s\".\n", name);
    return Done;
  }
  // The named node fails the same assertion, then this one.
  RemoteLogAssert(ClusterConfiguration::findClusterByIndex(0), &node, "!\"test assert\"", __FILE__,
                  __LINE__, 0, 0, 0);
}

// "nodefail" and "noderecover": the node's status as a failure or a recovery
// would set it, for tests of the transport and the group protocols.
Outcome nodeStatusCmd(const char* rest, bool fail) {
  rest += strspn(rest, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
  char name[129] = {};
  int index = 0;
  const int got = sscanf(rest, " %128s %d", name, &index);
  ClusterConfiguration* cc = ClusterConfiguration::findClusterByIndex(got >= 2 ? index : 0);
  if (cc == nullptr) {
    dprintf("no cluster of index %d.\n", index);
    return Unrecognised;
  }
  NodeAddr node;
  NodeInfo* ni = got >= 1 && node.parse(cc, name) == E_OK ? cc->addr2NodeInfo(node) : nullptr;
  if (ni == nullptr) {
    dprintf("invalid node name/ipaddr \"%s\".\n", name);
    return Unrecognised;
  }
  {
    ThMutexHolder h(&cc->ccMutex);
    if (fail)
      cc->markNodeFailedAndAbortRPCsM(ni);
    else
      cc->markNodeUpAndEnableRPCsM(ni);
  }
  char b[64];
  dprintf("new node status for %s is %d.\n", node.tostring(b), int(cc->getNodeStatus(node)));
  return Done;
}

Outcome nodefail(const char* rest, const char*) { return nodeStatusCmd(rest, true); }
Outcome noderecover(const char* rest, const char*) { return nodeStatusCmd(rest, false); }

Outcome sigsegv(const char*, const char*) {
  raise(SIGSEGV);
  return Done;
}

bool oneNumber(const char* rest, int* n) { return sscanf(rest, " %d", n) == 1; }

Outcome loop(const char* rest, const char*) {
  int n;
  // A negative count would spin for ever.
  if (!oneNumber(rest, &n) || n < 0) return Unrecognised;
  newThread(ThNameLoop, LoopThreadBody, reinterpret_cast<void*>(static_cast<intptr_t>(n)),
            ThPoolNonCritical);
  return Done;
}

Outcome synchtimeout(const char* rest, const char*) {
  int n;
  if (!oneNumber(rest, &n)) return Unrecognised;
  newThread(ThNameSynchTimeout, SynchTimeoutThreadBody,
            reinterpret_cast<void*>(static_cast<intptr_t>(n)), ThPoolNonCritical);
  return Done;
}

Outcome recurse(const char* rest, const char*) {
  int levels;
  if (!oneNumber(rest, &levels)) {
    dprintf("missing or invalid parameter\n");
    return Done;
  }
  char base;
  Thread* t = Thread::currentThP();
  dprintf("Thread %d testing recursive calls %d levels deep\n",
          t != nullptr ? static_cast<int>(t->handle & 0x1FF) : 0, levels);
  dprintf("Stack addresses growing down from 0x%lX stack size %d\n",
          reinterpret_cast<unsigned long>(&base), CommandStackBytes);
  if (levels > maxRecursionLevels()) {
    dprintf("%d levels do not fit the command thread's stack; at most %d.\n", levels,
            maxRecursionLevels());
    return Done;
  }
  TestRecursion(&base, levels, 1);
  dprintf("Recursion test complete\n");
  return Done;
}

Outcome maxspin(const char* rest, const char*) {
  int n;
  if (!oneNumber(rest, &n)) return Unrecognised;
  ArchInfo.maxspin = static_cast<uint32_t>(n);
  kxSetMaxspin(n);
  return Done;
}

Outcome kxnoop(const char* rest, const char*) {
  int n;
  if (!oneNumber(rest, &n)) return Unrecognised;
  dprintf("call kxNoOp %d times.\n", n);
  HiResTime start, end;
  kxGetTimeOfDay(&start);
  for (int i = 0; i < n; i++) kxNoOp(0, 0);
  kxGetTimeOfDay(&end);
  char text[32];
  (end - start).asString(text, sizeof text);
  dprintf("Time to make %d kxNoOp calls is %s\n", n, text);
  return Done;
}

// The number after the subcommand word ("%*s %d").
int numbersAfterWord(const char* whole, int* a, int* b) {
  return sscanf(whole, "%*s %d %d", a, b);
}

// "inodepref [nThreads]": a number of 0 or more sets the inode prefetch
// depth; the depth in force is printed.
Outcome inodeprefCmd(const char*, const char* whole) {
  int n = -1, unused;
  if (numbersAfterWord(whole, &n, &unused) >= 1 && n >= 0) InodePrefetchInstance::setInodePrefetchDepth(n);
  dprintf("InodePrefetchDepth = %d\n", InodePrefetchInstance::getInodePrefetchDepth());
  return Done;
}

Outcome delayForCmd(const char*, const char* whole) {
  int seconds, unused;
  if (numbersAfterWord(whole, &seconds, &unused) < 1) {
    dprintf("Usage: test delayFor seconds\n");
    return Done;
  }
  if (seconds > 0) Thread::delayFor(HiResTime(static_cast<unsigned>(seconds), 0u), 0,
                                    "delayFor - test");
  return Done;
}

// The dead-man switch messages go to the daemon's own console.
bool dmsIndexOk(int index, int highest) {
  if (index >= 0 && index <= highest) return true;
  fprintf(stderr, "dms index must be 0 ... %d\n", highest);
  return false;
}

Outcome startdms(const char*, const char* whole) {
  int index, delay;
  if (numbersAfterWord(whole, &index, &delay) < 2) return Unrecognised;
  if (!dmsIndexOk(index, DeadManSwitches - 1)) return Done;
  fprintf(stderr, "Starting DMS %d, delay %d\n", index, delay);
  kxStartDMS(index, delay);
  return Done;
}

Outcome stopdms(const char*, const char* whole) {
  int index, unused;
  if (numbersAfterWord(whole, &index, &unused) < 1) return Unrecognised;
  if (!dmsIndexOk(index, DeadManSwitches - 1)) return Done;
  fprintf(stderr, "Stopping DMS %d\n", index);
  kxStopDMS(index);
  return Done;
}

Outcome iodms(const char*, const char* whole) {
  int index, delta;
  if (numbersAfterWord(whole, &index, &delta) < 2) return Unrecognised;
  if (!dmsIndexOk(index, N_IO_COUNTERS - 1)) return Done;
  Shared* s = SharedSegmentBase;
  MailboxState* state = s != nullptr ? static_cast<MailboxState*>(s->mailboxStateP) : nullptr;
  if (state == nullptr) return Done;
  const uint32_t old = state->nIOsInProgress[index].fetch_add(static_cast<uint32_t>(delta));
  fprintf(stderr, "Changed nIOsInProgress[%d] %d -> %d\n", index, static_cast<int>(old),
          static_cast<int>(old + static_cast<uint32_t>(delta)));
  return Done;
}

// "diskwrite DISK FIRSTSECTOR NSECTORS JOURNAL" starts the disk writer on
// a disk file (a path) or an NSD (a name), "diskwrite stop" ends it.
Outcome diskwrite(const char* rest, const char*) {
  char disk[1024], journal[1024];
  long long first = 0;
  int n = 0;
  if (strcmp(rest + strspn(rest, " "), "stop") == 0) {
    StopDiskWriter();
    dprintf("disk writer stopping\n");
    return Done;
  }
  if (sscanf(rest, " %1023s %lld %d %1023s", disk, &first, &n, journal) != 4) {
    dprintf("Usage: test diskwrite (disk firstSector nSectors journal|stop)\n");
    return Unrecognised;
  }
  const Errno rc = StartDiskWriter(disk, first, n, journal);
  if (rc != E_OK) {
    dprintf("disk writer not started: error %d\n", rc);
    return Quiet;
  }
  dprintf("writing sectors %lld to %lld of %s\n", first, first + n - 1, disk);
  return Done;
}

// "nsdio NSD (read|write) SECTOR NSECTORS FILE [CHUNK [random]]": the
// sectors of the NSD, through the disk layer as any disk of driver "nsd",
// into FILE or from it, CHUNK sectors a transfer (2048, 1 MiB, by default);
// with "random", as many transfers each at a chunk of the range picked at
// random (the same picks for the same range).
Outcome nsdio(const char* rest, const char*) {
  char name[256], op[8], path[1024], order[8] = "";
  long long first = 0;
  int n = 0;
  // One transfer a block of at most 1 MiB.
  constexpr int MaxChunk = 2048;
  int chunk = MaxChunk;
  const int got = sscanf(rest, " %255s %7s %lld %d %1023s %d %7s", name, op, &first, &n, path,
                         &chunk, order);
  const bool random = strcmp(order, "random") == 0;
  if (got < 5 || n <= 0 || first < 0 || chunk <= 0 || chunk > MaxChunk ||
      (strcmp(op, "read") != 0 && strcmp(op, "write") != 0) || (got == 7 && !random)) {
    dprintf("Usage: test nsdio nsdName (read|write) firstSector nSectors file [chunk [random]]\n");
    return Unrecognised;
  }
  const bool write = op[0] == 'w';
  Errno err = E_OK;
  std::unique_ptr<Disk> d(new Disk(name, "nsd", 512, nullptr, -1, -1, &err, FT_DLEASE));
  if (d == nullptr || err != E_OK || (err = d->devOpen(nullptr, DevOpenQuiet, nullptr)) != E_OK) {
    dprintf("nsdio: open of %s failed with error %d\n", name, d == nullptr ? E_NOMEM : err);
    return Quiet;
  }
  FILE* f = fopen(path, write ? "re" : "we");
  if (f == nullptr) {
    dprintf("nsdio: cannot open %s: error %d\n", path, errno);
    d->devClose(0, E_OK);
    return Quiet;
  }
  std::unique_ptr<char[]> buf(new (std::nothrow) char[size_t(chunk) * 512]);
  int done = 0;
  const int chunks = (n + chunk - 1) / chunk;
  uint64_t pick = uint64_t(first) * 2654435761u + uint64_t(n);
  while (buf != nullptr && err == E_OK && done < n) {
    const int k = n - done < chunk ? n - done : chunk;
    const size_t bytes = size_t(k) * 512;
    long long at = first + done;
    if (random) {
      pick = pick * 6364136223846793005u + 1442695040888963407u;
      at = first + (long long)((pick >> 33) % uint64_t(chunks)) * chunk;
      if (at + k > first + n) at = first + n - k;
    }
    if (write) {
      memset(buf.get(), 0, bytes);
      if (fread(buf.get(), 1, bytes, f) == 0 && ferror(f)) err = E_IO;
    }
    if (err == E_OK)
      err = d->doIO(write ? DiskWrite : DiskRead, at, k, nullptr, buf.get(), nullptr, 0,
                    QueueHighPriority, 0, 0);
    if (err == E_OK && !write && fwrite(buf.get(), 1, bytes, f) != bytes) err = E_IO;
    if (err == E_OK) done += k;
  }
  if (buf == nullptr) err = E_NOMEM;
  fclose(f);
  d->devClose(0, E_OK);
  if (err != E_OK)
    dprintf("nsdio: %s of %s failed with error %d after %d sectors\n", op, name, err, done);
  else
    dprintf("nsdio: %s %d sectors of %s\n", write ? "wrote" : "read", done, name);
  return Quiet;
}

// "nsddisk NAME...": the events line of each NSD as this node serves it.
Outcome nsddisk(const char* rest, const char*) {
  char name[256];
  int used = 0, count = 0;
  for (int n = 0; sscanf(rest + used, " %255s%n", name, &n) == 1; used += n) {
    char line[1024];
    eeNsdDiskInfoDump(name, line, sizeof line);
    dprintf("%s", line);
    count++;
  }
  if (count == 0) {
    dprintf("Usage: test nsddisk nsdName...\n");
    return Unrecognised;
  }
  return Quiet;
}

Outcome pinger(const char* rest, const char*) {
  ClusterConfiguration* cc = ClusterConfiguration::findClusterByIndex(0);
  const char* name = rest + strspn(rest, " ");
  NodeAddr node;
  if (cc == nullptr || cc->parseNodeAddr(name, &node, -1) != 0) {
    dprintf("unknown node\n");
    return Unrecognised;
  }
  int answered = 0;
  cc->pingSend(1, &node, &answered, HiResTime(0u, 500000000u));
  char text[NODEADDR_STRLEN];
  dprintf("%s ping receive %s\n", node.tostring(text), answered ? "success" : "failed");
  return Done;
}

// The word and any further letters or digits of it, then blanks.
const char* afterWord(const char* whole) {
  while (isalnum(static_cast<unsigned char>(*whole))) whole++;
  return whole + strspn(whole, " \t");
}

Outcome breakconn(const char*, const char* whole) {
  char name[129] = "";
  int err = E_TIMEDOUT, index = 0;
  sscanf(afterWord(whole), "%128s %d %d", name, &err, &index);
  ClusterConfiguration* cc = ClusterConfiguration::findClusterByIndex(index);
  if (cc == nullptr) {
    dprintf("cluster index %d is invalid\n", index);
    return Done;
  }
  NodeAddr node;
  if (name[0] == '\0' || node.parse(cc, name) != E_OK) {
    dprintf("invalid node name/ipaddr \"%s\".\n", name);
    return Done;
  }
  dprintf("breaking connection to node \"%s\" (in cl %d).\n", name, index);
  llc_break_conn(cc, node, err);
  return Done;
}

Outcome readdesc(const char* rest, const char*) {
  char disk[256];
  if (sscanf(rest, " %255s", disk) != 1) {
    dprintf("missing or invalid parameters.\n");
    return Unrecognised;
  }
  dprintf("reading descriptor from %s ...\n", disk);
  // Disks here may be plain files, which the driver type "file" opens.
  struct stat st;
  const char* driverType = stat(disk, &st) == 0 && S_ISREG(st.st_mode) ? "file" : "disk";
  // Too big for a thread's stack.
  std::unique_ptr<StripeGroupDesc> desc(new (std::nothrow) StripeGroupDesc);
  const Errno rc =
      desc == nullptr ? Errno(E_NOMEM) : desc->readFromTempDisk(disk, driverType, 512, -1, nullptr);
  if (rc == E_OK)
    desc->dump(-1);
  else
    dprintf("error %d trying to read descriptor.\n", rc);
  return Done;
}

// "repio sgname (read|write) d1 s1 d2 s2 [byte]": one sector of a block of
// two replicas (disk d1 sector s1, disk d2 sector s2) through the file
// system's replicated I/O: written with every byte the given one, or read
// back and its first byte shown.
Outcome repioCmd(const char* rest, const char*) {
  char name[SG_NAME_MAX] = "", op[8] = "";
  long long d1 = 0, s1 = -1, d2 = 0, s2 = -1;
  int byte = 0;
  const int got = sscanf(rest, " %255s %7s %lld %lld %lld %lld %d", name, op, &d1, &s1, &d2, &s2,
                         &byte);
  const bool write = strcmp(op, "write") == 0;
  if (got < 6 || (!write && strcmp(op, "read") != 0) || (write && got < 7) || d1 < 1 ||
      d1 > SGMaxDisks || d2 < 1 || d2 > SGMaxDisks || s1 < 0 || s2 < 0 ||
      s1 >= (1LL << 48) || s2 >= (1LL << 48)) {
    dprintf("missing or invalid parameters.\n");
    return Unrecognised;
  }
  StripeGroup* sg = nullptr;
  if (const Errno rc = StripeGroupCfg::useStripeGroupByName(&sg, name, 0, nullptr, -1)) {
    dprintf("stripe group \"%s\" not found (err %d).\n", name, rc);
    return Unrecognised;
  }
  // Messages of the open go to the console (descriptor 2).
  Errno rc = sg->openSG(2, OpenSGReadDesc);
  std::unique_ptr<Buffer> buf;
  if (rc == E_OK) {
    buf.reset(Buffer::newBuffer(sg->sgDesc.sectorSize, BufMetadata));
    if (buf == nullptr) rc = E_NOMEM;
  }
  if (rc == E_OK) {
    RepDiskAddr rda;
    rda.append(DiskAddr96::make(uint32_t(d1), uint64_t(s1)));
    rda.append(DiskAddr96::make(uint32_t(d2), uint64_t(s2)));
    if (write) {
      memset(buf->getDataP(), byte & 0xFF, size_t(buf->getDataLen()));
      rc = sg->writeRepDA(rda, 1, buf.get(), 0);
    } else {
      rc = sg->readRepDA(rda, 1, buf.get(), 0, nullptr, nullptr);
    }
  }
  if (write || rc != E_OK)
    dprintf("repio %s rc %d\n", op, rc);
  else
    dprintf("repio read rc 0 byte %d\n", int(static_cast<unsigned char>(buf->getDataP()[0])));
  sg->EndUse();
  return Done;
}

// The file system the command's first word names (into name), in use in
// *sg; a missing name or file system is told and Unrecognised.
Outcome useNamedFS(const char* rest, char (&name)[SG_NAME_MAX], StripeGroup** sg) {
  if (sscanf(rest, " %255s", name) != 1) {
    dprintf("missing or invalid stripe group name.\n");
    return Unrecognised;
  }
  if (const Errno rc = StripeGroupCfg::useStripeGroupByName(sg, name, 0, nullptr, -1)) {
    dprintf("stripe group \"%s\" not found (err %d).\n", name, rc);
    return Unrecognised;
  }
  return Done;
}

// "wraplog sgname": the file system's log wrapped completely, under its
// mutex, as the daemon's own wrap does it.
Outcome wraplogCmd(const char* rest, const char*) {
  char name[SG_NAME_MAX] = "";
  StripeGroup* sg = nullptr;
  if (useNamedFS(rest, name, &sg) != Done) return Unrecognised;
  // The use keeps the log: it goes only with the file system's last use.
  LogFile* lf = sg->lfP;
  if (lf == nullptr) {
    dprintf("no log file for SG \"%s\".\n", name);
    sg->EndUse();
    return Unrecognised;
  }
  {
    ThMutexHolder h(&lf->mutex);
    lf->wrapLogInternal(LogFile::wrapAll, 0);
  }
  dprintf("makeFreeLogSpace returned.\n");
  sg->EndUse();
  return Done;
}

// "traverse sgname": the client tokens this node caches for the file
// system's domain, as a transfer to a new server walks them.
Outcome traverseCmd(const char* rest, const char*) {
  char name[SG_NAME_MAX] = "";
  StripeGroup* sg = nullptr;
  if (useNamedFS(rest, name, &sg) != Done) return Unrecognised;
  // A domain stays in its slot once made: the use keeps the pointer good.
  TokenClass* tc = sg->sgMgrData.tokenDomain();
  if (tc == nullptr) {
    dprintf("no token class for SG \"%s\".\n", name);
    sg->EndUse();
    return Unrecognised;
  }
  tc->dumpClientTokens();
  sg->EndUse();
  return Done;
}

// "tokenperf nThreads sgname nTokens tokenType (same|new) [cache]".
Outcome tokenperf(const char* rest, const char*) {
  int nThreads = 0, nTokens = 0;
  char name[SG_NAME_MAX] = "", type[16] = "", sameOrNew[16] = "", option[16] = "";
  const int n = sscanf(rest, "%d %255s %d %15s %15s %15s", &nThreads, name, &nTokens, type,
                       sameOrNew, option);
  const bool cache = n == 6 && strcmp(option, "cache") == 0;
  if (cache && type[0] != 'b') {
    dprintf("cache keeps byte range tokens only.\n");
    return Unrecognised;
  }
  if (n >= 5) {
    MeasureTokenPerf(name, nThreads, nTokens, type, sameOrNew, cache);
    return Done;
  }
  static const char* const usage[] = {
      "Syntax:\n",
      "vlexadm test tokenperf nThreads sgname nTokens tokenType (same|new)\n",
      "Where:\n",
      "nThreads  - number of threads to start\n",
      "sgname    - a stripe group name like 'esh0'\n",
      "nTokens   - number of token to acquire\n",
      "tokenType - i for inode token\n",
      "            m for mnode token\n",
      "            b for byte range token\n",
      "same      - get the same token every time\n",
      "new       - get new token every time\n",
      "cache     - (b) keep the files cached with their tokens\n",
  };
  dprintf("missing or invalid parameters. %d parameters out of 5\n", n < 0 ? 0 : n);
  for (const char* line : usage) dprintf("%s", line);
  return Unrecognised;
}

Outcome tokenCmd(const char* rest, const char*) { return runTokenTest(rest) ? Done : Unrecognised; }

// An open held between its registration with the manager and the open of
// the file system's files: 0 none, 1 held, 2 released.
std::atomic<int> openfsHold{0};

// "openfs sgname [hold]": the file system opened on this node from the
// disks of its mount options, as a command that names it opens it;
// messages go to the daemon's console. Prints the result and every slot's
// disk. With hold, the open stops once this node is on the manager's list
// of mounting nodes, before the inode file is opened, until "openfs sgname
// release"; "openfs sgname held" tells whether an open is held. "openfs
// sgname for N" opens it for purpose N (0-10) as the administration
// commands, fsck and the mount do, and prints what this open made.
Outcome openfsCmd(const char* rest, const char*) {
  constexpr int ConsoleErr = 2;
  char name[SG_NAME_MAX] = "";
  char word[16] = "";
  int what = -1;
  const int n = sscanf(rest, " %255s %15s %d", name, word, &what);
  if (n >= 2 && strcmp(word, "for") == 0) {
    if (n < 3 || what < 0 || what >= OpenFSForWhatCount) {
      dprintf("usage: openfs sgname for N (N 0 to %d)\n", OpenFSForWhatCount - 1);
      return Unrecognised;
    }
    StripeGroup* sg = nullptr;
    if (const Errno rc = StripeGroupCfg::useAndVerifyStripeGroup(&sg, name, ConsoleErr, 0)) {
      dprintf("stripe group \"%s\" not found (err %d).\n", name, rc);
      return Done;
    }
    OpenFSReport r;
    const Errno rc = QVSOpenFS(sg, OpenFSForWhat(what), 0, ConsoleErr, &r);
    dprintf("openfs %s for %s: err %d\n", name, OpenFSForWhatName(what), rc);
    dprintf("  registered %d log %d allocMgr %d maps %d acl %d quota %d\n", r.registered ? 1 : 0,
            r.logOpened ? 1 : 0, r.allocMgrStarted ? 1 : 0, r.mapsOpened ? 1 : 0, r.aclOpened ? 1 : 0,
            r.quotaStarted ? 1 : 0);
    const FileSystem* fs = sg->fsP;
    dprintf("  open: log %d inode file %d inode map %d\n", sg->lfP != nullptr ? 1 : 0,
            fs != nullptr && fs->inodeFileP != nullptr ? 1 : 0,
            fs != nullptr && fs->inodeMapP != nullptr ? 1 : 0);
    sg->EndUse();
    return Done;
  }
  if (n < 1 || (n == 2 && strcmp(word, "hold") != 0 && strcmp(word, "release") != 0 &&
                strcmp(word, "held") != 0)) {
    dprintf("missing or invalid stripe group name.\n");
    return Unrecognised;
  }
  if (strcmp(word, "release") == 0) {
    int held = 1;
    const bool was = openfsHold.compare_exchange_strong(held, 2);
    dprintf("openfs %s: release %d\n", name, was ? 1 : 0);
    return Done;
  }
  if (strcmp(word, "held") == 0) {
    dprintf("openfs %s: held %d\n", name, openfsHold.load() == 1 ? 1 : 0);
    return Done;
  }
  // As a mount does, the open waits until a panic's unmount of the file
  // system has ended, and then opens it afresh.
  StripeGroup* sg = nullptr;
  if (const Errno rc = StripeGroupCfg::useAndVerifyStripeGroup(&sg, name, ConsoleErr,
                                                               UseSGWaitCleanup | UseSGWaitPanicked)) {
    dprintf("stripe group \"%s\" not found (err %d).\n", name, rc);
    return Done;
  }
  Errno rc = sg->openSG(ConsoleErr, OpenSGReadDesc | OpenSGListUnavailable);
  if (rc == E_OK && strcmp(word, "hold") == 0) {
    int none = 0;
    if (openfsHold.compare_exchange_strong(none, 1)) {
      while (openfsHold.load() == 1)
        Thread::delayFor(HiResTime(10000000), 0, "openfs held until released");
      openfsHold = 0;
    } else {
      rc = E_BUSY;  // one held open at a time
    }
  }
  // Then the file system's own files, as an open for use makes them.
  if (rc == E_OK) rc = openFileSystemFiles(sg, ConsoleErr);
  // And for allocation: the server and the inode allocation map.
  if (rc == E_OK) rc = openForAllocation(sg, ConsoleErr);
  dprintf("openfs %s: err %d\n", name, rc);
  for (int i = 0; i < sg->sgDesc.nDiskDataItems && i < SGMaxDisks; i++) {
    Disk* d = sg->disk(i);
    if (d != nullptr)
      dprintf("  disk %d %s %s\n", i + 1, d->nameP, StripeGroup::diskIsOnline(d) ? "open" : "closed");
  }
  if (sg->fsP != nullptr && sg->fsP->inodeFileP != nullptr) {
    const LLOpenFile* f = sg->fsP->inodeFileP;
    dprintf("  inode file: %lld blocks of %d records, %d replicas\n",
            static_cast<long long>(f->fileSize() / f->dataBytesPerFileBlock), f->recordsPerBlock,
            f->dataReplicas);
  }
  sg->EndUse();
  return Done;
}

// "closefs sgname": this node leaves the manager's list of the nodes that
// have the file system open, as an unmount does; prints the manager's
// answer.
Outcome closefsCmd(const char* rest, const char*) {
  char name[SG_NAME_MAX] = "";
  StripeGroup* sg = nullptr;
  if (const Outcome o = useNamedFS(rest, name, &sg); o != Done) return o;
  const Errno rc = sg->SGUmount(true);
  dprintf("closefs %s: err %d\n", name, rc);
  sg->EndUse();
  return Done;
}

Outcome llfileCmd(const char* rest, const char*) { return runLLFileTest(rest) ? Done : Unrecognised; }
Outcome inodewriteCmd(const char* rest, const char*) { return runInodeWriteTest(rest) ? Done : Unrecognised; }
Outcome filecreateCmd(const char* rest, const char*) { return runFileCreateTest(rest) ? Done : Unrecognised; }
Outcome indtreeCmd(const char* rest, const char*) { return runIndTreeTest(rest) ? Done : Unrecognised; }
Outcome bufblockCmd(const char* rest, const char*) { return runBufBlockTest(rest) ? Done : Unrecognised; }
Outcome findaddrCmd(const char* rest, const char*) { return runFindAddrTest(rest) ? Done : Unrecognised; }
Outcome dirCmd(const char* rest, const char*) { return runDirTest(rest) ? Done : Unrecognised; }
Outcome locktabCmd(const char* rest, const char*) { return runLockTabTest(rest) ? Done : Unrecognised; }
Outcome defragCmd(const char* rest, const char*) { return runDefragTest(rest) ? Done : Unrecognised; }
Outcome snapDataCmd(const char* rest, const char*) { return runSnapDataTest(rest) ? Done : Unrecognised; }
Outcome iattrCmd(const char* rest, const char*) { return runIattrTest(rest) ? Done : Unrecognised; }
Outcome iaccessCmd(const char* rest, const char*) { return runIAccessTest(rest) ? Done : Unrecognised; }
Outcome fileaclCmd(const char* rest, const char*) { return runFileAclTest(rest) ? Done : Unrecognised; }

// A local panic's handler held by "panic sgname hold": 0 none, 1 armed, 2
// held, 3 released, 4 being armed. The name is written while being armed
// and stays until the hold is over.
std::atomic<int> panicHold{0};
char panicHoldName[SG_NAME_MAX] = "";

// The local-panic handler's hook: an armed hold of this file system keeps
// the handler, and with its use the panic's cleanup, here until released.
void holdLocalPanic(StripeGroup* sg) {
  if (panicHold.load() != 1 || strcmp(panicHoldName, sg->nameP) != 0) return;
  int armed = 1;
  if (!panicHold.compare_exchange_strong(armed, 2)) return;
  while (panicHold.load() == 2)
    Thread::delayFor(HiResTime(10000000), 0, "local panic held until released");
  panicHold = 0;
}

// "panic sgname hold|release|held": the next local panic of the file
// system holds its handler before it closes the disks, until "panic sgname
// release" (which also drops a hold no panic took); "held" tells whether a
// handler is held now. One hold at a time.
bool panicHoldCmd(const char* name, const char* word) {
  if (strcmp(word, "hold") == 0) {
    int none = 0;
    const bool armed = panicHold.compare_exchange_strong(none, 4);
    if (armed) {
      snprintf(panicHoldName, sizeof panicHoldName, "%s", name);
      panicHold = 1;
    }
    dprintf("panic %s: hold %d\n", name, armed ? 1 : 0);
  } else if (strcmp(word, "release") == 0) {
    // A hold that no panic took yet is dropped.
    int held = 2, armed = 1;
    const bool was = panicHold.compare_exchange_strong(held, 3) ||
                     panicHold.compare_exchange_strong(armed, 0);
    dprintf("panic %s: release %d\n", name, was ? 1 : 0);
  } else if (strcmp(word, "held") == 0) {
    dprintf("panic %s: held %d\n", name, panicHold.load() == 2 ? 1 : 0);
  } else {
    return false;
  }
  return true;
}

// "panic sgname [errno]": the file system panics on this node with return
// code 777 and the given reason code, 999 by default.
Outcome panicCmd(const char* rest, const char*) {
  constexpr Errno TestPanicCode = 777;
  constexpr Errno DefaultReason = 999;
  char name[SG_NAME_MAX] = "";
  int used = 0;
  if (sscanf(rest, "%255s%n", name, &used) != 1) {
    dprintf("stripe group \"%s\" not found.\n", "");
    return Unrecognised;
  }
  Errno reason = DefaultReason;
  const char* number = rest + used;
  if (*number == ' ' && panicHoldCmd(name, number + 1)) return Done;
  if (*number == ' ') {
    number++;
    char* end = nullptr;
    errno = 0;
    const long v = strtol(number, &end, 10);
    if (end == number || *end != '\0' || errno != 0 || v < 0 || v > INT32_MAX) {
      dprintf("wrong arg \"%s\", must be integer error number.\n", number);
      return Unrecognised;
    }
    reason = Errno(v);
  }
  StripeGroup* sg = nullptr;
  if (StripeGroupCfg::useStripeGroupByName(&sg, name, 0, nullptr, -1) != E_OK) {
    dprintf("stripe group \"%s\" not found.\n", name);
    return Unrecognised;
  }
  sg->SGPanic("vlexd/ZVDebug", __LINE__, TestPanicCode, reason, PanicMsgNone);
  sg->EndUse();
  return Done;
}

Outcome gprof(const char* rest, const char*) {
  if (strcmp(rest, "on") == 0 || strcmp(rest, "off") == 0) return Done;
  dprintf("Syntax: test gprof (on|off)\n");
  return Unrecognised;
}

Outcome vcm(const char* rest, const char*) { return runVcmTest(rest) ? Done : Unrecognised; }

// "kxreply fuzz ...": the module's reply decoders over damaged records.
Outcome fileKeyFuzz(const char* rest, const char*) { return runFileKeyFuzz(rest) ? Done : Unrecognised; }
// "dirread fuzz ...": the kernel side's directory reader over damaged blocks.
Outcome dirReadFuzz(const char* rest, const char*) { return runDirReadFuzz(rest) ? Done : Unrecognised; }
Outcome kxReplyFuzz(const char* rest, const char*) {
  return runKxReplyFuzz(rest) ? Done : Unrecognised;
}
// "aclcheck fuzz ...": the ACL checks of both sides over damaged records.
Outcome aclCheckFuzz(const char* rest, const char*) { return runAclCheckFuzz(rest) ? Done : Unrecognised; }

// "alloc ...": the allocation maps' formats on given input, and their fuzz.
Outcome allocCheck(const char* rest, const char*) {
  return runAllocTest(rest) ? Done : Unrecognised;
}

Outcome bufmgrCmd(const char* rest, const char*) {
  bufmgr::TestBufMgr(rest);
  return Done;
}

Outcome resetIOCounters(const char*, const char*) {
  DiskSched::resetIOCountDetail();
  return Done;
}

Outcome hungThread(const char* rest, const char*) {
  const char* what = rest + strspn(rest, " ");
  if (strcmp(what, "condVar") == 0) {
    newThread(ThNameTestThread, EEWatchDogHungThreadTestBody, nullptr, ThPoolNonCritical);
    dprintf("'hungThread condVar' created\n");
  } else if (strcmp(what, "mutex") == 0) {
    dprintf("'hungThread mutex' not yet supported\n");
  } else {
    dprintf("Usage: test hungThread (condVar|mutex)\n");
  }
  return Done;
}

// "sgmop ...": the file-system manager operation test on a thread of its
// own, with a copy of the whole text; it prints to the daemon's output.
Outcome sgmop(const char*, const char* whole) {
  char* text = strdup(whole);
  if (text == nullptr) return Quiet;
  if (newThread(ThNameTestThread, SGMOpTestThreadBody, text, ThPoolNonCritical) == nullptr) {
    free(text);
    dprintf("sgmop thread not started\n");
  }
  return Done;
}

// "lease suspend|resume|expire [clusteridx|all]": this node's lease in the
// chosen clusters never expires, is renewed now, or expires at once.
Outcome leaseCmd(const char* rest, const char*) {
  static const char* const options[] = {"suspend", "resume", "expire"};
  const char* p = rest + strspn(rest, " ");
  const size_t n = strcspn(p, " ");
  int option = 0;
  for (int i = 0; i < 3 && option == 0; i++)
    if (strlen(options[i]) == n && strncmp(p, options[i], n) == 0) option = i + 1;
  if (option == 0) return Unrecognised;
  p += n;
  p += strspn(p, " ");
  int index = 0;
  if (strncmp(p, "all", 3) == 0) {
    index = -1;
  } else {
    index = atoi(p);
    if (ClusterConfiguration::findClusterByIndex(index) == nullptr) {
      dprintf("cluster index %d is invalid\n", index);
      return Quiet;
    }
  }
  ClusterConfiguration::changeLeases(option, index);
  return Done;
}

// "log ...": the recovery log's self-test.
Outcome testLog(const char* rest, const char*) {
  TestLog(rest);
  return Done;
}

// "steal sgname [snapid:]inodenum [statcache]": the file out of the file
// cache, into the stat cache when the fourth word begins with "s".
Outcome stealCmd(const char* rest, const char*) {
  constexpr int ConsoleErr = 2;
  char name[SG_NAME_MAX] = "", last[16] = "";
  FileUID uid;
  int snap = 0;
  unsigned inode = 0;
  int n = sscanf(rest, " %255s %d:%u %15s", name, &snap, &inode, last);
  if (n < 3) {
    snap = 0;
    last[0] = '\0';
    n = sscanf(rest, " %255s %u %15s", name, &inode, last);
    if (n < 2) {
      dprintf("missing stripe group name and/or inode number\n");
      dprintf("  Usage: test steal sgname [snapid:]inodenum [statcache]\n");
      return Quiet;
    }
  }
  uid.snapId = snap;
  uid.inodeNum = inode;
  StripeGroup* sg = nullptr;
  if (StripeGroupCfg::useAndVerifyStripeGroup(&sg, name, ConsoleErr, 0) != E_OK) {
    dprintf("stripe group \"%s\" not found.\n", name);
    return Quiet;
  }
  Errno rc = sg->openSG(ConsoleErr, OpenSGReadDesc);
  if (rc == E_OK) rc = StealOpenFileForTest(sg, uid, last[0] == 's');
  dprintf("StealOpenFile returns %d.\n", rc);
  sg->EndUse();
  return Done;
}

// "filecache sgname [pct]": the file-cache limits, after the share pct of
// the file system's token domain when given, applied as the token
// server's change-cache-size message applies it; then the file cleaners and
// the background deletions.
Outcome filecacheCmd(const char* rest, const char*) {
  constexpr int ConsoleErr = 2;
  char name[SG_NAME_MAX] = "";
  int pct = 0;
  const int n = sscanf(rest, " %255s %d", name, &pct);
  if (n < 1 || globalFS == nullptr) {
    dprintf("  Usage: test filecache sgname [pct]\n");
    return Quiet;
  }
  StripeGroup* sg = nullptr;
  if (StripeGroupCfg::useAndVerifyStripeGroup(&sg, name, ConsoleErr, 0) != E_OK) {
    dprintf("stripe group \"%s\" not found.\n", name);
    return Quiet;
  }
  if (n == 2) {
    actEntry out{};
    const Errno rc = tmChangeMaxFilesToCache != nullptr ? tmChangeMaxFilesToCache(pct, sg->id, &out)
                                                        : Errno(E_NOENT);
    dprintf("changeMaxFilesToCache returns %d, steals %u, lowest share %u\n", rc, out.word[1],
            out.word[2]);
  }
  const GlobalFS* g = globalFS;
  const FileHashTab* t = g->OpenFileHTP;
  dprintf("file cache: limit %d max %d min %d, stat cache %d, compact limit %d, cached %d, kernel nodes %d\n",
          __atomic_load_n(&g->fileCacheLimit, __ATOMIC_RELAXED), g->fileCacheLimitMax,
          g->fileCacheLimitMin, g->statCacheLimit,
          t != nullptr ? __atomic_load_n(&t->maxCompact, __ATOMIC_RELAXED) : -1, g->nCachedFiles.load(),
          g->nodeHashTabSize);
  if (t != nullptr)
    dprintf("file cleaners: rounds %d running %d max %d, clean lists %d %d (targets %d %d)\n",
            __atomic_load_n(&g->totalFileCleaners, __ATOMIC_RELAXED),
            __atomic_load_n(&t->nFileCleaners, __ATOMIC_RELAXED), t->maxFileCleaners,
            __atomic_load_n(&t->lruCount[LruClean1], __ATOMIC_RELAXED),
            __atomic_load_n(&t->lruCount[LruClean2], __ATOMIC_RELAXED), t->clean1Target, t->clean2Target);
  dprintf("background deletions: running %d max %d\n", g->nBackgroundDeletions.load(),
          cfgValues.maxBackgroundDeletionThreads.load());
  sg->EndUse();
  return Done;
}

// The named file system in use, verified; null after telling that it was
// not found.
StripeGroup* useVerifiedFS(const char* name) {
  constexpr int ConsoleErr = 2;
  StripeGroup* sg = nullptr;
  if (StripeGroupCfg::useAndVerifyStripeGroup(&sg, name, ConsoleErr, 0) != E_OK) {
    dprintf("stripe group \"%s\" not found.\n", name);
    return nullptr;
  }
  return sg;
}
FileUID liveFile(uint32_t inode) {
  FileUID uid;
  uid.snapId = 0;
  uid.inodeNum = inode;
  return uid;
}

// "stealbuf sgname inodenum aggLevel": every cached block of the file
// recycled in the given pass.
Outcome stealbufCmd(const char* rest, const char*) {
  constexpr int ConsoleErr = 2;
  char name[SG_NAME_MAX] = "";
  unsigned inode = 0;
  int pass = 0;
  if (sscanf(rest, " %255s %u %d", name, &inode, &pass) < 3) {
    dprintf("missing stripe group name, inode number, or aggLevel\n");
    return Unrecognised;
  }
  StripeGroup* sg = useVerifiedFS(name);
  if (sg == nullptr) return Unrecognised;
  Errno rc = sg->openSG(ConsoleErr, OpenSGReadDesc);
  if (rc == E_OK) rc = BufferDesc::StealBuffersForTest(sg, liveFile(inode), pass);
  dprintf("StealBuffersForTest returns %d.\n", rc);
  sg->EndUse();
  return Done;
}

// "tokenmem hold PCT" takes token memory until at most PCT percent is
// free; "tokenmem release" gives it back.
Outcome tokenmemCmd(const char* rest, const char*) {
  int pct = -1;
  if (sscanf(rest, " hold %d", &pct) == 1 && pct >= 0 && pct <= 100) {
    dprintf("token memory free %d%%\n", holdTokenMemory(pct));
    return Done;
  }
  char word[16] = "";
  if (sscanf(rest, " %15s", word) == 1 && strcmp(word, "release") == 0) {
    dprintf("token memory free %d%%\n", releaseHeldTokenMemory());
    return Done;
  }
  dprintf("usage: tokenmem hold PCT | tokenmem release\n");
  return Unrecognised;
}

// "repairFile sgName inum": the file's replicas repaired whatever its
// generation.
Outcome repairFileCmd(const char* rest, const char*) {
  constexpr int ConsoleErr = 2;
  constexpr int WhatToFix = RPR_ANY_GEN;
  char name[SG_NAME_MAX] = "";
  int inode = 0;
  if (sscanf(rest, " %255s %d", name, &inode) < 2) {
    dprintf("missing stripe group name and/or inode number\n");
    return Unrecognised;
  }
  StripeGroup* sg = useVerifiedFS(name);
  if (sg == nullptr) return Unrecognised;
  unsigned inodeFlagsOk = 1;
  dprintf("calling QVSRepairFile, whatToFix 0x%x\n", WhatToFix);
  Errno rc = sg->openSG(ConsoleErr, OpenSGReadDesc);
  if (rc == E_OK) rc = openFileSystemFiles(sg, ConsoleErr);
  if (rc == E_OK)
    rc = QVSRepairFile(sg, liveFile(uint32_t(inode)), WhatToFix, nullptr, nullptr, &inodeFlagsOk, nullptr);
  dprintf("QVSRepairFile returns %d, inodeFlagsOk %d\n", rc, inodeFlagsOk);
  sg->EndUse();
  return Done;
}

Outcome lockfileCmd(const char* rest, const char*) { return runLockFileTest(rest) ? Done : Unrecognised; }
Outcome unlockfileCmd(const char* rest, const char*) {
  return runUnlockFileTest(rest) ? Done : Unrecognised;
}
Outcome inodeCmd(const char* rest, const char*) { return runInodeTest(rest) ? Done : Unrecognised; }
Outcome ismappedCmd(const char* rest, const char*) { return runFileMappedTest(rest) ? Done : Unrecognised; }
Outcome openinstCmd(const char* rest, const char*) { return runOpenInstTest(rest) ? Done : Unrecognised; }
Outcome qvsopenCmd(const char* rest, const char*) { return runQVSOpenTest(rest) ? Done : Unrecognised; }
Outcome iscanprefCmd(const char* rest, const char*) { return runIScanPref(rest) ? Done : Unrecognised; }
Outcome iscanCmd(const char* rest, const char*) { return runIScanTest(rest) ? Done : Unrecognised; }
Outcome iallocCmd(const char* rest, const char*) { return runIAllocTest(rest) ? Done : Unrecognised; }
Outcome allocsegCmd(const char* rest, const char*) { return runAllocSegTest(rest) ? Done : Unrecognised; }
Outcome allocmapCmd(const char* rest, const char*) {
  return runAllocMapTest(rest) ? Done : Unrecognised;
}
Outcome runpermCmd(const char* rest, const char*) {
  runRunPermTest(rest);
  return Done;
}
Outcome allocblocksCmd(const char* rest, const char*) {
  return runAllocBlocksTest(rest) ? Done : Unrecognised;
}
// "replayhold [release]": the replays of failed nodes' logs held at the
// test's gate, or the gate opened.
Outcome replayholdCmd(const char* rest, const char*) {
  while (*rest == ' ') rest++;
  if (strcmp(rest, "release") == 0) {
    failedLogReplayGate.closed.store(false);
    dprintf("replayhold: released\n");
    return Done;
  }
  if (*rest != '\0') return Unrecognised;
  dprintf("replayhold: closed %d held %d\n", failedLogReplayGate.closed.load() ? 1 : 0,
          failedLogReplayGate.waiting.load());
  return Done;
}

// "diskrecord start|save PATH|stop": every disk write that lands from the
// start on, kept with the recorder of the disk layer; save writes them to
// PATH in order, each as its device id (u64), byte offset (i64) and length
// (u32), big-endian, then its bytes.
Outcome diskrecordCmd(const char* rest, const char*) {
  char op[16] = "", path[1024] = "";
  if (sscanf(rest, "%15s %1023s", op, path) < 1) return Unrecognised;
  if (strcmp(op, "start") == 0) {
    cxiDiskRecorderStartAll();
  } else if (strcmp(op, "stop") == 0) {
    cxiDiskRecorderStop();
  } else if (strcmp(op, "save") == 0 && path[0] != '\0') {
    FILE* f = fopen(path, "wb");
    int n = 0;  // the writes saved whole
    int err = f != nullptr ? 0 : errno;
    for (int i = 0; err == 0; i++) {
      uint64_t dev = 0;
      int64_t off = 0;
      std::string bytes;
      if (!cxiDiskRecordedWrite(i, &dev, &off, &bytes)) break;
      unsigned char head[20];
      putBE64(head, dev);
      putBE64(head + 8, uint64_t(off));
      putBE32(head + 16, uint32_t(bytes.size()));
      if (fwrite(head, sizeof head, 1, f) == 1 && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size())
        n++;
      else
        err = errno != 0 ? errno : EIO;
    }
    if (f != nullptr && fclose(f) != 0 && err == 0) err = errno;
    if (err == 0)
      dprintf("diskrecord save: ok writes %d\n", n);
    else
      dprintf("diskrecord save: failed writes %d: %s\n", n, strerror(err));
    return Done;
  } else {
    return Unrecognised;
  }
  dprintf("diskrecord %s: ok\n", op);
  return Done;
}

// "diskfault held|clear|add RULE": the disk transfers a hold rule
// (ORVO_TEST_DISK_FAULT "hold ...") keeps waiting now; clear removes every
// rule and lets them go; add takes one more rule of that form from now on.
Outcome diskfaultCmd(const char* rest, const char*) {
  char op[16] = "";
  int at = 0;
  if (sscanf(rest, "%15s%n", op, &at) < 1) return Unrecognised;
  if (strcmp(op, "add") == 0) {
    dprintf("diskfault add: %s\n", testDiskFaultAdd(rest + at) ? "ok" : "refused");
  } else if (strcmp(op, "held") == 0) {
    dprintf("diskfault held %d\n", cxiDiskFaultHeld());
  } else if (strcmp(op, "clear") == 0) {
    cxiDiskFaultClear();
    dprintf("diskfault clear: ok\n");
  } else {
    return Unrecognised;
  }
  return Done;
}

// In order of comparison; the first match wins.
const TestCmd testCmds[] = {
    {"diskrecord ", Prefix, diskrecordCmd},
    {"diskfault ", Prefix, diskfaultCmd},
    {"errlog", Prefix, errlogCmd},
    {"svc ", Prefix, svc},
    {"svccb ", Prefix, svccb},
    {"zvcperf ", Prefix, zvcperf},
    {"tokenperf ", Prefix, tokenperf},
    {"token ", Prefix, tokenCmd},
    {"malloc ", Prefix, mallocCmd},
    {"tracesynch", Whole, tracesynch},
    {"gprof ", Prefix, gprof},
    {"assert", Prefix, assertCmd},
    {"sigsegv", Whole, sigsegv},
    {"pinger ", Prefix, pinger},
    {"breakconn", Prefix, breakconn},
    {"loop", Prefix, loop},
    {"synchtimeout", Prefix, synchtimeout},
    {"recurse", Prefix, recurse},
    {"maxspin", Prefix, maxspin},
    {"kxnoop", Prefix, kxnoop},
    {"readdesc", Prefix, readdesc},
    {"repio ", Prefix, repioCmd},
    {"wraplog", Prefix, wraplogCmd},
    {"traverse", Prefix, traverseCmd},
    {"log", Whole, testLog},
    {"log ", Prefix, testLog},
    {"openfs", Prefix, openfsCmd},
    {"closefs", Prefix, closefsCmd},
    {"llfile ", Prefix, llfileCmd},
    {"ialloc ", Prefix, iallocCmd},
    {"allocseg ", Prefix, allocsegCmd},
    {"allocmap ", Prefix, allocmapCmd},
    {"allocblocks ", Prefix, allocblocksCmd},
    {"replayhold", Prefix, replayholdCmd},
    {"inodewrite ", Prefix, inodewriteCmd},
    {"filecreate ", Prefix, filecreateCmd},
    {"indtree ", Prefix, indtreeCmd},
    {"bufblock ", Prefix, bufblockCmd},
    {"findaddr ", Prefix, findaddrCmd},
    {"dir ", Prefix, dirCmd},
    {"locktab ", Prefix, locktabCmd},
    {"iaccess ", Prefix, iaccessCmd},
    {"fileacl ", Prefix, fileaclCmd},
    {"inodepre", Prefix, inodeprefCmd},
    {"panic ", Prefix, panicCmd},
    {"runperm ", Prefix, runpermCmd},
    {"runperm", Whole, runpermCmd},
    {"steal ", Prefix, stealCmd},
    {"filecache ", Prefix, filecacheCmd},
    {"stealbuf ", Prefix, stealbufCmd},
    {"tokenmem ", Prefix, tokenmemCmd},
    {"repairFile ", Prefix, repairFileCmd},
    {"defrag ", Prefix, defragCmd},
    {"snapdata ", Prefix, snapDataCmd},
    {"iattr ", Prefix, iattrCmd},
    {"lockfile ", Prefix, lockfileCmd},
    {"unlockfile ", Prefix, unlockfileCmd},
    {"inode ", Prefix, inodeCmd},
    {"ismapped ", Prefix, ismappedCmd},
    {"openinst ", Prefix, openinstCmd},
    {"qvsopen ", Prefix, qvsopenCmd},
    {"iscanpref", Prefix, iscanprefCmd},
    {"iscan ", Prefix, iscanCmd},
    {"hungThread", Prefix, hungThread},
    {"sgmop", Prefix, sgmop},
    {"delayFor", Prefix, delayForCmd},
    {"startdms", Prefix, startdms},
    {"reset iocounters", Prefix, resetIOCounters},
    {"bufmgr ", Prefix, bufmgrCmd},
    {"lease", Prefix, leaseCmd},
    {"stopdms", Prefix, stopdms},
    {"iodms", Prefix, iodms},
    {"diskwrite", Prefix, diskwrite},
    {"nsdio", Prefix, nsdio},
    {"nsddisk", Prefix, nsddisk},
    {"vcm", Prefix, vcm},
    {"alloc ", Prefix, allocCheck},
    {"kxreply ", Prefix, kxReplyFuzz},
    {"aclcheck ", Prefix, aclCheckFuzz},
    {"dirread ", Prefix, dirReadFuzz},
    {"filekey ", Prefix, fileKeyFuzz},
    {"ccmtakeover", Prefix, ccmtakeover},
    {"nodefail", Prefix, nodefail},
    {"noderecover", Prefix, noderecover},
};

const char* const TestHelp[] = {
    "test commands:\n",
    "  test errlog (generic|specific|pair|shutdown|traceback)\n",
    "  test svc (w.x.y.z|hostname) msgType string\n",
    "  test zvcperf (w.x.y.z|hostname|n=nDests) nThreads nMsgs dataLen\n",
    "  test tokenperf nThreads sgname nTokens tokenType (same|new)\n",
    "  test token sgname key mode (hold|release|once|upgrade|drop)\n",
    "  test malloc nBlocks blockSize segment\n",
    "  test tracesynch\n",
    "  test log\n",
    "  test gprof (on|off)\n",
    "  test bufmgr ... (type 'test bufmgr ?' for command syntax)\n",
    "  test assert [name|ipaddr]\n",
    "  test sigsegv\n",
    "  test diskrecord (start|save path|stop)\n",
    "  test diskfault (held|clear|add RULE)\n",
    "  test runperm sgName whoAmISupposedToBe [sleepTime]\n",
    "  test panic sgname\n",
    "  test pinger { hostname | nodenum }\n",
    "  test steal sgname [snapid:]inodenum [statcache]\n",
    "  test filecache sgname [pct]\n",
    "  test lockfile sgName inodeNum lm\n",
    "  test unlockfile sgName inodeNum lm\n",
    "  test inode sgname inodenum [generation|any [flags]]\n",
    "  test inode merge sgname inodenum [size [mtime]]\n",
    "  test inode flushver sgname inodenum flushes\n",
    "  test replayhold [release]\n",
    "  test inode fuzz sgname seed rounds [inodenum]\n",
    "  test stealbuf sgname inodenum aggLevel\n",
    "  test kxivo sgname [snapid:]inodenum\n",
    "  test nodefail (name|ipaddr) cluster_indx\n",
    "  test breakconn (name|ipaddr) err cluster_indx\n",
    "  test ccmtakeover (name|ipaddr) cluster_indx\n",
    "  test recover\n",
    "  test noderecovered (name|ipaddr) cluster_indx\n",
    "  test synchtimeout s\n",
    "  test loop n\n",
    "  test setacl sgname data...\n",
    "  test getacl sgname ref\n",
    "  test collectacl sgname\n",
    "  test setattr sgname inum key=val[,key=val]\n",
    "  test getattr sgname inum key[,key]\n",
    "  test lockperf sgname inum nIters\n",
    "  test recurse nLevels\n",
    "  test maxspin n\n",
    "  test kxnoop n\n",
    "  test readdesc diskname\n",
    "  test alloc (fatbitmap size file|suballoc (tree|lists) subSize file|segment file [segNum sgname]|fuzz seed rounds)\n",
    "  test kxreply fuzz seed rounds\n",
    "  test aclcheck fuzz seed rounds\n",
    "  test dirread fuzz seed rounds\n",
    "  test repio sgname (read|write) d1 s1 d2 s2 [byte]\n",
    "  test nsdio nsdName (read|write) firstSector nSectors file [chunk [random]]\n",
    "  test wraplog sgname\n",
    "  test openfs sgname [hold|release|held|for N]\n",
    "  test closefs sgname\n",
    "  test llfile sgname inode op...\n",
    "  test llfile sgname 0|1|2 (lockrange f t [migrate]|unlockrange f t|lockset n r...|unlockset [oob]|clearset|wrec r|wmig b|rechold|recrelease|query|invalidate flags f e|migrange|rawlock op size migrate holder w...|dump)...\n",
    "  test ialloc sgname inode op...\n",
    "  test inodewrite sgname inode op...\n",
    "  test filecreate sgname ((new|cancel) (file|dir|dev)|query inode)...\n",
    "  test indtree sgname inode op...\n",
    "  test bufblock sgname inode op...\n",
    "  test findaddr sgname disk sector nSectors [broken] [s]inode...\n",
    "  test iaccess sgname inode mode uid gid [groups...]\n",
    "  test fileacl sgname inode none | [mask=P] [u=ID:P ...] [g=ID:P ...]\n",
    "  test traverse sgname\n",
    "  test mmap (reset|kprocbasenum num|kprocfactor num)\n",
    "  test mmap (kprocdyninterval num|kprocdynqthresh num)\n",
    "  test malloc nBlocks blockSize segment\n",
    "  test sgmop\n",
    "  test inodepref [nThreads]\n",
    "  test iscanpref [depth [threads]]\n",
    "  test hungThread (condVar|mutex)\n",
    "  test dotdotarray nInodes\n",
    "  test delayFor seconds\n",
    "  test pyxolonActive sgName\n",
    "  test repairFile sgName inum\n",
    "  test defrag sgName inum disk[,disk...] [ind]\n",
    "  test iattr sgName inum\n",
    "  test snapdata sgName inum op...\n",
    "  test reset iocounters\n",
    "  test startdms Nms\n",
    "  test lease suspend|resume|expire [clusteridx|all]\n",
    "  test competingLeaders\n",
    "  test diskwrite (disk firstSector nSectors journal|stop)\n",
};

Outcome runTest(const char* arg) {
  for (const TestCmd& t : testCmds) {
    const size_t n = strlen(t.word);
    const bool hit = t.match == Whole ? strcmp(arg, t.word) == 0 : strncmp(arg, t.word, n) == 0;
    if (hit) return t.run(arg + n, arg);
  }
  if (arg[0] != '?') dprintf("invalid test command.\n");
  for (const char* line : TestHelp) dprintf("%s", line);
  return arg[0] == '?' ? Done : Unrecognised;
}

void resetStats() {
  setStatsResetTime(time(nullptr));
  kxNoOp(1, 0);
  diskListForEach([](Disk* d, void*) { d->resetStats(); }, nullptr);
  DiskSched::resetIOCountDetail();
  kxVFSStatCtl(4, 0, 0);
  Mailbox::resetStats();
  if (Shared* s = SharedSegmentBase; s != nullptr && SharedSegmentValid.load()) {
    s->kernelPool.resetStats();
    s->sharedPool.resetStats();
    s->tokenPool.resetStats();
  }
  InodeScanInstance::ResetStats();
  LogFile::resetStatsAll();
  if (bufmgr::PageAllocator* pa = bufmgr::PagePoolP.load()) pa->resetStats();
}

// A raw address as the dump prints it; only a thread of the daemon's own
// list is resumed.
Outcome resumeThread(const char* text) {
  unsigned long addr = 0;
  if (text == nullptr || sscanf(text, "%lx", &addr) != 1) return Unrecognised;
  Thread* found = nullptr;
  // Resumed while still on the list: a thread that ends meanwhile is
  // freed only once it has left it.
  TH.threadStateMutex.acquire();
  for (Thread* t = TH.threadList; t != nullptr; t = t->next)
    if (reinterpret_cast<unsigned long>(t) == addr) found = t;
  // Only a suspended thread: a resume ahead of its suspension would let
  // the thread's next suspend pass without waiting.
  const bool suspended = found != nullptr && Thread::resumeSuspended(found);
  TH.threadStateMutex.release();
  if (found == nullptr)
    dprintf("0x%lX names no thread of the daemon.\n", addr);
  else if (!suspended)
    dprintf("Thread 0x%lX is not suspended.\n", addr);
  else
    dprintf("Resuming thread 0x%lX\n", addr);
  return Done;
}

// Only a condition variable that a daemon thread waits on is signalled:
// an address that no waiter's record names is refused.
Outcome signalCond(const char* text) {
  unsigned long addr = 0;
  if (text == nullptr || sscanf(text, "%lx", &addr) != 1) return Unrecognised;
  dprintf("Signalling condition variable 0x%lX\n", addr);
  ThMutex* m = nullptr;
  switch (ThCond::signalWaitedUpon(reinterpret_cast<void*>(addr), &m)) {
    case ThCond::ConsoleSignal::NotWaited:
      dprintf("0x%lX names no condition variable that is waited upon.\n", addr);
      break;
    case ThCond::ConsoleSignal::MutexBusy:
      dprintf("Could not acquire associated mutex at 0x%lX; did not signal condvar\n",
              reinterpret_cast<unsigned long>(m));
      break;
    case ThCond::ConsoleSignal::Signalled:
      break;
  }
  return Done;
}

Outcome runWord(const char* word0, const char* word1) {
  if (strcmp(word0, "dump") == 0 || strcmp(word0, "saferdump") == 0) {
    const bool safer = word0[0] == 's';
    return DoDumpCommand(word1, nullptr, safer, !safer) ? Done : Unrecognised;
  }
  if (strcmp(word0, "tokenmgr") == 0) {
    DoTokenMgrCmd(word1);
    return Done;
  }
  if (strcmp(word0, "resumethread") == 0) return resumeThread(word1);
  if (strcmp(word0, "signalcond") == 0) return signalCond(word1);
  if (strcmp(word0, "test") == 0) return runTest(word1 != nullptr ? word1 : "");
  if (strcmp(word0, "quorum") == 0) {
    SetNodeQuorum(-1, word1);
    return Done;
  }
  if (strcmp(word0, "showCfgValue") == 0)
    return word1 != nullptr && showConfig(word1) == E_OK ? Done : Unrecognised;
  if (strcmp(word0, "resetstats") == 0) {
    resetStats();
    return Done;
  }
  return Unrecognised;
}

}  // namespace

Errno runZVDebug(CmdCall& call) {
  // The console sends the command word and the rest of its line.
  const char* word0 = call.argc >= 1 ? call.argv[0] : "";
  const char* word1 = call.argc >= 2 ? call.argv[1] : nullptr;
  if (Errno rc = dprintfInit(*call.fdP)) return rc;
  const Outcome out = runWord(word0, word1);
  if (out == Unrecognised)
    dprintf("Unrecognized command: %s %s\n", word0, word1 != nullptr ? word1 : "");
  dprintfTerm();
  return out == Done ? E_OK : E_INVAL;
}

void zvDebugInit() {
  registerDaemonDumpSections();
  sgDaemonHooks.localPanicHold = holdLocalPanic;
  registerCmdHandler(CmdCodeDebug, runZVDebug);
}
