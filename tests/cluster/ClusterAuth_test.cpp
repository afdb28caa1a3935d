// Real nodes whose cluster authenticates its connections with TLS: nodes
// whose keys the others trust form the group; a node with a key nobody
// trusts is refused before its connection carries a message, until the
// administrator adds its key and runs zvauth on every node. Keys and
// certificates are made with the openssl command line in the test's folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/ClusterFixture.h"
#include "cluster/HostileRun.h"
#include "cluster/OrvoCluster.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogWait.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/TestKeys.h"

namespace {

using namespace std::chrono_literals;

bool put(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  return bool(f);
}

// How many nodes a dump shows joined and up, once its own node joined.
int joinedUp(const std::string& dump) {
  if (dump.find("not yet joined") != std::string::npos) return 0;
  std::istringstream in(dump);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string num, idx, name, ip, fnc, tr, g, status;
    if (f >> num >> idx >> name >> ip >> fnc >> tr >> g >> status && ip.rfind("10.91.", 0) == 0 &&
        g == "J" && status == "up")
      n++;
  }
  return n;
}

class ClusterAuthTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why = ClusterFixture::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(fx.start(3), E_OK);
    keys = fx.baseDir() + "/keys";
    ASSERT_EQ(makeDirs(keys), E_OK);
    for (const char* k : {"cluster", "stranger"}) ASSERT_TRUE(makeTestKey(keys, k)) << k;
  }
  void TearDown() override {
    for (int i = 0; i < fx.nodeCount(); i++)
      EXPECT_EQ(oc.log(i).find("Sanitizer"), std::string::npos) << "node " << i << oc.log(i);
    if (HasFailure()) fx.keepFiles(true);
  }

  std::string ssl(int node) const { return fx.nodeRoot(node) + "/var/vlex/ssl"; }

  // Node i presents `key` and trusts the keys named.
  void giveKeys(int node, const std::string& key, const std::vector<std::string>& trusted) {
    ASSERT_EQ(makeDirs(ssl(node)), E_OK);
    ASSERT_TRUE(put(ssl(node) + "/id_rsa", readFile(keys + "/" + key)));
    ASSERT_EQ(chmod((ssl(node) + "/id_rsa").c_str(), 0600), 0);  // a private key is the owner's
    ASSERT_TRUE(put(ssl(node) + "/id_rsa.cert", readFile(keys + "/" + key + ".cert")));
    std::string all;
    for (const std::string& t : trusted) all += readFile(keys + "/" + t + ".pub");
    ASSERT_TRUE(put(ssl(node) + "/authorized_keys", all));
  }

  int zvauth(int node, std::string* out) {
    return fx.runInNode(node, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvauth"}, out, 60000);
  }

  ClusterFixture fx;
  OrvoCluster oc{fx};
  std::string keys;
};

TEST_F(ClusterAuthTest, AStrangersKeyIsRefusedUntilZvauthReadsItThenItJoins) {
  const std::string list = oc.nodeList(3);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(oc.define(i, list, "cipherList AUTHONLY\n"));
  giveKeys(0, "cluster", {"cluster"});
  giveKeys(1, "cluster", {"cluster"});
  giveKeys(2, "stranger", {"stranger"});
  for (int i = 0; i < 3; i++) ASSERT_EQ(oc.start(i, false), E_OK) << i;

  // The two that trust each other form the group over authenticated
  // connections.
  auto joined = [&](int node, int n) { return joinedUp(oc.dump(node)) == n; };
  ASSERT_TRUE(eventually([&] { return joined(0, 2) && joined(1, 2); }, 180000ms))
      << oc.log(0) << "\n----\n" << oc.dump(0);
  EXPECT_NE(oc.dump(0).find("cipherList AUTHONLY"), std::string::npos) << oc.dump(0);
  EXPECT_NE(oc.log(0).find("OpenSSL library loaded"), std::string::npos) << oc.log(0);

  // The stranger refuses their key as they refuse its key: neither side's
  // connection gets past the key check, so the stranger never joins.
  auto refusedByCluster = [&] {
    for (int i : {0, 1})
      if (oc.log(i).find("Connection from 10.91.0.3") != std::string::npos &&
          oc.log(i).find("refused, authorization failed") != std::string::npos)
        return true;
    return false;
  };
  ASSERT_TRUE(eventually(refusedByCluster, 180000ms)) << oc.log(0) << "\n----\n" << oc.log(1);
  ASSERT_TRUE(eventually(
      [&] { return oc.log(2).find("is not authorized") != std::string::npos; }, 180000ms))
      << oc.log(2);
  EXPECT_FALSE(OrvoCluster::ready(fx, 2));
  EXPECT_EQ(joinedUp(oc.dump(0)), 2);

  // Each node learns the other key and reads its keys again.
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(put(ssl(i) + "/authorized_keys",
                    readFile(keys + "/cluster.pub") + readFile(keys + "/stranger.pub")));
    std::string out;
    EXPECT_EQ(zvauth(i, &out), 0) << "node " << i << ": " << out;
  }
  ASSERT_TRUE(eventually([&] { return joined(0, 3) && joined(2, 3); }, 180000ms))
      << oc.log(2) << "\n----\n" << oc.dump(0);
  EXPECT_TRUE(eventually([&] { return OrvoCluster::ready(fx, 2); }, 180000ms)) << oc.log(2);
}

// Dummy connections allowed: a program on the host of a listed node that is
// down connects as a dummy node, then also as one crossing clusters. It
// proves no key, so neither connection is taken, and no message of it is
// served.
TEST_F(ClusterAuthTest, ADummyConnectionWithoutAKeyIsRefused) {
  const std::string list = oc.nodeList(3);
  for (int i = 0; i < 2; i++)
    ASSERT_TRUE(oc.define(i, list, "cipherList AUTHONLY\nallowDummyConnections yes\n"));
  giveKeys(0, "cluster", {"cluster"});
  giveKeys(1, "cluster", {"cluster"});
  for (int i = 0; i < 2; i++) ASSERT_EQ(oc.start(i, false), E_OK) << i;
  ASSERT_TRUE(eventually([&] { return joinedUp(oc.dump(0)) == 2 && joinedUp(oc.dump(1)) == 2; },
                         180000ms))
      << oc.log(0) << "\n----\n" << oc.dump(0);
  struct Case {
    const char* flags;
    const char* status;  // the handshake's refusal
  } cases[] = {{"1", "status 7"}, {"3", "status 12"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("connect flags ") + c.flags);
    const std::vector<std::string> argv =
        hostilePeerArgv(fx, oc, 2, 0, 3, {"--conn-flags", c.flags, "--steps", "lease"});
    ASSERT_FALSE(argv.empty()) << oc.dump(0);
    std::string out;
    EXPECT_EQ(fx.runInNode(2, argv, &out, 600000), 2) << out;
    EXPECT_NE(out.find(std::string("handshake refused with ") + c.status), std::string::npos)
        << out;
    EXPECT_EQ(out.find("lease:"), std::string::npos) << out;
  }
  EXPECT_EQ(joinedUp(oc.dump(0)), 2) << oc.dump(0);
}

TEST_F(ClusterAuthTest, ZvauthFailsWhereNoConnectionAuthenticates) {
  // A cluster without a cipher list never loads the library: there are no
  // keys to read again.
  ASSERT_TRUE(oc.define(0, oc.nodeList(1)));
  ASSERT_EQ(oc.start(0), E_OK) << oc.log(0);
  EXPECT_NE(oc.dump(0).find("cipherList EMPTY"), std::string::npos) << oc.dump(0);
  std::string out;
  EXPECT_NE(zvauth(0, &out), 0) << out;
  EXPECT_EQ(oc.log(0).find("OpenSSL library loaded"), std::string::npos);
}

TEST_F(ClusterAuthTest, ANodeWithoutItsKeyFilesDoesNotStart) {
  ASSERT_TRUE(oc.define(0, oc.nodeList(1), "cipherList AUTHONLY\n"));
  ASSERT_EQ(oc.start(0, false), E_OK);
  ASSERT_TRUE(eventually([&] { return oc.log(0).find("Unable to load my public key") !=
                                      std::string::npos; },
                         120000ms))
      << oc.log(0);
  EXPECT_FALSE(OrvoCluster::ready(fx, 0));
}

}  // namespace
