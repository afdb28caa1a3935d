// The kernel's id-remapping requests (mailbox types 122 and 123) on a real
// daemon with mapping programs of the test: a credential goes to names and
// back to the owning cluster's ids through the cluster-configuration
// service; the owner ids of a stat result come back as local ids.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "cfgmgr/cluster/UidRemapMB.h"
#include "tasking/ipc/Mailbox.h"
#include "tests/support/LogWait.h"
#include "vlexd/ModuleMailbox.h"
#include "vlexd/VlexdNode.h"

namespace {


// One credential request for the file system fsId (zero: the local
// cluster's): its result, the credential in *cred.
int remapCred(ext_cred_t* cred, const uint32_t fsId[2] = nullptr) {
  KernelMailbox* mb = nullptr;
  if (KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &mb, MB_REMAP_CREDENTIALS) != E_OK)
    return -1;
  auto* p = reinterpret_cast<MBRemapCredentialsParms*>(mb->parms());
  memset(p, 0, sizeof *p);
  if (fsId != nullptr) memcpy(p->fsId, fsId, sizeof p->fsId);
  p->cred = *cred;
  p->result = -1;
  if (mb->sendToDaemonWithReply() != E_OK) return -2;
  *cred = p->cred;
  const int result = p->result;
  mb->kFree();
  return result;
}

int remapStat(uint32_t* uid, uint32_t* gid, int nUids, int nGids) {
  KernelMailbox* mb = nullptr;
  if (KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &mb, MB_REMAP_STAT_ID_PAIR) != E_OK)
    return -1;
  auto* p = reinterpret_cast<MBRemapStatIDPairParms*>(mb->parms());
  *p = MBRemapStatIDPairParms{{0, 0}, nUids, nGids, *uid, *gid, -1};
  if (mb->sendToDaemonWithReply() != E_OK) return -2;
  *uid = p->uid;
  *gid = p->gid;
  const int result = p->result;
  mb->kFree();
  return result;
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
  const uint32_t unknownFs[2] = {0x0A000001u, 77};
  ext_cred_t other = alice();
  if (remapCred(&other, unknownFs) != 19 || other.uid != 1000) return 8;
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
                 "echo \"uid2name $* as $(id -u)\" >>\"$ORVO_ROOT/var/vlex/gen/runs\"\n"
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
  // Two credential requests, one of them answered from the names cache.
  size_t creds = 0;
  for (size_t at = runs.find("name2uid orvotest credentials"); at != std::string::npos;
       at = runs.find("name2uid orvotest credentials", at + 1))
    creds++;
  EXPECT_EQ(creds, 1u) << runs;
  // The using side's program ran as the process; the owning side's as the daemon.
  EXPECT_NE(runs.find("uid2name orvotest credentials 1 3 as 1000\n"), std::string::npos) << runs;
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
