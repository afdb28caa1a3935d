// The pinger on a real raw ICMP socket (needs root), in a network of its own
// where only the loopback answers: an answered address is no longer
// pending, one never pinged counts as answered.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include "tests/support/Eventually.h"
#include "tests/support/OwnNetwork.h"
#include "cfgmgr/cluster/Pinger.h"
#include "classes/zvcomm/TestNode.h"
#include "tests/support/TestDirectory.h"

namespace {

TEST(PingerRaw, LoopbackAnswersAndPendingIsKeptOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "raw sockets need root";
  // On the host an address that never answers is not to be had: the test
  // network's addresses may be the gateway's.
  ASSERT_TRUE(enterOwnNetwork());
  static TestDirectory cc;
  char addr[] = "127.0.0.1";
  char* addrs[] = {addr};
  setUpTestNode(cc, 0, 1, addrs, 4, 16);
  cc.listAsLocal();
  Errno err = E_OK;
  Pinger* p = new Pinger(&err);
  ASSERT_EQ(err, E_OK);
  const IpAddr lo(inet_addr("127.0.0.1"));
  const IpAddr nobody(inet_addr("192.0.2.1"));  // no route here: never answers
  EXPECT_TRUE(p->receive(lo));  // never pinged
  ASSERT_EQ(p->send(lo), 0);
  ASSERT_EQ(p->send(lo), 0);  // pending once; one answer clears it
  EXPECT_TRUE(eventually([&] { return p->receive(lo); }));
  p->send(nobody);
  EXPECT_FALSE(p->receive(nobody));
  p->cancel(nobody);
  EXPECT_TRUE(p->receive(nobody));
  // An echo reply from an address that is not pending changes nothing.
  uint8_t reply[28] = {0x45};
  p->handleDatagram(reply, sizeof reply, IpAddr(inet_addr("10.9.9.9")));
  EXPECT_TRUE(p->receive(IpAddr(inet_addr("10.9.9.9"))));
}

}  // namespace
