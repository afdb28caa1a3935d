// What the NSD server writes for a client keeps the request's durability: a
// durable write (metadata, a forced log sector) is on stable storage when
// the server replies, so a host that crashes right after finds it; a plain
// one (user data) waits for the disk's next flush.

#include <gtest/gtest.h>

#include "disk/DiskWorld.h"
#include "nsd/NsdServerState.h"
#include "platform/cxi/cxiDiskFaults.h"

namespace {

using disktest::fileBytes;

class NsdServerDurable : public disktest::DiskWorld {};

TEST_F(NsdServerDurable, ADurableWriteSurvivesAHostCrashAndAPlainOneNeedNot) {
  const std::string file = makeFile("served", 64 * 512);
  NsdServerDisk served;
  served.diskP = newDisk(file);
  ASSERT_EQ(served.diskP->devOpen(nullptr, DevOpenQuiet, nullptr), E_OK);
  ASSERT_TRUE(cxiDiskRecorderStart(served.diskP->devId, file));
  struct Case {
    bool durable;
    int64_t sector;
    char fill;
  };
  for (const Case& c : {Case{true, 20, 'm'}, Case{false, 30, 'u'}}) {
    SCOPED_TRACE(c.durable);
    std::string data(512, c.fill);
    ASSERT_EQ(served.sdoIO(DiskWrite, c.sector, 1, data.data(), c.durable), E_OK);
    const std::string cut = path(std::string("crash") + c.fill);
    ASSERT_TRUE(cxiDiskRecorderCrashImage(cxiDiskRecorderWrites(), cut));
    EXPECT_EQ(fileBytes(cut, c.sector * 512, 512), c.durable ? data : std::string(512, '\0'));
  }
  cxiDiskRecorderStop();
}

}  // namespace
