// The crash property of the descriptor replicas: random sequences of quorum
// writes on three file disks, with writes failing on random disks and disks
// marked down at random, cut by a crash before every write. At every cut,
// readers that seed the search in different orders find one and the same
// version, a reader that cannot read one disk finds no older one, and none
// of them ever finds a version older than the newest acknowledged.

#include <gtest/gtest.h>

#include <random>

#include "stripe/ReplicaWorld.h"

namespace {

using sgtest::ReplicaWorld;

class SGDescReplicaCrash : public ReplicaWorld {};

TEST_F(SGDescReplicaCrash, NoReaderEverFindsAVersionOlderThanTheNewestAcknowledged) {
  constexpr int Sequences = 12;
  constexpr int Steps = 5;
  int acknowledged = 0, failed = 0;
  for (int seq = 0; seq < Sequences; seq++) {
    std::mt19937 rng(1000u + unsigned(seq));
    SCOPED_TRACE("sequence " + std::to_string(seq));
    StripeGroupDesc& d = sg->sgDesc;
    cxiDiskFaultClear();
    for (int i = 0; i < NDisks; i++) d.diskDataPP[i]->availability = AvailOK;
    d.configVersion = d.configVersionOnDisk = 5;
    for (int i = 0; i < NDisks; i++) put(i, 5);
    uint32_t acked = 5;
    for (int step = 0; step < Steps; step++) {
      SCOPED_TRACE("step " + std::to_string(step));
      // A failed write is tried again with the same version.
      if (d.configVersionOnDisk == d.configVersion) d.configVersion++;
      std::vector<int> rules;
      for (int i = 0; i < NDisks; i++) {
        d.diskDataPP[i]->availability = rng() % 5 == 0 ? AvailUnavailable : AvailOK;
        if (rng() % 3 == 0) rules.push_back(areaRule(i, DiskFault::IOError, DiskFaultWrite));
      }
      Errno rc = -1;
      const std::vector<Image> cuts = cutAtEveryWrite([&] { return d.writeSGDesc(sg, 0); }, &rc);
      for (int id : rules) cxiDiskFaultRemove(id);
      const uint32_t writing = d.configVersion;
      for (size_t k = 0; k < cuts.size(); k++) {
        SCOPED_TRACE("crash after " + std::to_string(k) + " writes");
        // The last image is the state after the call returned.
        const uint32_t newest = k + 1 == cuts.size() && rc == E_OK ? writing : acked;
        restore(cuts[k]);
        uint32_t a = 0, b = 0, c = 0;
        ASSERT_EQ(readBack(&a, {0, 1, 2}), E_OK);
        ASSERT_EQ(readBack(&b, {2, 1, 0}), E_OK);
        EXPECT_EQ(a, b);
        EXPECT_GE(a, newest);
        EXPECT_LE(a, writing);
        const int down = int(rng() % NDisks);
        const int rule = areaRule(down, DiskFault::IOError, DiskFaultRead);
        ASSERT_EQ(readBack(&c, {1, 2, 0}), E_OK);
        cxiDiskFaultRemove(rule);
        EXPECT_GE(c, newest);
      }
      if (rc == E_OK) acked = writing;
      (rc == E_OK ? acknowledged : failed)++;
      EXPECT_EQ(d.configVersionOnDisk, acked);
    }
  }
  // The sequences hold both outcomes.
  EXPECT_GT(acknowledged, 0);
  EXPECT_GT(failed, 0);
}

}  // namespace
