// The log self-test behind "test log". One test runs at a time; its state
// is module globals. The writers share the log; replay is single-threaded.
//
// The compound records of a writer carry its thread number in all three
// parts, and the replay check starts every pass from a complete record:
// pass 1 ends inside the compound record that "compound" leaves unfinished,
// and pass 2 stops before it.

#include "log/TestLog.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "classes/basic/AllocFaults.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/LogAssert.h"
#include "classes/basic/RandomInteger.h"
#include "classes/basic/Trace.h"
#include "disk/Buffer.h"
#include "log/LogRecovery.h"
#include "log/LogWrapHelper.h"
#include "tasking/threads/Thread.h"

namespace {

constexpr LogRecordType TestRec = 1, TestVarRec = 2, TestCompBegin = 14, TestCompCont = 15,
                        TestCompEnd = 16;
constexpr int NWriters = 3;
constexpr int TestLogBuffers = 3;
constexpr int TestLogBufferBytes = 4096;
constexpr int MaxVarLen = 1001;
constexpr ThreadName ThNameLogTest = 55;
constexpr uint32_t TRC_TESTLOG = 0x3C7E0001u;  // one replayed test record, as text
constexpr int TraceLevel = 4;

enum CompType : int { SingleLogRec = 0, BeginCompoundRec = 1, ContCompoundRec = 2, EndCompoundRec = 3 };

LogFile* TestLFP = nullptr;
int NIterations = 0;
std::atomic<int> NToFinish{0};
// The first error of a writer's append, reserve or force; the writers stop
// at it.
std::atomic<int> WriterError{E_OK};
std::atomic<int> FailedWriter{0};
// While allocations are counted the writers take turns on the command's
// thread and their choices come from here, so that the n-th allocation is
// the same in every run.
uint32_t countedChoice = 1;
std::atomic<bool> TestRunning{false};
// Replay's view of the compound sequence, and the pass and record it
// reached.
int lastCompType = SingleLogRec;
int lastCompP = 0, lastCompI = 0;
int lastPass = 0;
int64_t lastReplayedLsn = -1;

const char HelpText[] =
    "test log cmd args, where cmd and args can be:\n"
    "  help -or- ?              Print this text\n"
    "  create sg d s            Create a log file of size s on disk d of stripe\n"
    "                             group sg\n"
    "  write sg d1 s1 d2 s2 n   Do random write test of replicated log file on disks \n"
    "                             d1 and d2, sectors s1 and s2 in stripe group sg.\n"
    "                             Run the test for n iterations\n"
    "  compound sg d1 s1 d2 s2  Write compound log records; kills the daemon\n"
    "                             after writing two complete and one incomplete\n"
    "                             compound record\n"
    "  recover sg d1 s1 d2 s2   Recover from the replicated log file on disks \n"
    "                             d1 and d2, sectors s1 and s2 in stripe group sg\n"
    "  loop sg d1 s1 d2 s2 n    Do repeated write/recovery tests of replicated log file\n"
    "                             on disks d1 and d2, sectors s1 and s2 in stripe group\n"
    "                             sg. Run each write test for up to n iterations\n";

void sleepBriefly() { Thread::delayFor(HiResTime(50000000), 0, "log test delay"); }

int randomNumber() {
  if (allocCounting()) {
    countedChoice = countedChoice * 1103515245u + 12345u;
    return int((countedChoice >> 1) & 0x7FFFFFFF);
  }
  int r = 0;
  RandomInteger::allocBatch(1, &r);
  return r < 0 ? -r : r;
}

// ---- Replay checks

// Each pass starts from a complete record. Within a pass the LSNs rise, so
// a record at or below the last one begins another replay: a replay of the
// manager's need not follow one of this command.
void enterPass(int pass, int64_t lsn) {
  const bool again = pass == lastPass && lsn > lastReplayedLsn;
  lastPass = pass;
  lastReplayedLsn = lsn;
  if (!again) lastCompType = SingleLogRec;
}

void traceRecord(const char* text) {
  if (traceOn(TRC_LOG, TraceLevel)) _XTrace(TRC_TESTLOG, "%s", text);
}

// A single record stands between compound records, never inside one.
void enterSingleRecord(int pass, int64_t lsn) {
  enterPass(pass, lsn);
  LOGASSERT(lastCompType == SingleLogRec || lastCompType == EndCompoundRec);
}

Errno singleRecordRead(const char* text) {
  traceRecord(text);
  lastCompType = SingleLogRec;
  return E_OK;
}

Errno RecoverTestLogRec(StripeGroup*, LogRecovery*, LogFile* lf, LogRecordType type, int64_t lsn,
                        int pass, unsigned* eol) {
  enterSingleRecord(pass, lsn);
  int16_t p = 0;
  uint32_t i = 0;
  int64_t v = 0;
  DiskAddr96 da;
  RepDiskAddr rda;
  const Errno rc = lf->getNextRecord(type, eol, "248dr", &p, &i, &v, &da, &rda);
  if (rc != E_OK || *eol) return rc;
  char text[256];
  int n = snprintf(text, sizeof text, "248dr LSN=0x%X p=%d i=%d i64=%X.%X da=%d:%lld repda=%d> ",
                   unsigned(lsn), p, int(i), unsigned(uint64_t(v) >> 32), unsigned(v),
                   da.getDiskNum(), (long long)da.getSector(), rda.nReplicas);
  for (int k = 0; k < rda.nReplicas && n < int(sizeof text); k++)
    n += snprintf(text + n, sizeof text - size_t(n), "%d:%lld ", rda.addrs[k].getDiskNum(),
                  (long long)rda.addrs[k].getSector());
  return singleRecordRead(text);
}

Errno RecoverTestVarLogRec(StripeGroup*, LogRecovery*, LogFile* lf, LogRecordType type,
                           int64_t lsn, int pass, unsigned* eol) {
  enterSingleRecord(pass, lsn);
  int16_t p = 0;
  uint32_t i = 0;
  char data[MaxVarLen + 1];
  int len = MaxVarLen;
  const Errno rc = lf->getNextRecord(type, eol, "24v", &p, &i, &len, data);
  if (rc != E_OK || *eol) return rc;
  data[len] = '\0';
  char text[160];
  snprintf(text, sizeof text, "24v LSN=0x%X p=%d i=%d len=%d data=%.63s", unsigned(lsn), p, int(i),
           len, strlen(data) < 64 ? data : "");
  return singleRecordRead(text);
}

Errno RecoverTestCompoundRec(StripeGroup*, LogRecovery*, LogFile* lf, LogRecordType type,
                             int64_t lsn, int pass, unsigned* eol) {
  enterPass(pass, lsn);
  int16_t p16 = 0;
  uint32_t i32 = 0;
  const Errno rc = lf->getNextRecord(type, eol, "24", &p16, &i32);
  if (rc != E_OK || *eol) return rc;
  const int p = p16, i = int(i32);
  char text[96];
  snprintf(text, sizeof text, "24 LSN=0x%X compound p=%d i=%d", unsigned(lsn), p, i);
  traceRecord(text);
  switch (type) {
    case TestCompBegin:
      LOGASSERT(lastCompType==SingleLogRec || lastCompType==EndCompoundRec);
      lastCompType = BeginCompoundRec;
      lastCompP = p;
      lastCompI = i;
      break;
    case TestCompCont:
      LOGASSERT(lastCompType == BeginCompoundRec);
      LOGASSERT(lastCompP == p);
      LOGASSERT(lastCompI == i);
      lastCompType = ContCompoundRec;
      break;
    case TestCompEnd:
      LOGASSERT(lastCompType == ContCompoundRec);
      LOGASSERT(lastCompP == p);
      LOGASSERT(lastCompI == i);
      lastCompType = EndCompoundRec;
      break;
    default:
      logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr,
                      "\"invalid recType in RecoverTestCompoundRec\" == 0");
  }
  return E_OK;
}

// The compound types first: "compound" registers those alone.
Errno registerTypes(bool all) {
  static const LogRecordTypeReg types[] = {
      {TestCompBegin, "24", RecoverTestCompoundRec, LRF_RES_REQUIRED | LRF_COMPOUND},
      {TestCompCont, "24", RecoverTestCompoundRec, LRF_RES_REQUIRED | LRF_COMPOUND},
      {TestCompEnd, "24", RecoverTestCompoundRec, LRF_RES_REQUIRED | LRF_COMPOUND},
      {TestRec, "248dr", RecoverTestLogRec, 0},
      {TestVarRec, "24v", RecoverTestVarLogRec, LRF_RES_REQUIRED},
  };
  return LogConfig::registerLogRecordFormats(types, all ? 5 : 3);
}

// ---- Writing

Errno openTestLog(StripeGroup* sg, const RepDiskAddr& logAddr) {
  return installTestLog(sg, 0, logAddr, TestLogBuffers, TestLogBufferBytes, &TestLFP);
}

void closeTestLog(StripeGroup* sg) {
  removeTestLog(sg, TestLFP);
  TestLFP = nullptr;
}

// The compound test stops the daemon midway on purpose; it has no
// failure of its own to report.
void checkOK(Errno err) { LOGASSERT(err == E_OK); }

// False once a writer failed (this one now, or another before).
bool ok(int p, Errno err) {
  if (err != E_OK) {
    int none = E_OK;
    if (WriterError.compare_exchange_strong(none, err)) FailedWriter.store(p);
  }
  return WriterError.load() == E_OK;
}

bool appendVar(int p, int i, int r) {
  static const int lengths[] = {1001, 200, 120, 60, 30};
  const int len = lengths[r - 5];
  char data[MaxVarLen + 1];
  memset(data, r, sizeof data);
  snprintf(data, sizeof data, "Var data len %4d:", len);
  if (!ok(p, TestLFP->reserve(TestVarRec, len + (len & 1), 1))) return false;
  int64_t lsn;
  return ok(p, TestLFP->append(TestVarRec, singleRecord, 0, len, &lsn, "24v", p, uint32_t(i), len,
                               data));
}

// The three parts of a compound record, reserved first; false at a
// failure, which leaves the record unfinished as a crash would.
bool appendCompound(int p, int i, int64_t* lsn) {
  if (!ok(p, TestLFP->reserve(TestCompBegin, 0, 1)) || !ok(p, TestLFP->reserve(TestCompCont, 0, 1)) ||
      !ok(p, TestLFP->reserve(TestCompEnd, 0, 1)) ||
      !ok(p, TestLFP->append(TestCompBegin, beginCompound, 0, 0, lsn, "24", p, uint32_t(i))))
    return false;
  sleepBriefly();
  if (!ok(p, TestLFP->append(TestCompCont, continueCompound, 0, 0, lsn, "24", p, uint32_t(i))))
    return false;
  sleepBriefly();
  return ok(p, TestLFP->append(TestCompEnd, endCompound, 0, 0, lsn, "24", p, uint32_t(i)));
}

// One writer's records; it stops at the first failure of any writer.
void LogWriteTestThreadBody(void* arg) {
  const int p = int(reinterpret_cast<intptr_t>(arg));
  int64_t lastLsn = 0, forceTarget = 0;
  bool going = true;
  for (int i = 0; i < NIterations && going; i++) {
    const int r = randomNumber() % 10;
    int64_t lsn = 0;
    switch (r) {
      case 0:
        sleepBriefly();
        going = ok(p, E_OK);
        break;
      case 1:
        forceTarget = lastLsn;
        going = ok(p, E_OK);
        break;
      case 2:
        if (forceTarget != 0) {
          ThMutexHolder h(&TestLFP->mutex);
          going = ok(p, TestLFP->forceHaveLock(forceTarget));
        }
        break;
      case 3: {
        const DiskAddr96 da = DiskAddr96::make(7, 44);
        RepDiskAddr rda;
        rda.append(DiskAddr96::make(7, 42));
        rda.append(DiskAddr96::make(7, 43));
        going = ok(p, TestLFP->append(TestRec, singleRecord, 0, 0, &lsn, "248dr", p, uint32_t(i),
                                      int64_t(0x7FFFFFFF000ll), &da, &rda));
        break;
      }
      case 4:
        going = appendCompound(p, i, &lsn);
        break;
      default:
        going = appendVar(p, i, r);
        break;
    }
    if (lsn != 0) lastLsn = lsn;
  }
  NToFinish.fetch_sub(1);
}

Errno TestLogWrites(StripeGroup* sg, RepDiskAddr& logAddr) {
  if (Errno rc = registerTypes(true)) return rc;
  Errno rc = openTestLog(sg, logAddr);
  dprintf("RC from openForAppend = %d\n", rc);
  WriterError.store(E_OK);
  FailedWriter.store(0);
  countedChoice = 1;
  if (rc == E_OK) {
    for (int p = 1; p <= NWriters; p++) {
      NToFinish.fetch_add(1);
      void* arg = reinterpret_cast<void*>(intptr_t(p));
      if (allocCounting())
        LogWriteTestThreadBody(arg);
      else if (newThread(ThNameLogTest, LogWriteTestThreadBody, arg, ThPoolNonCritical) == nullptr)
        NToFinish.fetch_sub(1);
    }
    while (NToFinish.load() > 0) Thread::delayFor(HiResTime(2u, 0u), 0, "log test writers");
  }
  closeTestLog(sg);
  if (rc == E_OK && WriterError.load() != E_OK) {
    rc = Errno(WriterError.load());
    dprintf("Log writer %d failed with error %d\n", FailedWriter.load(), rc);
  }
  return rc;
}

[[noreturn]] void deliberateAbort(const char* file, int line) {
  logAssertFailed(2, file, uint32_t(line), 0, 0, 0, nullptr,
                  "Deliberate abort in TestCompoundLogWrites");
}

Errno TestCompoundLogWrites(StripeGroup* sg, RepDiskAddr& logAddr) {
  if (Errno rc = registerTypes(false)) return rc;
  const Errno rc = openTestLog(sg, logAddr);
  dprintf("RC from openForAppend = %d\n", rc);
  if (rc == E_OK) {
    // One writer: every part of a compound record carries its number.
    constexpr int p = 1;
    for (int i = 0; i < 3; i++) {
      checkOK(TestLFP->reserve(TestCompBegin, 0, 1));
      checkOK(TestLFP->reserve(TestCompCont, 0, 1));
      checkOK(TestLFP->reserve(TestCompEnd, 0, 1));
      int64_t lsn;
      checkOK(TestLFP->append(TestCompBegin, beginCompound, 0, 0, &lsn, "24", p, uint32_t(i)));
      checkOK(TestLFP->append(TestCompCont, continueCompound, 0, 0, &lsn, "24", p, uint32_t(i)));
      if (i == 2) {
        {
          ThMutexHolder h(&TestLFP->mutex);
          checkOK(TestLFP->forceHaveLock(lsn));
        }
        deliberateAbort(__FILE__, __LINE__);
      }
      checkOK(TestLFP->append(TestCompEnd, endCompound, 0, 0, &lsn, "24", p, uint32_t(i)));
    }
  }
  closeTestLog(sg);
  return rc;
}

Errno TestLogRecovery(StripeGroup* sg, RepDiskAddr& logAddr) {
  if (Errno rc = registerTypes(true)) return rc;
  Errno rc;
  {
    LogRecovery r(sg, nullptr);
    unsigned needsRecovery = 0;
    rc = r.open(0, logAddr, &needsRecovery);
    if (rc == E_OK && needsRecovery) {
      rc = r.recover(4);
      if (rc == E_OK) rc = r.log()->markAvailable(LogFile::lfRecovering);
    }
  }
  dprintf("RC from recovery = %d\n", rc);
  return rc;
}

Errno TestLogCreate(StripeGroup* sg, int64_t disk, int64_t size) {
  FileUID fid;
  DiskAddr96 da0 = realInvDiskAddr96;
  int nSectors = 0;
  const Errno rc = LogFile::create(sg, int(disk) - 1, size, &fid, &da0, &nSectors);
  uint32_t gen = 0;
  if (rc == E_OK) {
    // The generation stands in the copy of the file's inode in its block 0.
    Buffer* buf = Buffer::newBuffer(sg->sgDesc.inodeSize, BufLogRecov);
    if (buf != nullptr && sg->readDA(da0, sg->sgDesc.sectorsPerInode, buf, 0) == E_OK)
      gen = reinterpret_cast<const InodeHeaderRec*>(buf->getDataP())->generation.get();
    delete buf;
  }
  dprintf("Create return: err %d genNum 0x%X da %d:%lld inodeNum %d nSectors %d\n", rc, gen,
          rc == E_OK ? da0.getDiskNum() : -1, rc == E_OK ? (long long)da0.getSector() : -1LL,
          int(fid.inodeNum), nSectors);
  return rc;
}

// ---- The command

constexpr int MaxArgs = 6;
constexpr int ConsoleErr = 2;  // message descriptor of the daemon's console

// A decimal number wholly, within [low, high].
bool number(const char* text, int64_t low, int64_t high, int64_t* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long long v = strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

struct Parsed {
  int64_t d1, s1, d2, s2, n;
};

constexpr int64_t MaxDisk = SGMaxDisks;
constexpr int64_t MaxSector = int64_t(1) << 48;

// "sg d1 s1 d2 s2 [n]": the replicas of the log's block 0.
bool parseReplicas(char* const* argv, int argc, bool withCount, int64_t minCount, Parsed* p,
                   RepDiskAddr* logAddr) {
  if (argc != (withCount ? 6 : 5)) return false;
  if (!number(argv[1], 1, MaxDisk, &p->d1) || !number(argv[2], 0, MaxSector, &p->s1) ||
      !number(argv[3], 1, MaxDisk, &p->d2) || !number(argv[4], 0, MaxSector, &p->s2))
    return false;
  if (withCount && !number(argv[5], minCount, INT32_MAX, &p->n)) return false;
  logAddr->append(DiskAddr96::make(uint32_t(p->d1), uint64_t(p->s1)));
  // The same place named twice is a log of one replica.
  if (p->d2 != p->d1 || p->s2 != p->s1)
    logAddr->append(DiskAddr96::make(uint32_t(p->d2), uint64_t(p->s2)));
  return true;
}

void loop(StripeGroup* sg, RepDiskAddr& logAddr, int64_t n) {
  for (int round = 0; round < 10; round++) {
    NIterations = int(randomNumber() % n);
    dprintf("Testing log write/recovery with %d write iterations:\n", NIterations);
    if (Errno rc = TestLogWrites(sg, logAddr)) {
      dprintf("Error %d from TestLogWrites\n", rc);
      break;
    }
    if (Errno rc = TestLogRecovery(sg, logAddr)) {
      dprintf("Error %d from TestLogRecovery\n", rc);
      break;
    }
  }
  dprintf("Log write/recover loop test done\n");
}

Errno runCommand(const char* cmd, char* const* argv, int argc) {
  if (strcmp(cmd, "help") == 0 || strcmp(cmd, "?") == 0) {
    dprintf("%s", HelpText);
    return E_OK;
  }
  enum { Create, Write, Compound, Recover, Loop, None } which = None;
  if (strcmp(cmd, "create") == 0) which = Create;
  if (strcmp(cmd, "write") == 0) which = Write;
  if (strcmp(cmd, "compound") == 0) which = Compound;
  if (strcmp(cmd, "recover") == 0) which = Recover;
  if (strcmp(cmd, "loop") == 0) which = Loop;
  if (which == None) {
    dprintf("Unknown test log command\n");
    return E_INVAL;
  }
  Parsed p{};
  RepDiskAddr logAddr;
  const bool ok = which == Create ? argc == 3 && number(argv[1], 1, MaxDisk, &p.d1) &&
                                        number(argv[2], 1, INT64_MAX, &p.n)
                                  : parseReplicas(argv, argc, which == Write || which == Loop,
                                                  which == Loop ? 1 : 0, &p, &logAddr);
  if (!ok) {
    dprintf("Missing or invalid arguments for test log %s\n", cmd);
    return E_INVAL;
  }
  StripeGroup* sg = nullptr;
  if (StripeGroupCfg::useStripeGroupByName(&sg, argv[0], 0, nullptr, -1) != E_OK) {
    dprintf("Unknown stripe group %s\n", argv[0]);
    return E_NODEV;
  }
  // The test's log lies on the file system's disks, which stay open while
  // the test holds its use. The open explains its failure on the console;
  // the log's open then fails and the test reports it as its own.
  sg->openSG(ConsoleErr, OpenSGReadDesc);
  Errno rc = E_OK;
  switch (which) {
    case Create:
      rc = TestLogCreate(sg, p.d1, p.n);
      break;
    case Write:
      NIterations = int(p.n);
      rc = TestLogWrites(sg, logAddr);
      dprintf("Log write test done\n");
      break;
    case Compound:
      rc = TestCompoundLogWrites(sg, logAddr);
      dprintf("Log write test done\n");
      break;
    case Recover:
      rc = TestLogRecovery(sg, logAddr);
      dprintf("Log recovery test done\n");
      break;
    case Loop:
      loop(sg, logAddr, p.n);
      break;
    case None:
      break;
  }
  sg->EndUse();
  return rc;
}

}  // namespace

Errno TestLog(const char* args) {
  char buf[512];
  snprintf(buf, sizeof buf, "%s", args != nullptr ? args : "");
  // One word more than a command takes, so that a surplus is refused.
  char* words[2 + MaxArgs] = {};
  int n = 0;
  for (char* save = nullptr, *w = strtok_r(buf, " \t", &save); w != nullptr && n < 2 + MaxArgs;
       w = strtok_r(nullptr, " \t", &save))
    words[n++] = w;
  if (n == 0) {
    dprintf("Unknown test log command\n");
    return E_INVAL;
  }
  // One test at a time: the test's state is this file's.
  if (TestRunning.exchange(true)) {
    dprintf("RC from openForAppend = %d\n", E_BUSY);
    return E_BUSY;
  }
  const Errno rc = runCommand(words[0], words + 1, n - 1);
  TestRunning.store(false);
  return rc;
}

// The log installed as the file system's while a test writes: its
// write-behind and wrap run as the file system's exceptions. A file system
// whose own log is open is refused.
Errno installTestLog(StripeGroup* sg, int logGroup, const RepDiskAddr& logAddr, int nBuffers,
                     int bufferBytes, LogFile** out) {
  *out = nullptr;
  if (sg->lfP != nullptr) return E_BUSY;
  LogFile* lf = new (std::nothrow) LogFile;
  if (lf == nullptr) return E_NOMEM;
  *out = lf;
  const Errno rc = lf->openForAppend(sg, logGroup, logAddr, nBuffers, bufferBytes);
  if (rc == E_OK) sg->lfP = lf;
  return rc;
}

void detachTestLog(StripeGroup* sg, LogFile* lf) {
  if (lf == nullptr || sg->lfP != lf) return;
  for (;;) {
    {
      ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
      const bool busy = sg->exceptionPendingM(sgExceptionLogBufferFull) ||
                        sg->exceptionPendingM(sgExceptionLogAlmostFull);
      if (!busy) {
        sg->lfP = nullptr;
        break;
      }
    }
    sleepBriefly();
  }
  while (LWH.helping(lf)) sleepBriefly();
}

// Once the log's exceptions and wrap helpers are done with it, the log is
// freed without its descriptors being written: it awaits replay.
void removeTestLog(StripeGroup* sg, LogFile* lf) {
  if (lf == nullptr) return;
  detachTestLog(sg, lf);
  delete lf;
}
