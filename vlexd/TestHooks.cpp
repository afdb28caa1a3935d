#include "vlexd/TestHooks.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "cfgmgr/ClusterConfiguration.h"

namespace {

std::string failStep;
std::string buildTime;
int closeDelay = 0;
int failCode = 0;
bool haveBuildTime = false;
std::string clusterDump;

}  // namespace

void testHooksInit() {
#ifdef ORVO_TEST_HOOKS
  if (const char* v = getenv("ORVO_TEST_FAIL_STEP")) failStep = v;
  if (const char* v = getenv("ORVO_TEST_BUILD_TIME")) {
    buildTime = v;
    haveBuildTime = true;
  }
  if (const char* v = getenv("ORVO_TEST_CLOSE_DELAY")) closeDelay = atoi(v);
  if (const char* v = getenv("ORVO_TEST_FAIL_CODE")) failCode = atoi(v);
  if (const char* v = getenv("ORVO_TEST_CLUSTER_DUMP")) clusterDump = v;
  if (const char* v = getenv("ORVO_TEST_REMOTE_IDLE")) ClusterConfiguration::remoteIdleSeconds = atoi(v);
#endif
}

bool testFailStep(const char* name) { return !failStep.empty() && failStep == name; }

const char* testBuildTime() { return haveBuildTime ? buildTime.c_str() : nullptr; }

int testCloseDelay() { return closeDelay; }

int testFailCode() { return failCode; }
const char* testClusterDumpPath() { return clusterDump.empty() ? nullptr : clusterDump.c_str(); }
