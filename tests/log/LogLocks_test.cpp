// The log layer's lock order as debug builds check it: its mutexes taken in
// rank order pass, the file system's table mutex after all of them; a log's
// mutex taken under the update loggers' class mutex or under the table
// mutex, or the wrap helpers' class mutex under a slot's, stops the process.

#include <gtest/gtest.h>

#include <memory>

#include "log/LogFile.h"
#include "log/LogWorld.h"
#include "log/LogWrapHelper.h"
#include "log/UpdateLogger.h"
#include "stripe/StripeGroupCfg.h"

namespace {

using namespace logtest;

class LogLocks : public LogWorld {
 protected:
  void SetUp() override {
    LogWorld::SetUp();
    if (!lockOrderChecked) GTEST_SKIP() << "the order is checked in debug builds only";
    lf_ = std::make_unique<LogFile>();
  }
  void TearDown() override {
    lf_.reset();
    LogWorld::TearDown();
  }
  std::unique_ptr<LogFile> lf_;
};

TEST_F(LogLocks, TakenInRankOrderTheyPass) {
  ThMutexHolder l(&lf_->mutex);
  ThMutexHolder w(&LWH.classMutex);
  ThMutexHolder s(&LWH.slots[0].mutex);
  ThMutexHolder c(&LogFile::classMutex);
  ThMutexHolder u(&UpdateLogger::classMutex);
  ThMutexHolder t(&StripeGroupCfg::SGTableMutex);
}

TEST_F(LogLocks, OneTakenAgainstTheOrderStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    void (*take)(LogFile& lf);
    const char* report;
  } cases[] = {
      {"a log's mutex under the update loggers' class mutex",
       [](LogFile& lf) {
         ThMutexHolder u(&UpdateLogger::classMutex);
         ThMutexHolder l(&lf.mutex);
       },
       "\"LogFile instance\" .rank [0-9]+. taken while holding \"UpdateLogger class\""},
      {"a log's mutex under the file system's table mutex",
       [](LogFile& lf) {
         ThMutexHolder t(&StripeGroupCfg::SGTableMutex);
         ThMutexHolder l(&lf.mutex);
       },
       "\"LogFile instance\" .rank [0-9]+. taken while holding"},
      {"the wrap helpers' class mutex under a slot's",
       [](LogFile&) {
         ThMutexHolder s(&LWH.slots[0].mutex);
         ThMutexHolder w(&LWH.classMutex);
       },
       "lock order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(c.take(*lf_), c.report);
  }
}

}  // namespace
