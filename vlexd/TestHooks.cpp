#include "vlexd/TestHooks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/AllocFaults.h"
#include "platform/cxi/cxiDiskFaults.h"

namespace {

std::string failStep;
std::string buildTime;
int closeDelay = 0;
int failCode = 0;
bool haveBuildTime = false;
std::string clusterDump;

// "KIND OPS FIRST COUNT"; ignored when it does not parse.
void addDiskFault(const char* text) {
  char kind[16] = "", ops[16] = "";
  long long first = 0, count = 0;
  if (sscanf(text, "%15s %15s %lld %lld", kind, ops, &first, &count) != 4 || count <= 0) return;
  const int o = strcmp(ops, "read") == 0 ? DiskFaultRead
                : strcmp(ops, "write") == 0 ? DiskFaultWrite
                                            : DiskFaultAny;
  const DiskFault k = strcmp(kind, "drop") == 0 ? DiskFault::DropWrite : DiskFault::IOError;
  cxiDiskFaultAdd(diskFaultSectors(k, 0, o, first, count));
}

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
  if (const char* v = getenv("ORVO_TEST_DISK_FAULT")) addDiskFault(v);
  allocFaultsArm(getenv("ORVO_TEST_FAIL_ALLOC"));
#endif
}

bool testFailStep(const char* name) { return !failStep.empty() && failStep == name; }

const char* testBuildTime() { return haveBuildTime ? buildTime.c_str() : nullptr; }

int testCloseDelay() { return closeDelay; }

int testFailCode() { return failCode; }
const char* testClusterDumpPath() { return clusterDump.empty() ? nullptr : clusterDump.c_str(); }
