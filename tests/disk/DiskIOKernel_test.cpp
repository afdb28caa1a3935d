// The disk path switch across processes: this test is the daemon, with its
// segment created through a vlexkernel of its own, which serves op 8 on the
// state in that segment while the daemon's threads transfer and collect in
// place.

#include <sched.h>
#include <sys/wait.h>

#include <new>
#include <thread>

#include "kernext/kxDiskIO.h"
#include "DiskWorld.h"
#include "tests/support/VlexKernelProcess.h"
#include "platform/cxi/cxiDevice.h"
#include "tasking/segment/SharedSegment.h"

namespace disktest {
namespace {

class DiskPathAcrossProcesses : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The daemon's message queue key is fixed: keep it off the machine's.
    unshare(CLONE_NEWIPC);
  }
  // The order matters: vlexkernel must be running before the daemon registers with it, and the
  // segment exists only once InitMainProcess has succeeded, so seg_ is taken last.
  void SetUp() override {
    cxiReserveAddressSpace();
    setSysRoot(vk_.root());
    ASSERT_TRUE(vk_.start()) << vk_.log();
    ASSERT_EQ(cxiInitDaemon(), E_OK);
    ASSERT_EQ(kxRegisterVLEXDaemon(getpid()), 0);
    char* poolStart = nullptr;
    char* poolEnd = nullptr;
    ASSERT_EQ(InitMainProcess("vlexd", &poolStart, &poolEnd), E_OK);
    seg_ = SharedSegmentBase;
  }
  // Everything that points into the segment is let go before its base is cleared and the
  // connection to vlexkernel closed.
  void TearDown() override {
    kext::kxDiskIOAttach(nullptr, nullptr);
    KernelSynch::detachShared();
    traceLevelsFromSegment(nullptr);
    BaseMutexClass::listHeadsP = nullptr;
    SharedSegmentValid = 0;
    SharedSegmentBase = nullptr;
    kxCloseORVO();
    setSysRoot("");
  }
  // Puts a zeroed record in the shared segment instead of on the test's own heap, since completion
  // records are part of the state kept there. Nothing frees it.
  template <typename T>
  T* record() {
    void* mem = sharedAlloc(sizeof(T), mdLong, muGeneral);
    memset(mem, 0, sizeof(T));
    return new (mem) T;
  }
  // Reads the waiter flag under the lock that guards the queue. The tests wait for it so that the
  // next call really wakes a sleeper, and does not just leave a record to be found.
  bool asleep(MBIOParms* parent) {
    pthread_mutex_lock(&seg_->diskIO.linuxIOLock);
    const bool s = parent->cq.waiterFlag != 0;
    pthread_mutex_unlock(&seg_->diskIO.linuxIOLock);
    return s;
  }

  VlexKernelProcess vk_;
  Shared* seg_ = nullptr;
};

TEST_F(DiskPathAcrossProcesses, ClosingThePathWhileACollectorSleepsEndsItsNextWakeUpWith307) {
  ASSERT_EQ(seg_->diskIO.ready, 1u);
  EXPECT_EQ(seg_->diskIO.ioEnabled.load(), 0u) << "closed until the daemon opens it";
  ASSERT_EQ(kxEnableIO(1), 0);
  EXPECT_EQ(seg_->diskIO.ioEnabled.load(), 1u) << "vlexkernel set it in the segment";

  auto* parent = record<MBIOParms>();
  auto* first = record<MBDoDiskIOParms>();
  auto* second = record<MBDoDiskIOParms>();
  MBDoDiskIOParms* got = nullptr;
  Errno rc = -1;
  std::thread collector([&] { rc = kxAwaitIOCompletion(parent, &got); });
  ASSERT_TRUE(eventually([&] { return asleep(parent); }));
  EXPECT_EQ(kxQueueCompletedIO(first, parent), 0);
  collector.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(got, first);

  // The path is closed while this collector sleeps. It must sleep on until a completion arrives,
  // then find the switch off and return the error without handing out the record.
  std::thread sleeper([&] { rc = kxAwaitIOCompletion(parent, &got); });
  ASSERT_TRUE(eventually([&] { return asleep(parent); }));
  ASSERT_EQ(kxEnableIO(0), 0);
  EXPECT_EQ(seg_->diskIO.ioEnabled.load(), 0u);
  EXPECT_TRUE(asleep(parent)) << "op 8 wakes nobody";
  // Still points to the first record from the earlier round; cleared so that a record handed out
  // by mistake would show.
  got = nullptr;
  EXPECT_EQ(kxQueueCompletedIO(second, parent), 0) << "queueing is not switched";
  sleeper.join();
  EXPECT_EQ(rc, E_DAEMON_DEATH);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(kxStartIO(second, 3), E_DAEMON_DEATH);

  // Op 8 is the superuser's alone.
  pid_t other = fork();
  if (other == 0) {
    // The group goes first, because a process that has given up the superuser's id may no longer
    // change it. Exit code 100 tells a failed drop from a wrong answer of op 8.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    _exit(kxEnableIO(1) == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(seg_->diskIO.ioEnabled.load(), 0u);
}

}  // namespace
}  // namespace disktest
