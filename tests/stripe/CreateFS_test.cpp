// The options of a file-system creation: each refusal with its message and
// result (and nothing held afterwards), the values a new descriptor takes
// from the options and from a creation's fixed settings, and the disks
// built and shown; then the layout of the new file system: the number of
// logs, the failure groups and inodes they need, the largest addable disk.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "disk/Buffer.h"
#include "disk/Disk.h"
#include "disk/DiskDesc.h"
#include "log/LogFile.h"
#include "platform/cxi/cxiDiskFaults.h"
#include "stripe/ParsedDiskDesc.h"
#include "stripe/SGWorld.h"
#include "stripe/fsobj/SGCreateFSParams.h"
#include "stripe/fsobj/SGFormatLayout.h"
#include "stripe/fsobj/WriteDiskDescWork.h"
#include "stripe/format/FormatLog.h"

namespace {

using sgtest::ConsoleCapture;

constexpr int ConsoleErr = 2;
// 16 MiB: room past the descriptor area for a small file system.
constexpr int64_t NewDiskSectors = 32768;

// The console's lines while fn runs: its errors and its standard output.
template <typename Fn>
std::string console(Fn fn) {
  testing::internal::CaptureStdout();
  std::string out;
  {
    ConsoleCapture err;
    fn();
    out = err.text();
  }
  return out + testing::internal::GetCapturedStdout();
}

class CreateFSParams : public sgtest::SGWorld {
 protected:
  // A table entry of a new device, with nDisks new disk files of 512-byte
  // sectors, and its creation's options read; the console's text in out.
  // files: the disk files of an earlier run of that name, used as they are.
  Errno run(const std::string& name, int nDisks, std::vector<std::string> opts, std::string* out,
            StripeGroup** sgOut = nullptr, std::vector<int> groups = {}, const std::string& files = "") {
    StripeGroup* sg = nullptr;
    EXPECT_EQ(StripeGroupCfg::useStripeGroup(&sg, name.c_str(), nullptr, 0, UseSGCreate, -1), E_OK);
    if (sg == nullptr) return E_NOENT;
    std::string disks;
    for (int i = 0; i < nDisks; i++) {
      const std::string file = files.empty() ? makeFile(name + "-d" + std::to_string(i), NewDiskSectors * 512)
                                             : path(files + "-d" + std::to_string(i));
      const int group = i < int(groups.size()) ? groups[size_t(i)] : i + 1;
      disks += (i > 0 ? ";" : "") + file + ":file::" + std::to_string(group) + ":1:1";
    }
    std::vector<std::string> words = {"/usr/lvq/vlex/zvcrfs", "/dev/" + name};
    for (std::string& o : opts) {
      if (o == "DISKS") o = disks;
      words.push_back(o);
    }
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    Errno rc = E_OK;
    list_.reset(new ParsedDiskDescEntryList(&rc));
    EXPECT_EQ(rc, E_OK);
    *out = console([&] { rc = parseCreateFSParams(int(argv.size()), argv.data(), ConsoleErr, sg, list_.get(), 0); });
    if (sgOut != nullptr) *sgOut = sg;
    sg_ = sg;
    return rc;
  }

  // Nothing of the creation is held once it has failed or ended.
  void expectReleased(StripeGroup* sg) {
    EXPECT_FALSE(sg->isBeingFormatted());
    EXPECT_FALSE(sg->keepObject);
    // Another creation may run: the permission and the mutex are free.
    EXPECT_EQ(sg->getPermissionToRun(-1, PgmCreateFS), E_OK);
    sg->relPermissionToRun(-1, PgmCreateFS);
    sg->mountMutex().acquire();
    sg->mountMutex().release();
  }

  void TearDown() override {
    list_.reset();
    SGWorld::TearDown();
  }

  std::unique_ptr<ParsedDiskDescEntryList> list_;
  StripeGroup* sg_ = nullptr;
};

TEST_F(CreateFSParams, RefusalsPrintTheirMessageAndHoldNothing) {
  struct Case {
    std::vector<std::string> opts;
    Errno rc;
    const char* text;
    bool usage;
  };
  const Case cases[] = {
      {{"-d"}, E_CMDLINE_REPORTED, "Too few arguments specified.", true},
      {{"-d", "DISKS", "-F", "disks.txt"}, E_CMDLINE_REPORTED,
       "Value '' for option '-F' is incorrect.", true},
      {{"-d", ""}, E_CMDLINE_REPORTED, "Value '' for option '-d' is incorrect.", true},
      {{"-d", "DISKS", "-f", "64K"}, E_CMDLINE_REPORTED,
       "Value '64K' for option '-f' is out of range.  Valid values are 0 through 32768.", false},
      {{"-d", "DISKS", "-c", "3"}, E_CMDLINE_REPORTED, "Valid values are 0 through 2.", false},
      {{"-d", "DISKS", "-N", "5"}, E_CMDLINE_REPORTED, "Valid values are 6 through 2147483647.",
       false},
      {{"-d", "DISKS", "-L", "100K"}, E_CMDLINE_REPORTED, "Valid values are 262144 through 16777216.",
       false},
      {{"-d", "DISKS", "-n", "many"}, E_CMDLINE_REPORTED, "Value 'many' for option '-n' is incorrect.",
       false},
      {{"-d", "DISKS", "-n", "2", "-n", "3"}, E_INVAL, "Option '-n' specified more than once.", true},
      {{"-d", "DISKS", "-m"}, E_INVAL, "Required value for option '-m' is missing.", true},
      {{"-d", "DISKS", "-q", "1"}, E_CMDLINE_REPORTED, "Option '-q' is incorrect.", true},
      {{"-d", "DISKS", "extra", "1"}, E_CMDLINE_REPORTED, "Misplaced or incorrect parameter 'extra'.",
       true},
      {{"-n", "2", "-m", "1"}, E_CMDLINE_REPORTED, "Required option '-d' was not specified.", true},
      {{"-d", "DISKS", "-k", "acl"}, E_INVAL, "Value for option '-k' is invalid.", false},
      {{"-d", "DISKS", "-s", "striped"}, E_INVAL, "Value for option '-s' is invalid.", false},
      {{"-d", "DISKS", "-u", "maybe"}, E_INVAL, "Value for option '-u' is incorrect.", false},
      {{"-d", "DISKS", "-l", "4096"}, E_INVAL,
       "Logical sector size 4096 must be the same as disk sector size.", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "fs" + std::to_string(++n);
    SCOPED_TRACE(name);
    std::string out;
    StripeGroup* sg = nullptr;
    EXPECT_EQ(run(name, 2, c.opts, &out, &sg), c.rc);
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
    EXPECT_EQ(out.find("Usage: zvcrfs Device") != std::string::npos, c.usage) << out;
    EXPECT_EQ(out.find("will be formatted"), std::string::npos) << out;
    ASSERT_NE(sg, nullptr);
    expectReleased(sg);
  }
}

TEST_F(CreateFSParams, TheDescriptorTakesTheOptionsAndANewFileSystemsSettings) {
  std::string out;
  StripeGroup* sg = nullptr;
  ASSERT_EQ(run("fs1", 3,
                {"-d", "DISKS", "-c", "0", "-k", "all", "-s", "ROUNDrobin", "-u", "no", "-L", "512K",
                 "-f", "16K", "-w", "1500", "-m", "2", "-N", "64K"},
                &out, &sg),
            E_OK)
      << out;
  const StripeGroupDesc& d = sg->sgDesc;
  EXPECT_STREQ(d.nameP, "fs1");
  EXPECT_EQ(d.ioParallelism, -1);
  EXPECT_EQ(d.AclSupport, 2147483647);
  EXPECT_EQ(d.stripeMethod, StripeRoundRobin);
  EXPECT_EQ(d.diskAddrSize, NARROWDASIZE);
  EXPECT_EQ(d.subblockSize, 16384);
  EXPECT_EQ(d.indirectBlockSize, 32768);
  EXPECT_EQ(d.defaultMetadataReplicas, 2);
  EXPECT_EQ(d.defaultMaxMetadataReplicas, 2);
  EXPECT_EQ(d.maxAllowedReplicas, 2);
  EXPECT_EQ(d.maxInodes, 65536);
  EXPECT_EQ(d.nNodes, 8);
  EXPECT_EQ(d.sectorSize, 512);
  EXPECT_EQ(d.inodeSize, 512);
  EXPECT_EQ(d.longIOWarnLen.seconds, 1u);
  EXPECT_EQ(d.longIOWarnLen.nanoseconds, 500000000u);
  EXPECT_EQ(d.logFileSize, 524288 - LogFile::calcLogHeaderSize(d));
  EXPECT_EQ(d.blockMapType, ImapCluster);
  EXPECT_EQ(d.origFmtVersion, 802);
  EXPECT_EQ(d.curFmtVersion, 801);
  EXPECT_EQ(d.nReservedInodes, 6);
  EXPECT_EQ(d.subblocksPerFullBlock, 32);
  EXPECT_EQ(d.subblocksPerInodeBlock, 32);
  EXPECT_EQ(d.sgDescAreaSize, 2089984);
  EXPECT_EQ(d.maxSGSnapItems, 31);
  EXPECT_EQ(d.xAttrFileInode, -1);
  EXPECT_EQ(d.resIdFlags, ResIdClean);
  EXPECT_EQ(d.nDiskDataItems, 3);
  // The geometry derived from the values.
  EXPECT_EQ(d.fullBlockSize, 32 * 16384);
  EXPECT_EQ(d.sectorsPerSubblock, 32);
  EXPECT_TRUE(sg->isBeingFormatted());
  // The disks to be formatted, each with its size.
  EXPECT_NE(out.find("The following disks of "), std::string::npos) << out;
  for (int i = 0; i < 3; i++) {
    const std::string line = path("fs1-d" + std::to_string(i)) + ": size 16384 KB";
    EXPECT_NE(out.find(line), std::string::npos) << out;
  }
  endCreateFSParams(sg, ConsoleErr);
  expectReleased(sg);
}

TEST_F(CreateFSParams, TheMapTypeIsScatterOnlyForManyNodesManyDisksAndLargeBlocks) {
  EXPECT_EQ(defaultBlockMapType(8, 9, 262144), ImapCluster);
  EXPECT_EQ(defaultBlockMapType(9, 8, 262144), ImapCluster);
  EXPECT_EQ(defaultBlockMapType(9, 9, 262143), ImapCluster);
  EXPECT_EQ(defaultBlockMapType(9, 9, 262144), ImapScatter);
  std::string out;
  StripeGroup* sg = nullptr;
  ASSERT_EQ(run("fs1", 2, {"-d", "DISKS", "-j", "Scatter"}, &out, &sg), E_OK) << out;
  EXPECT_EQ(sg->sgDesc.blockMapType, ImapScatter);
  endCreateFSParams(sg, ConsoleErr);
}

TEST_F(CreateFSParams, AFileSystemInUseIsRefused) {
  StripeGroup* held = nullptr;
  ASSERT_EQ(StripeGroupCfg::useStripeGroup(&held, "fs1", nullptr, 0, UseSGCreate, -1), E_OK);
  std::string out;
  StripeGroup* sg = nullptr;
  EXPECT_EQ(run("fs1", 2, {"-d", "DISKS"}, &out, &sg), E_BUSY);
  EXPECT_NE(out.find("fs1 is still in use."), std::string::npos) << out;
  EXPECT_EQ(sg, held);
  EXPECT_EQ(sg->sgDesc.nDiskDataItems, 0);
  expectReleased(sg);
}

// The logs a format makes, and what they need: failure groups for the
// replication asked, inodes for the logs and the reserved files.
TEST_F(CreateFSParams, TheLayoutCountsLogsAndRefusesWhatTheGroupsOrInodesCannotHold) {
  struct Case {
    std::vector<std::string> opts;
    std::vector<int> groups;
    Errno rc;
    int nLogs;
    const char* text;
  };
  const Case cases[] = {
      {{}, {1, 1, 1}, E_OK, 2, nullptr},                   // m = g = 1
      {{}, {1, 1, 2}, E_OK, 3, nullptr},                   // m + 1, raised to 3
      {{"-m", "2", "-M", "2"}, {1, 2, 3}, E_OK, 3, nullptr},  // m + 1
      {{"-m", "2", "-M", "2"}, {1, 2, 2}, E_OK, 4, nullptr},  // m = g = 2
      {{"-m", "2", "-M", "2", "-n", "9", "-N", "24"}, {1, 2, 2}, E_OK, 18, nullptr},
      // 8192 logs: more inodes than 48 MiB of disks can hold.
      {{"-m", "2", "-M", "2", "-n", "4096"}, {1, 2, 2}, E_NOSPC, 8192,
       "Unable to allocate sufficient inodes for file system metadata.\n\tIncrease the value for -N and try again."},
      {{"-r", "2"}, {1, 1, 1}, E_INVAL, 0, "    decrease the value for -r\n"},
      {{"-m", "2", "-M", "2"}, {1, 1, 1}, E_INVAL, 0, "    decrease the value for -m\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "fs" + std::to_string(++n);
    SCOPED_TRACE(name);
    std::vector<std::string> opts = {"-d", "DISKS"};
    opts.insert(opts.end(), c.opts.begin(), c.opts.end());
    std::string out;
    StripeGroup* sg = nullptr;
    ASSERT_EQ(run(name, 3, opts, &out, &sg, c.groups), E_OK) << out;
    FormatPlan plan;
    Errno rc = E_OK;
    out = console([&] { rc = QVSFormatLayout(sg, ConsoleErr, &plan); });
    EXPECT_EQ(rc, c.rc) << out;
    if (c.nLogs > 0) {
      EXPECT_EQ(plan.nLogs, c.nLogs);
    }
    if (c.text != nullptr) {
      EXPECT_NE(out.find(c.text), std::string::npos) << out;
    }
    if (c.rc == E_INVAL) {
      EXPECT_NE(out.find("increase the number of failure groups"), std::string::npos) << out;
    }
    const StripeGroupDesc& d = sg->sgDesc;
    if (rc == E_OK) {
      // Room for the logs, none listed until each is made.
      ASSERT_NE(d.logDataP, nullptr);
      EXPECT_EQ(d.nLogDataItems, 0);
      for (int i = 0; i < plan.nLogs; i++) {
        EXPECT_EQ(d.logDataP[i].logGroupNum, -1);
        EXPECT_TRUE(d.logDataP[i].da == realInvDiskAddr96);
      }
      EXPECT_GE(d.maxInodes, plan.nLogs + 6);
      EXPECT_GT(plan.nInodeFileBlocks, 0);
      EXPECT_GT(d.iallocSegPages, 0);
      EXPECT_GT(d.subblocksPerDirBlock, 0);
      EXPECT_GT(d.nAllocRegions, 0);
      ASSERT_NE(plan.map, nullptr);
    }
    endCreateFSParams(sg, ConsoleErr);
  }
}

// The new disks' descriptors: each disk's label names its uid and its
// descriptor area, so that a later creation that checks the disks refuses
// them and one told not to check takes them; a disk whose label cannot be
// written is named.
TEST_F(CreateFSParams, NewDisksGetTheirDescriptorsAndAreThenRefusedUnlessUnchecked) {
  std::string out;
  StripeGroup* sg = nullptr;
  ASSERT_EQ(run("fsw", 3, {"-d", "DISKS"}, &out, &sg), E_OK) << out;
  out = console([&] { EXPECT_EQ(writeNewDiskDescs(sg, ConsoleErr, list_.get(), nullptr, 0), E_OK); });
  EXPECT_EQ(out, "");
  for (int i = 0; i < 3; i++) {
    Disk* d = sg->disk(i);
    ASSERT_NE(d, nullptr);
    std::unique_ptr<Buffer> buf(Buffer::newBuffer(512, BufDiskDesc));
    DiskDesc dd;
    ASSERT_EQ(ReadDiskDesc(d, &dd, buf.get()), E_OK) << i;
    const DiskDescFields f = decodeDiskDesc(dd);
    EXPECT_TRUE(f.uid == d->uid) << i;
    EXPECT_EQ(f.firstSGDescSector, d->firstSGDescSector) << i;
    EXPECT_EQ(f.nSGDescSectors, uint32_t(d->nSGDescSectors)) << i;
  }
  endCreateFSParams(sg, ConsoleErr);
  sg_ = nullptr;

  // "-v yes" (the default) refuses a disk that may still belong to one.
  Errno rc = run("fsv", 3, {"-d", "DISKS"}, &out, &sg, {}, "fsw");
  EXPECT_EQ(rc, E_INVAL) << out;
  EXPECT_NE(out.find("may still belong to an active file system."), std::string::npos) << out;
  expectReleased(sg);
  rc = run("fsn", 3, {"-d", "DISKS", "-v", "no"}, &out, &sg, {}, "fsw");
  ASSERT_EQ(rc, E_OK) << out;

  // A disk whose label sector fails to be written.
  const int rule = cxiDiskFaultAdd(diskFaultSectors(DiskFault::IOError, sg->disk(1)->devId, DiskFaultWrite,
                                                    DiskDescSector, 1));
  out = console([&] { rc = writeNewDiskDescs(sg, ConsoleErr, list_.get(), nullptr, 0); });
  cxiDiskFaultRemove(rule);
  EXPECT_NE(rc, E_OK);
  EXPECT_NE(out.find("I/O error writing disk descriptor for disk " + std::string(sg->disk(1)->nameP) + "."),
            std::string::npos)
      << out;

  // A listed disk whose slot holds no disk fails the job, named: it would
  // otherwise join without a label.
  for (int slot : {-1, SGMaxDisks - 1}) {
    SCOPED_TRACE(slot);
    ParsedDiskDescEntry* e = list_->entries[2];
    const int kept = e->diskIndex;
    e->diskIndex = slot;
    out = console([&] { rc = writeNewDiskDescs(sg, ConsoleErr, list_.get(), nullptr, 0); });
    e->diskIndex = kept;
    EXPECT_EQ(rc, E_NODEV);
    EXPECT_NE(out.find("I/O error writing disk descriptor for disk " + std::string(e->diskName) + "."),
              std::string::npos)
        << out;
  }
  endCreateFSParams(sg, ConsoleErr);
}

// The logs' disks: the failure groups in turn from the first, a disk of a
// group no log has yet, every metadata disk holding one before any holds two.
TEST_F(CreateFSParams, LogsTakeTheGroupsInTurnAndShareADiskOnlyWhenEachHoldsOne) {
  struct Case {
    std::vector<int> groups;
    int nLogs;
    // The disk of each log where the groups leave no choice, else -1.
    std::vector<int> fixed;
  };
  const Case cases[] = {
      {{1, 2, 3}, 3, {0, 1, 2}},
      {{1, 2, 3}, 7, {0, 1, 2, 0, 1, 2, 0}},
      // Group 1 holds disks 0 and 1: its two logs take one each.
      {{1, 1, 2}, 3, {-1, 2, -1}},
      // The cursor goes on from where the first round left it.
      {{1, 1, 2}, 6, {-1, 2, -1, 2, -1, -1}},
      // One group: its disks in random order, then again.
      {{1, 1, 1}, 5, {-1, -1, -1, -1, -1}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "lg" + std::to_string(++n);
    SCOPED_TRACE(name);
    std::string out;
    StripeGroup* sg = nullptr;
    ASSERT_EQ(run(name, 3, {"-d", "DISKS"}, &out, &sg, c.groups), E_OK) << out;
    FormatPlan plan;
    Errno rc = E_OK;
    out = console([&] { rc = QVSFormatLayout(sg, ConsoleErr, &plan); });
    ASSERT_EQ(rc, E_OK) << out;
    std::vector<int> disks;
    ASSERT_EQ(chooseFormatLogDisks(sg->sgDesc, c.nLogs, &disks), E_OK);
    ASSERT_EQ(int(disks.size()), c.nLogs);
    int count[3] = {};
    for (int i = 0; i < c.nLogs; i++) {
      ASSERT_GE(disks[size_t(i)], 0);
      ASSERT_LT(disks[size_t(i)], 3);
      if (c.fixed[size_t(i)] >= 0) {
        EXPECT_EQ(disks[size_t(i)], c.fixed[size_t(i)]) << "log " << i;
      }
      count[disks[size_t(i)]]++;
      // Within each round of three the disks differ.
      const int round = i / 3;
      for (int d = 0; d < 3; d++) EXPECT_LE(count[d], round + 1) << "log " << i;
    }
    endCreateFSParams(sg, ConsoleErr);
  }
  // No disk holds metadata: no log has a place.
  std::vector<int> disks;
  StripeGroupDesc none;
  EXPECT_EQ(chooseFormatLogDisks(none, 2, &disks), E_NOSPC);
  EXPECT_TRUE(disks.empty());
}

TEST_F(CreateFSParams, TheLogSizeIsWhatItsBlocksHoldAndTheMapLeavesTheInodeSectorsOut) {
  std::string out;
  StripeGroup* sg = nullptr;
  ASSERT_EQ(run("fs1", 3, {"-d", "DISKS", "-L", "300K"}, &out, &sg), E_OK) << out;
  const int asked = sg->sgDesc.logFileSize;
  FormatPlan plan;
  ASSERT_EQ(QVSFormatLayout(sg, ConsoleErr, &plan), E_OK);
  const StripeGroupDesc& d = sg->sgDesc;
  // Whole blocks less the header: at least what was asked.
  EXPECT_GE(d.logFileSize, asked);
  EXPECT_EQ((d.logFileSize + LogFile::calcLogHeaderSize(d)) % d.dataBytesPerFullBlock, 0);
  // Every disk's first block handed out lies past its inode-0 sector.
  for (int i = 0; i < 3; i++) {
    DiskAddr96 a;
    long long hint = 0;
    ASSERT_EQ(plan.map->allocRestricted(i, d.subblocksPerFullBlock, 0, &a, &hint), E_OK);
    EXPECT_GE(int64_t(a.getSector()), int64_t(d.diskDataPP[i]->inode0Sector) + d.sectorsPerInode);
  }
  endCreateFSParams(sg, ConsoleErr);
}

// The advice of a reserved file that could not be made: the header, then
// each option line in order, and no other.
TEST(FormatAdvice, EachReservedFilesFailureNamesItsOptions) {
  const std::string space = "Unable to allocate space for file system metadata.";
  const std::string root = "Unable to allocate space for root directory.";
  const std::string acl = "Unable to allocate space for ACL data.";
  const std::vector<std::string> other = {"increase the value for -f", "increase the value for -i",
                                          "increase the value for -I", "decrease the value for -M"};
  const struct {
    std::function<void()> print;
    std::string header;
    std::vector<std::string> lines;
  } cases[] = {
      {[] { eprtInodeFileFail(ConsoleErr, E_NOSPC); }, space,
       {"increase the value for -a", "decrease the value for -i", "decrease the value for -m"}},
      {[] { eprtAllocMapFail(ConsoleErr, E_NOSPC); }, space,
       {"increase the value for -f", "decrease the value for -m"}},
      {[] { eprtAllocMapFail(ConsoleErr, E_IO); }, space, other},
      {[] { eprtSpecialFileFail(ConsoleErr, SpecialFile::RootDir, E_NOSPC); }, root,
       {"increase the value for -f", "decrease the value for -r"}},
      {[] { eprtSpecialFileFail(ConsoleErr, SpecialFile::AclData, E_NOSPC); }, acl,
       {"increase the value for -f", "decrease the value for -r"}},
      {[] { eprtSpecialFileFail(ConsoleErr, SpecialFile::AclData, E_NOMEM); }, acl, other},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(row++);
    const std::string out = console(c.print);
    size_t at = out.find("Incompatible parameters: " + c.header);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NE(out.find("Change one or more of the following as suggested and try again:", at), std::string::npos)
        << out;
    for (const std::string& l : c.lines) {
      at = out.find("    " + l + "\n", at);
      ASSERT_NE(at, std::string::npos) << l << "\n" << out;
    }
    size_t n = 0;
    for (size_t p = out.find("the value for "); p != std::string::npos; p = out.find("the value for ", p + 1)) n++;
    EXPECT_EQ(n, c.lines.size()) << out;
  }
  // The inode file's advice is for a file that did not fit, only.
  EXPECT_EQ(console([] { eprtInodeFileFail(ConsoleErr, E_IO); }), "");
}

TEST(FormatSize, TheLargestAddableDiskInDecimalUnits) {
  const struct {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {10000000000LL, "10.0 GB"}, {12400000000LL, "12 GB"}, {500000000LL, "500 MB"},
      {5000000LL, "5.0 MB"},      {999000000LL, "999 MB"}, {2000000000000000LL, "2.0 PB"},
      {3000000000000000000LL, "3000 PB"},
  };
  for (const auto& c : cases) {
    char s[32];
    formatDecimalSize(c.bytes, s, sizeof s);
    EXPECT_STREQ(s, c.text) << c.bytes;
  }
  // Narrow addresses reach 2147483647 sectors.
  StripeGroupDesc d;
  d.sectorSize = 512;
  FormatPlan plan;
  plan.largestAddableBytes = 5000000000000LL;
  for (int width : {NARROWDASIZE, WIDEDASIZE}) {
    d.diskAddrSize = width;
    const std::string out = console([&] { printLargestAddableDisk(ConsoleErr, d, plan); });
    const char* want = width == NARROWDASIZE ? "Disks up to size 1.1 TB can be added to this file system."
                                             : "Disks up to size 5.0 TB can be added to this file system.";
    EXPECT_NE(out.find(want), std::string::npos) << out;
  }
}

}  // namespace
