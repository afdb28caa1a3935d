// The kernel's id-remapping requests (mailbox types 122 and 123) on a real
// daemon with mapping programs of the test: a credential goes to names and
// back to the owning cluster's ids through the cluster-configuration
// service; the owner ids of a stat result come back as local ids.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cfgmgr/cluster/UidRemapMB.h"
#include "kernext/KernelOperation.h"
#include "kernext/kxRequests.h"
#include "tasking/ipc/Mailbox.h"
#include "tests/support/LogWait.h"
#include "vlexd/ModuleMailbox.h"
#include "vlexd/VlexdNode.h"

namespace {


// One credential request for the file system sg (null: the local
// cluster's), through the module's sender: its result, the credential
// in *cred.
int remapCred(ext_cred_t* cred, StripeGroup* sg = nullptr) {
  KernelOperation op;
  op.sgP = sg;
  return kext::kQVSRemapCredentials(&op, cred);
}

int remapStat(uint32_t* uid, uint32_t* gid, int nUids, int nGids) {
  return kext::kQVSRemapStatIDs(nullptr, nUids, uid, nGids, gid);
}

ext_cred_t alice() {
  ext_cred_t cred{};
  cred.uid = 1000;
  cred.gid = 100;
  cred.ngroups = 2;
  cred.groups[0] = 10;
  cred.groups[1] = 20;
  return cred;
}

// Exit codes of the sender: each a distinct failure.
int sendRemapRequests() {
  if (!actAsModule()) return 1;
  ext_cred_t cred = alice();
  if (remapCred(&cred) != 0) return 2;
  if (cred.uid != 5001 || cred.gid != 501 || cred.ngroups != 2 || cred.groups[1] != 520) return 3;
  // The same names again: the owning side answers from its cache.
  ext_cred_t again = alice();
  if (remapCred(&again) != 0 || again.uid != 5001) return 4;

  uint32_t uid = 5001, gid = 501;
  if (remapStat(&uid, &gid, 1, 1) != 0) return 5;
  if (uid != 1000 || gid != 100) return 6;
  // Only a gid: the uid is left alone.
  uid = 7;
  gid = 501;
  if (remapStat(&uid, &gid, 0, 1) != 0 || uid != 7 || gid != 100) return 7;
  // A file system that no cluster of this node knows: 19, nothing mapped.
  ext_cred_t other = alice();
  if (remapCred(&other, reinterpret_cast<StripeGroup*>(0x1000)) != 19 || other.uid != 1000) return 8;
  // 33 groups, more than the record holds: they travel in a block of the
  // pool and come back remapped, all of them.
  std::vector<uint32_t> words(3 + 33);
  auto* many = reinterpret_cast<ext_cred_t*>(words.data());
  *many = ext_cred_t{};
  many->uid = 1000;
  many->gid = 100;
  many->ngroups = 33;
  for (int i = 0; i < 33; i++) many->groups[i] = i % 2 ? 20 : 10;
  if (remapCred(many) != 0) return 9;
  if (many->uid != 5001 || many->ngroups != 33) return 10;
  for (int i = 0; i < 33; i++)
    if (many->groups[i] != (i % 2 ? 520u : 510u)) return 11;
  return 0;
}

int sendFailingRequest() {
  if (!actAsModule()) return 1;
  ext_cred_t cred = alice();
  const int rc = remapCred(&cred);
  // The program's letter fails the request; the credential is unchanged.
  if (rc != 22) return 10 + (rc < 0 ? 0 : rc % 100);
  return cred.uid == 1000 ? 0 : 3;
}

void writeProgram(VlexdNode& node, const char* name, const std::string& body) {
  VlexdNode::writeFile(node.etc(name), "#!/bin/sh\n" + body, 0755);
}

class VlexdUidRemap : public testing::Test {
 protected:
  void SetUp() override {
    VlexdNode::writeFile(node.etc("vlex.cfg"),
                         "clusterType single\nclusterName orvotest\nenableUIDremap yes\n"
                         "enableStatUIDremap yes\n",
                         0644);
    // Names by id and ids by name, both ways; each run is noted.
    writeProgram(node, "qeuid2name",
                 "echo \"uid2name $* as $(id -u)\" >>\"" + node.gen("runs") + "\"\n"
                 "while read id; do case $id in 1000|5001) echo alice;; 100|501) echo staff;;\n"
                 "10) echo wheel;; 20) echo users;; *) echo nobody;; esac; done\n");
    writeProgram(node, "qename2uid",
                 "echo \"name2uid $*\" >>\"$ORVO_ROOT/var/vlex/gen/runs\"\n"
                 "if [ \"$2\" = credentials ]; then\n"
                 "  while read n; do case $n in alice) echo 5001;; staff) echo 501;;\n"
                 "  wheel) echo 510;; users) echo 520;; esac; done\n"
                 "else\n"
                 "  while read n && read other; do case $n in alice) echo 1000;; staff) echo 100;;"
                 " esac; done\n"
                 "fi\n");
    // The using side's program runs as the requesting process.
    VlexdNode::writeFile(node.gen("runs"), "", 0666);
  }
  void TearDown() override {
    EXPECT_EQ(node.log().find("runtime error"), std::string::npos) << node.log();
    EXPECT_EQ(node.log().find("Sanitizer"), std::string::npos) << node.log();
  }
  VlexdNode node;
};

TEST_F(VlexdUidRemap, CredentialsAndStatIdsAreRemappedThroughTheMappingPrograms) {
  ASSERT_TRUE(node.startKernel());
  node.startDaemon();
  ASSERT_TRUE(node.waitForLog("vlexd ready\n", ProcessStartMs)) << node.log();
  pid_t sender = node.startHelper(sendRemapRequests);
  EXPECT_EQ(exitCodeWithin(sender, ProcessStartMs), 0) << node.log() << readFile(node.gen("runs"));
  const std::string runs = readFile(node.gen("runs"));
  // Two credential requests of alice, one of them answered from the names
  // cache, and the one of 33 groups.
  size_t creds = 0;
  for (size_t at = runs.find("name2uid orvotest credentials"); at != std::string::npos;
       at = runs.find("name2uid orvotest credentials", at + 1))
    creds++;
  EXPECT_EQ(creds, 2u) << runs;
  // The using side's program ran as the process; the owning side's as the daemon.
  EXPECT_NE(runs.find("uid2name orvotest credentials 1 3 as 1000\n"), std::string::npos) << runs;
  EXPECT_NE(runs.find("uid2name orvotest credentials 1 34 as 1000\n"), std::string::npos) << runs;
  EXPECT_NE(runs.find("uid2name orvotest stat 1 1 as 0\n"), std::string::npos) << runs;
  EXPECT_NE(runs.find("name2uid orvotest stat 1 1"), std::string::npos) << runs;
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 0) << node.log();
}

TEST_F(VlexdUidRemap, ALetterInTheProgramsOutputFailsTheRequestWith22) {
  writeProgram(node, "qename2uid", "cat >/dev/null; echo 50x1; echo 501\n");
  ASSERT_TRUE(node.startKernel());
  node.startDaemon();
  ASSERT_TRUE(node.waitForLog("vlexd ready\n", ProcessStartMs)) << node.log();
  pid_t sender = node.startHelper(sendFailingRequest);
  EXPECT_EQ(exitCodeWithin(sender, ProcessStartMs), 0) << node.log();
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 0) << node.log();
}

// Records no module would send: the credential or the environment named
// where no pool of the segment is, or the environment longer than any. The
// daemon answers 22 and serves on.
int sendHostileRemaps() {
  if (!actAsModule()) return 1;
  static char outside[256];
  struct Case {
    ext_cred_t* credP;  // null: the record's own area
    char* envP;
    int32_t envLen;
  } cases[] = {
      {reinterpret_cast<ext_cred_t*>(outside), nullptr, 0},
      {reinterpret_cast<ext_cred_t*>(0x10), nullptr, 0},
      {nullptr, outside, 16},
      {nullptr, nullptr, 8},
      {nullptr, nullptr, MBRemapEnvMax + 1},
      {nullptr, nullptr, -5},
  };
  int i = 10;
  for (const Case& c : cases) {
    KernelMailbox* mb = nullptr;
    if (KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &mb, MB_REMAP_CREDENTIALS) != E_OK) return 2;
    mb->msgType = MB_REMAP_CREDENTIALS;
    auto* p = reinterpret_cast<MBRemapCredentialsParms*>(mb->parms());
    memset(p, 0, sizeof *p);
    p->credArea = alice();
    p->credP = c.credP ? c.credP : &p->credArea;
    p->envP = c.envP;
    p->envLen = c.envLen;
    p->result = -1;
    if (mb->sendToDaemonWithReply() != E_OK) return 3;
    const int result = p->result;
    mb->kFree();
    if (result != E_INVAL) return i;
    i++;
  }
  ext_cred_t cred = alice();
  return remapCred(&cred) == 0 ? 0 : 4;
}

TEST_F(VlexdUidRemap, RecordsNamingMemoryOutsideThePoolsAreRefusedWith22) {
  ASSERT_TRUE(node.startKernel());
  node.startDaemon();
  ASSERT_TRUE(node.waitForLog("vlexd ready\n", ProcessStartMs)) << node.log();
  pid_t sender = node.startHelper(sendHostileRemaps);
  EXPECT_EQ(exitCodeWithin(sender, ProcessStartMs), 0) << node.log();
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 0) << node.log();
}

TEST_F(VlexdUidRemap, AMissingMappingProgramFailsTheRequestAndTheDaemonGoesOn) {
  unlink(node.etc("qeuid2name").c_str());
  ASSERT_TRUE(node.startKernel());
  node.startDaemon();
  ASSERT_TRUE(node.waitForLog("vlexd ready\n", ProcessStartMs)) << node.log();
  pid_t sender = node.startHelper([] {
    if (!actAsModule()) return 1;
    ext_cred_t cred{};
    cred.uid = 1000;
    return remapCred(&cred) == 2 ? 0 : 2;
  });
  EXPECT_EQ(exitCodeWithin(sender, ProcessStartMs), 0) << node.log();
  EXPECT_TRUE(node.waitForLog("helper application", ProcessStartMs)) << node.log();
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 0) << node.log();
}

}  // namespace
